// The host driver's wrapping and unwrapping of an IVF file (the container of VP8 and VP9 streams): a 32-byte
// file header ("DKIF", version 0, header length, fourcc, width, height, frame rate and time scale, frame
// count) and then frames, each a 12-byte header (32-bit little-endian size, 64-bit little-endian time stamp)
// and its bytes. The host gives one frame per input buffer with the frame's time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

inline constexpr uint32_t IVF_FILE_HEADER_SIZE = 32;
inline constexpr uint32_t IVF_FRAME_HEADER_SIZE = 12;
inline constexpr uint32_t IVF_FOURCC_VP8 = 0x30385056; // "VP80"
inline constexpr uint32_t IVF_FOURCC_VP9 = 0x30395056; // "VP90"

struct IvfFrame {
    uint64_t timestamp = 0;
    uint32_t offset = 0; // of the frame's bytes in the file
    std::vector<uint8_t> bytes;
};

struct IvfFile {
    uint32_t fourcc = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t rate = 0;
    uint32_t scale = 0;
    uint32_t frameCount = 0; // as the header claims it
    std::vector<IvfFrame> frames;
};

struct IvfResult {
    std::optional<IvfFile> file;
    // Why the file was refused, with the byte offset of the fault ("offset 44: frame 1 claims 900 bytes,
    // 12 are left").
    std::string error;
};

// Unwraps a whole file. A bad signature, version or header length, or a frame whose header or bytes run
// past the end of the file, refuses it.
IvfResult ReadIvf(const uint8_t* data, std::size_t size);
inline IvfResult ReadIvf(const std::vector<uint8_t>& bytes) {
    return ReadIvf(bytes.data(), bytes.size());
}
// Wraps frames as an IVF file: the header from the file's fields (the frame count is the number of
// frames), then each frame behind its 12-byte header. ReadIvf gives the same file back.
std::vector<uint8_t> WriteIvf(const IvfFile& file);
// The fourcc as its four characters ("VP90").
std::string IvfFourccText(uint32_t fourcc);

} // namespace codecsim
