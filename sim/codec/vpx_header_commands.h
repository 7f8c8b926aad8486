// The VP8 and VP9 commands of the header engine, added to every core's engine. Each reads from the loaded
// reader (the firmware loads it at the frame's first byte) and reports in the engine's status registers:
//   0x13 VP8 frame tag (done: 0x878 bit 10): the 3-byte frame tag into 0x848 (bit 0 inter frame, bits 1-3
//        version, bit 4 show_frame, bits 5-23 first_part_size) and, on a key frame, the start code and the
//        two 16-bit size fields into 0x84C (bits 0-13 width, 14-15 horizontal scale, 16-29 height, 30-31
//        vertical scale); the bit counters then stand at 24 or 80. A wrong start code fails.
//   0x14 VP9 uncompressed header (done: 0x878 bit 11), read in VP9 bitstream order up to
//        frame_context_idx, into 0x850 (flags), 0x854 (references), 0x858 (frame size minus 1) and 0x85C
//        (render size minus 1) as ParseVp9Header lays them out; the bit counters then stand at
//        loop_filter_params. A wrong frame marker or sync code fails.
//   0x1F copy (done: 0x878 bit 5): 0x86C bytes from the read position into window 0x60.
// A failed command, or one that reads past the reader's count (0x81C), gives result 0x80000000 with error
// bit 0 in 0x878 (with bit 28 for the read past the count).
#pragma once

#include <cstdint>
#include <functional>

namespace codecsim {

class HeaderEngine;

inline constexpr uint32_t CCE_STATUS_VPX_COPY = 1u << 5;
inline constexpr uint32_t CCE_STATUS_VP8_DONE = 1u << 10;
inline constexpr uint32_t CCE_STATUS_VP9_DONE = 1u << 11;
inline constexpr uint32_t CCE_VP8_HEADER_STATUS = 0x848;
inline constexpr uint32_t CCE_VP8_KEY_SIZE_STATUS = 0x84C;
inline constexpr uint32_t CCE_VP9_FLAGS = 0x850;
inline constexpr uint32_t CCE_VP9_REFERENCES = 0x854;
inline constexpr uint32_t CCE_VP9_SIZE = 0x858;
inline constexpr uint32_t CCE_VP9_RENDER_SIZE = 0x85C;
inline constexpr uint32_t CCE_VPX_COPY_LENGTH = 0x86C;
inline constexpr uint32_t CCE_VPX_COPY_WINDOW = 0x60;

// Reads n bits (0 to 32), most significant first.
using VpxBitSource = std::function<uint32_t(uint32_t bits)>;

struct Vp8TagWords {
    bool ok = false;
    uint32_t status = 0;  // 0x848
    uint32_t keySize = 0; // 0x84C
};
Vp8TagWords ParseVp8Tag(const VpxBitSource& read);

struct Vp9HeaderWords {
    bool ok = false;
    uint32_t flags = 0;      // 0x850
    uint32_t references = 0; // 0x854
    uint32_t size = 0;       // 0x858
    uint32_t render = 0;     // 0x85C
};
Vp9HeaderWords ParseVp9Header(const VpxBitSource& read);

void AddVpxHeaderCommands(HeaderEngine& engine);

} // namespace codecsim
