// Frame headers from outside into the header engine's VP8 frame-tag and VP9 uncompressed-header readers,
// through a bit source that gives zeros past the end as the engine's reader does: they never read more
// than a header can hold, and a frame they accept keeps its fields in their bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vpx_header_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t position = 0;
    const codecsim::VpxBitSource read = [&](uint32_t n) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i, ++position) {
            const uint32_t bit = position / 8 < size ? (data[position / 8] >> (7 - position % 8)) & 1u : 0u;
            value = value << 1 | bit;
        }
        return value;
    };
    const codecsim::Vp9HeaderWords vp9 = codecsim::ParseVp9Header(read);
    // The longest uncompressed header up to frame_context_idx is well under 200 bits.
    if (position > 200 || (vp9.ok && (vp9.flags & 2u) != 0 && vp9.references != 0)) {
        std::abort();
    }
    position = 0;
    const codecsim::Vp8TagWords vp8 = codecsim::ParseVp8Tag(read);
    if (position > 80 || (vp8.ok && (vp8.status & 1u) != 0 && vp8.keySize != 0)) {
        std::abort();
    }
    return 0;
}
