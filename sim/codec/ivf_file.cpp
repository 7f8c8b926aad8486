/*
 * Converts between IVF bytes and an IvfFile, building each number from single bytes so that the
 * host's byte order does not matter. ReadIvf checks each length against the bytes left before
 * using it, and stops at the first fault without returning the frames already read. It takes
 * frames until the bytes run out and keeps the header's frame count only as a claim, whereas
 * WriteIvf ignores that field and writes the real number.
 */
#include "ivf_file.h"

#include <cstdio>

namespace codecsim {

namespace {

uint32_t Le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t Le32(const uint8_t* p) {
    return Le16(p) | Le16(p + 2) << 16;
}
uint64_t Le64(const uint8_t* p) {
    return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

IvfResult Refuse(std::size_t offset, const std::string& text) {
    return IvfResult{std::nullopt, "offset " + std::to_string(offset) + ": " + text};
}

} // namespace

std::string IvfFourccText(uint32_t fourcc) {
    std::string text;
    for (uint32_t i = 0; i < 4; ++i) {
        // The low byte comes first, so 0x30395056 yields 0x56, 0x50, 0x39, 0x30, or "VP90". Bytes
        // of 0x80 and above become '?' whether char is signed or not.
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFFu);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::vector<uint8_t> WriteIvf(const IvfFile& file) {
    std::vector<uint8_t> out = {'D', 'K', 'I', 'F'};
    PutLe(out, 0, 2);
    PutLe(out, IVF_FILE_HEADER_SIZE, 2);
    PutLe(out, file.fourcc, 4);
    PutLe(out, file.width, 2);
    PutLe(out, file.height, 2);
    PutLe(out, file.rate, 4);
    PutLe(out, file.scale, 4);
    PutLe(out, file.frames.size(), 4);
    // These four zero bytes bring the header to the 32 bytes announced in its length field.
    PutLe(out, 0, 4);
    for (const IvfFrame& frame : file.frames) {
        PutLe(out, frame.bytes.size(), 4);
        PutLe(out, frame.timestamp, 8);
        out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
    }
    return out;
}

IvfResult ReadIvf(const uint8_t* data, std::size_t size) {
    if (size < IVF_FILE_HEADER_SIZE) {
        return Refuse(0, "an IVF file header takes 32 bytes, the file has " + std::to_string(size));
    }
    if (data[0] != 'D' || data[1] != 'K' || data[2] != 'I' || data[3] != 'F') {
        return Refuse(0, "no IVF signature \"DKIF\"");
    }
    if (Le16(data + 4) != 0) {
        return Refuse(4, "IVF version " + std::to_string(Le16(data + 4)) + " (only 0 is known)");
    }
    const uint32_t headerLength = Le16(data + 6);
    if (headerLength != IVF_FILE_HEADER_SIZE) {
        return Refuse(6, "IVF header length " + std::to_string(headerLength) + " (32 expected)");
    }
    IvfFile file;
    file.fourcc = Le32(data + 8);
    file.width = static_cast<uint16_t>(Le16(data + 12));
    file.height = static_cast<uint16_t>(Le16(data + 14));
    file.rate = Le32(data + 16);
    file.scale = Le32(data + 20);
    file.frameCount = Le32(data + 24);
    std::size_t offset = IVF_FILE_HEADER_SIZE;
    // A file that ends right after its header is accepted with no frames; 1 to 11 stray bytes
    // after the last frame are refused as a cut header.
    while (offset < size) {
        const std::size_t number = file.frames.size();
        if (size - offset < IVF_FRAME_HEADER_SIZE) {
            return Refuse(offset, "frame " + std::to_string(number) + ": its 12-byte header is cut after " +
                                      std::to_string(size - offset) + " bytes");
        }
        const uint32_t frameSize = Le32(data + offset);
        const uint64_t timestamp = Le64(data + offset + 4);
        const std::size_t start = offset + IVF_FRAME_HEADER_SIZE;
        // The header check above guarantees start <= size, so the subtraction cannot wrap, and
        // comparing with the remainder avoids overflowing start + frameSize. With size 68 and a
        // header at 44, start is 56 and 12 bytes are left, so a claim of 900 is refused. A size of
        // 0 passes as an empty frame.
        if (frameSize > size - start) {
            return Refuse(offset, "frame " + std::to_string(number) + " claims " + std::to_string(frameSize) +
                                      " bytes, " + std::to_string(size - start) + " are left");
        }
        IvfFrame frame;
        frame.timestamp = timestamp;
        frame.offset = static_cast<uint32_t>(start);
        frame.bytes.assign(data + start, data + start + frameSize);
        file.frames.push_back(std::move(frame));
        offset = start + frameSize;
    }
    return IvfResult{std::move(file), {}};
}

} // namespace codecsim
