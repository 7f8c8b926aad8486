/*
 * Turns a frame's size and the session's buffer facts into a sequence-change state, and checks
 * frame sizes against the decodable range.
 */
#include "vpx_seq_decision.h"

#include "vpx_buffer_req.h"

namespace {

constexpr uint32_t kMinDimension = 96;

} // namespace

VpxSeqDecision vpxDec_SequenceDecision(const VpxSeqFacts& f) {
    const bool insufficient = f.width > f.codedWidth || f.height > f.codedHeight ||
                              f.outputsSet < f.outputsRequired ||
                              (f.twoStage && !vpxDec_IsTwoStage(f.width, f.height));
    // Growth in either dimension was caught first: against a 1920x1080 session, 1280x1088 is
    // insufficient, not smaller.
    const bool smaller = f.width < f.codedWidth || f.height < f.codedHeight;
    if (insufficient) {
        // Inter frames keep their references through the change unless the output count itself is short.
        return {f.keyFrame || f.outputsSet < f.outputsRequired ? 3u : 4u, false};
    }
    if (smaller) {
        if (!f.buffersInPlace) {
            return {3, false};
        }
        if (f.keyFrame) {
            return {1, false};
        }
        return f.smallerFrameReport ? VpxSeqDecision{2, false} : VpxSeqDecision{0, true};
    }
    // At an unchanged size only the first frame is reported.
    return {f.firstFrame ? 1u : 0u, false};
}

bool vpxDec_FrameSizeSupported(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight,
                               uint32_t maxMbs) {
    if (width < kMinDimension || height < kMinDimension || width > maxWidth || height > maxHeight) {
        return false;
    }
    // The 64-bit product cannot wrap; 1920x1080 gives 120 * 68 = 8160 macroblocks, partial ones
    // counted whole.
    const uint64_t mbs = uint64_t{(width + 15) / 16} * ((height + 15) / 16);
    return mbs <= maxMbs;
}
