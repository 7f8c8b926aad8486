/*
 * Turns each frame of an IVF file into a picture with its decode parameters, in one pass over the
 * file. A frame's tag is read through FrameBits, its first partition through
 * ReadVp8FirstPartition, and the result is combined with three reference entries that live across
 * the loop. The parameters are filled from the references as they stand before the frame; only
 * then are the references updated and unused buffers given back. The first bad frame ends the
 * loop, and the whole stream is refused.
 */
#include "host_parsed_vp8.h"

#include <array>

#include "host_parsed_buffers.h"
#include "ivf_file.h"
#include "vp8_first_partition.h"
#include "vpx_header_commands.h"

namespace codecsim {

namespace {

// The bits of a frame, most significant first; reads past the end give 0 and are noted.
class FrameBits {
public:
    FrameBits(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t read(uint32_t bits) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bits; ++i, ++bit_) {
            // `past_` stays set once a bit beyond the end was asked for, so the caller can read a
            // whole tag and check once.
            const size_t byte = bit_ / 8;
            past_ = past_ || byte >= bytes_.size();
            value = value << 1 | (byte < bytes_.size() ? (bytes_[byte] >> (7 - bit_ % 8)) & 1u : 0u);
        }
        return value;
    }
    bool past() const { return past_; }

private:
    const std::vector<uint8_t>& bytes_;
    size_t bit_ = 0;
    bool past_ = false;
};

} // namespace

HostParsedStream BuildVp8Pictures(const std::vector<uint8_t>& ivf) {
    HostParsedStream result;
    result.codec = HostParsedCodec::Vp8;
    const IvfResult file = ReadIvf(ivf);
    if (!file.file) {
        result.error = "the IVF file is refused: " + file.error;
        return result;
    }
    if (file.file->fourcc != IVF_FOURCC_VP8) {
        result.error = "the IVF file holds " + IvfFourccText(file.file->fourcc) + ", not VP80";
        return result;
    }
    HostOutputBuffers buffers;
    constexpr uint8_t kNone = 0xff;
    std::array<uint8_t, 3> refs{kNone, kNone, kNone}; // last, golden, altref
    // Kept across frames, since only key frames carry a size.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t nextDisplay = 0;
    // Gives a buffer back only when none of the three references names it, so `refs` must be
    // updated before this is called.
    auto release = [&](uint8_t buffer) {
        if (buffer != kNone && refs[0] != buffer && refs[1] != buffer && refs[2] != buffer) {
            buffers.give(buffer);
        }
    };
    for (const IvfFrame& frame : file.file->frames) {
        const std::string where = "frame " + std::to_string(result.pictures.size()) + " at byte " +
                                  std::to_string(frame.offset) + ": ";
        FrameBits bits(frame.bytes);
        const Vp8TagWords tag = ParseVp8Tag([&](uint32_t n) { return bits.read(n); });
        if (bits.past() || !tag.ok) {
            result.error =
                where + (bits.past() ? "the frame tag is cut" : "a key frame without its start code");
            break;
        }
        // Bit 0 is clear on a key frame, bit 4 marks a shown frame and the size starts at bit 5: a
        // status of 3217 is a shown inter frame with a first partition of 100 bytes.
        const bool key = (tag.status & 1u) == 0;
        const uint32_t headerSize = key ? 10 : 3;
        const uint32_t firstPartSize = tag.status >> 5;
        if (firstPartSize > frame.bytes.size() - headerSize) {
            result.error = where + "first_part_size " + std::to_string(firstPartSize) +
                           " runs past the frame's " + std::to_string(frame.bytes.size()) + " bytes";
            break;
        }
        if (key) {
            // Each half of `keySize` has the size in its low 14 bits; the two bits above are the
            // scaling and are masked off. 0x00F00140 gives 320 by 240.
            width = tag.keySize & 0x3fffu;
            height = (tag.keySize >> 16) & 0x3fffu;
            if (width == 0 || height == 0) {
                result.error = where + "a key frame of size 0";
                break;
            }
        } else if (refs[0] == kNone) {
            result.error = where + "an inter frame before any key frame";
            break;
        }
        const Vp8RefreshReport header =
            ReadVp8FirstPartition({frame.bytes.data() + headerSize, firstPartSize}, key);
        HostParsedPicture picture;
        picture.decodeIndex = static_cast<uint32_t>(result.pictures.size());
        picture.streamOffset = frame.offset;
        picture.packetOffset = frame.offset - IVF_FRAME_HEADER_SIZE;
        picture.packetSize = frame.bytes.size() + IVF_FRAME_HEADER_SIZE;
        picture.data = frame.bytes;
        picture.width = width;
        picture.height = height;
        const uint8_t buffer = buffers.take();
        Vp8PictureParameters p;
        p.first_part_size = firstPartSize;
        p.width = width;
        p.height = height;
        p.CurrPic = buffer;
        p.frameTagFlags = static_cast<uint8_t>(tag.status & 0x1fu);
        // A key frame refers to no earlier frame, so its own buffer stands in for all three; the
        // entries in `refs` may still be empty here.
        p.LastRefIdx = key ? buffer : refs[0];
        p.GoldenRefIdx = key ? buffer : refs[1];
        p.AltRefIdx = key ? buffer : refs[2];
        p.sign_bias_golden = header.signBiasGolden ? 1 : 0;
        p.sign_bias_alternate = header.signBiasAlternate ? 1 : 0;
        p.refresh_entropy_probs = header.refreshEntropyProbs ? 1 : 0;
        picture.vp8 = p;
        picture.outputBuffer = buffer;
        // Hidden frames use up no display number: shown, hidden, shown gives 0, none, 1.
        if ((tag.status & 0x10u) != 0) {
            picture.displayIndex = nextDisplay++;
        }
        result.pictures.push_back(std::move(picture));
        // Section 9.7: the copies take the buffers the frame began with, then the refreshes take it.
        const std::array<uint8_t, 3> before = refs;
        // With {3, 5, 7} before and both copy values 2, golden becomes 7 and altref 5, a swap that
        // would fail if the second copy read the updated golden.
        if (header.copyToGolden != 0) {
            refs[1] = header.copyToGolden == 1 ? before[0] : before[2];
        }
        if (header.copyToAltRef != 0) {
            refs[2] = header.copyToAltRef == 1 ? before[0] : before[1];
        }
        refs[1] = header.refreshGolden ? buffer : refs[1];
        refs[2] = header.refreshAltRef ? buffer : refs[2];
        refs[0] = header.refreshLast ? buffer : refs[0];
        for (const uint8_t old : before) {
            release(old);
        }
        // A frame that refreshed no reference is not in `before`, so its own buffer is given back
        // here.
        release(buffer);
    }
    if (result.error.empty() && result.pictures.empty()) {
        result.error = "the file holds no frame";
    }
    if (!result.error.empty()) {
        result.pictures.clear();
        return result;
    }
    result.outputBuffers = buffers.count();
    return result;
}

} // namespace codecsim
