// Inputs from outside into the VP9 superframe-index reader, read from the input itself and from the copy
// of its last 34 bytes that a protected input gives: an accepted index never names bytes past the input,
// and the frames the forward path takes from it one by one all lie inside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vpx_fwd_input.h"
#include "vpx_superframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x100000) {
        return 0;
    }
    const auto filled = static_cast<uint32_t>(size);
    const uint32_t copied = std::min(filled, VPX_SUPERFRAME_MAX_INDEX);
    for (const uint32_t length : {filled, copied}) {
        VpxSuperframeIndex index{};
        const VpxSuperframeStatus status =
            vpxDec_ParseSuperframeIndex(data + (filled - length), length, filled, &index);
        if (status != VpxSuperframeStatus::Superframe) {
            continue;
        }
        uint64_t sum = index.indexSize;
        for (uint32_t i = 0; i < index.frames; ++i) {
            sum += index.sizes[i];
        }
        if (sum > filled || index.frames == 0 || index.frames > VPX_SUPERFRAME_MAX_FRAMES ||
            index.sizes[index.frames] != 0) {
            std::abort();
        }
        VpxSubFrameState state{};
        vpxDec_ResetSubFrames(&state);
        bool corrupt = false;
        if (vpxDec_ParseForSuperFrame(data + (filled - length), length, filled, length != filled, 0, &state,
                                      &corrupt) != 1) {
            std::abort();
        }
        for (uint32_t taken = 0;; ++taken) {
            const VpxSubFrame frame = vpxDec_NextSubFrame(&state);
            if (taken > VPX_SUPERFRAME_MAX_FRAMES || uint64_t{frame.offset} + frame.size > filled) {
                std::abort();
            }
            if (frame.lastOfInput) {
                break;
            }
        }
    }
    return 0;
}
