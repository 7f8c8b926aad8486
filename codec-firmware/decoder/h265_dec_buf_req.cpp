// The buffer requirements of an H.265 session from its active SPS: output and co-located buffers, bins,
// the slice command and weight-table rings, the per-core scratch parts and the internal buffer holding them,
// and the decision whether the host's buffers still suffice.
#include "h264_dec_session.h"
#include "h265_dec_session.h"
#include "h265_output_info.h"
#include "h265_param_sets.h"
#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"

namespace {

// Compared with S in Needs, the byte count of a 4:2:0 picture at one byte per sample. A 1280x736
// picture gives 1280 * 736 * 3 / 2 = 1413120, which still falls on the small-picture side because
// the test is <=.
constexpr uint32_t kBinsLimit = 1413120;
constexpr uint32_t kMaxColocBuffers = 18;
constexpr uint32_t kMaxSliceSegments = 601;
constexpr uint32_t kPersist1Default = 0x1D100;

// Rounds up to a multiple of 256: 0 stays 0, 1 becomes 256, 256 stays 256. The parameter is 64
// bits wide so that callers can widen a product before rounding; the result is cut to 32 bits.
uint32_t R(uint64_t value) {
    return static_cast<uint32_t>((value + 255) & ~uint64_t{255});
}

// Division rounded up, for a divisor that is not zero: a height of 1080 covers Ceil(1080, 16) = 68
// rows of 16.
uint32_t Ceil(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

// The new requirements of the active SPS; false when its CTB size cannot be decoded.
bool Needs(H265DecSession* s, const H265Sps* sps, H265BufferNeeds* n) {
    const H26xDecSession& c = s->common;
    const uint32_t W = sps->pic_width_in_luma_samples;
    const uint32_t H = sps->pic_height_in_luma_samples;
    const uint32_t Wc = sps->PicWidthInCtbsY;
    const uint32_t Hc = sps->PicHeightInCtbsY;
    const uint32_t C = sps->CtbSizeY;
    const uint32_t S = W * H * 3 / 2;
    const uint32_t MB = Ceil(W, 16) * Ceil(H, 16);
    // The CTB size is checked before any field of n is written, so a refused SPS leaves the
    // caller's zeroed n alone and h265DecCalcBufReq stores nothing.
    if (h265DecColocatedBytesPerCtb(C) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): LCU size other than 16/32/64\n", __func__, __LINE__);
        return false;
    }
    const uint32_t rowFactor = C / 16;
    n->directMode = h265DecDirectMode(sps, c.requestedCores) || c.workMode == 1 ? 1 : 0;
    n->outputSize = h264DecOutputSize(&c, W, H, false);
    n->colocSize = h265DecColocatedSize(sps);
    // Two buffers beyond the DPB size, capped at kMaxColocBuffers: a DPB of 5 gives 7, one of 16
    // gives 18. Thumbnail mode needs a single buffer, and the output count follows the co-located
    // count in each case.
    const uint32_t dpb = h265SpsMaxDecPicBuffering(sps) + 2;
    n->colocCount = c.thumbnail != 0 ? 1 : (dpb < kMaxColocBuffers ? dpb : kMaxColocBuffers);
    n->outputCount = n->colocCount;
    // Direct mode uses no bins, so both sizes keep the zero the caller put there. For 1920x1080, S
    // is 3110400, above the limit, which gives a header part of 2550528 and a residue part of
    // 3670272 bytes.
    if (n->directMode == 0) {
        n->binHeader = S <= kBinsLimit ? R(S) : R(uint64_t{S} * 41 / 50);
        n->binResidue = S <= kBinsLimit ? R(uint64_t{6} * S) : R(uint64_t{S} * 59 / 50);
    }
    // Ten slice segments per 16x16 block up to the cap, which is reached from 61 blocks on. At the
    // cap the slice ring is 128 * 601 = 76928, rounded to 77056, and the weight ring takes 604
    // entries, since its count is rounded up to a multiple of four.
    const uint32_t m = 10 * MB < kMaxSliceSegments ? 10 * MB : kMaxSliceSegments;
    n->sliceRing = R(uint64_t{128} * m);
    n->weightRing = ((m + 3) & ~3u) * 384;
    const uint32_t rowBytes = Wc * C + 8;
    // Parts 0..2 are taken once per core in use; parts 3..7 once (the engines of both cores share them).
    const uint32_t parts[H265_SCRATCH_PARTS] = {
        R(uint64_t{128} * Ceil(H, 64)), R(uint64_t{176} * Wc),
        R(uint64_t{2} * Ceil(W, 16)),   2 * R(uint64_t{5} * rowBytes) + R(uint64_t{10} * rowBytes),
        R(uint64_t{64} * Wc),           R(uint64_t{64} * Hc),
        R(uint64_t{rowFactor} * Hc),    R(uint64_t{128} * Ceil(W, 64))};
    // Summed in 64 bits, since the co-located buffers alone are a product of two 32-bit figures.
    uint64_t internal = uint64_t{n->colocCount} * n->colocSize +
                        uint64_t{H265_HW_PIC_COUNT} * H265_HW_PIC_SIZE + n->sliceRing + n->weightRing +
                        2 * uint64_t{R(uint64_t{2} * MB)};
    for (uint32_t i = 0; i < H265_SCRATCH_PARTS; ++i) {
        n->parts[i] = parts[i];
        // The per-core parts are counted for two cores whatever number was requested.
        internal += i < 3 ? 2 * uint64_t{parts[i]} : parts[i];
    }
    // Adding 767 rounds up to 256 and leaves 512 bytes on top: 1000 becomes 1536, not 1024.
    n->internalSize = static_cast<uint32_t>((internal + 767) & ~uint64_t{255});
    n->formatClass = sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0 ? 2 : 0;
    return true;
}

// Tells whether a stored figure is now too small; a smaller need does not count. Bins, internal
// size, direct mode and format class are not compared here. The bin and internal sizes are checked
// against the host's buffers in h265DecCalcBufReq instead.
bool Grew(const H265BufferNeeds& old, const H265BufferNeeds& n) {
    bool grew = old.outputSize < n.outputSize || old.outputCount < n.outputCount ||
                old.colocSize < n.colocSize || old.colocCount < n.colocCount || old.sliceRing < n.sliceRing ||
                old.weightRing < n.weightRing;
    for (uint32_t i = 0; i < H265_SCRATCH_PARTS; ++i) {
        grew = grew || old.parts[i] < n.parts[i];
    }
    return grew;
}

// Without internalToo, the ring, part, bin and internal sizes in s->needs stay as last fully
// stored, so later calls of Grew still compare against those figures.
void Store(H265DecSession* s, const H265BufferNeeds& n, const H265Sps* sps, bool internalToo) {
    H26xDecSession& c = s->common;
    H265BufferNeeds& old = s->needs;
    old.directMode = n.directMode;
    old.outputSize = n.outputSize;
    old.outputCount = n.outputCount;
    old.colocSize = n.colocSize;
    old.colocCount = n.colocCount;
    old.formatClass = n.formatClass;
    c.outputSize = n.outputSize;
    c.outputAlignment[0] = c.colorFormat[0].compressed != 0 || c.colorFormat[0].nonLinear != 0 ? 4096 : 256;
    c.outputMinimum[0] = n.outputCount;
    // The host's own count is only raised to the minimum, so a larger one is kept.
    if (c.outputActual[0] < n.outputCount) {
        c.outputActual[0] = n.outputCount;
    }
    c.colocSize = n.colocSize;
    c.colocCount = n.colocCount;
    c.frameWidth = sps->pic_width_in_luma_samples;
    c.frameHeight = sps->pic_height_in_luma_samples;
    if (!internalToo) {
        return;
    }
    old = n;
    c.singlePass = n.directMode;
    c.binHeaderSize = n.binHeader;
    c.binResidueSize = n.binResidue;
    c.vspRingSize = n.sliceRing;
    c.vppRingSize = n.weightRing;
    for (uint32_t i = 0; i < H26X_CORE_REGIONS; ++i) {
        c.coreRegionSize[i] = i < 3 ? n.parts[i] : 0;
    }
    // What both cores share is carved once, as the first shared region (shared regions are carved twice).
    uint32_t shared = 0;
    for (uint32_t i = 3; i < H265_SCRATCH_PARTS; ++i) {
        shared += n.parts[i];
    }
    // Half is enough because the region is carved twice and the two halves together hold the
    // parts: 768 bytes give 384, rounded to 512, hence 1024 in all.
    c.sharedRegionSize[0] = R((uint64_t{shared} + 1) / 2);
    c.usesLineBuffers = 1;
    c.lineFigure = Ceil(c.frameWidth, 16) * Ceil(c.frameHeight, 16);
    c.scratch1Requirement = n.internalSize;
    // Must stay the same sum as in the scratch check of h265DecCalcBufReq, including the extra 256
    // bytes.
    c.scratchRequirement = n.directMode == 0 ? n.binHeader + n.binResidue + 256 : 0;
    c.persist1Requirement = H265_PERSIST1_SIZE;
}

// The second output's display size and downscaler settings for the active SPS's cropped picture.
uint32_t UpdateDownscaling(H265DecSession* s, const H265Sps* sps) {
    const uint32_t W = sps->pic_width_in_luma_samples;
    const uint32_t H = sps->pic_height_in_luma_samples;
    // The window offsets count in units of two luma samples: a coded height of 1088 with a bottom
    // offset of 4 leaves 1080.
    const uint32_t cropWidth = W - 2u * (sps->conf_win_left_offset + sps->conf_win_right_offset);
    const uint32_t cropHeight = H - 2u * (sps->conf_win_top_offset + sps->conf_win_bottom_offset);
    return vDec_UpdateDownscalingInfo(&s->control, &s->common, cropWidth, cropHeight);
}

} // namespace

uint32_t h265DecUpdateOutputInfo(H265DecSession* s) {
    const H265Sps* sps = s->core.params.activeSps;
    if (sps == nullptr) {
        return 0;
    }
    s->common.frameWidth = sps->pic_width_in_luma_samples;
    s->common.frameHeight = sps->pic_height_in_luma_samples;
    return UpdateDownscaling(s, sps);
}

// Works out the needs, grades them against the host's buffers and the stored needs, then stores
// them. With force everything is stored, but the result still tells how the comparison came out.
// Without a usable active SPS nothing changes.
uint32_t h265DecCalcBufReq(H265DecSession* s, bool force) {
    H26xDecSession& c = s->common;
    const H265Sps* sps = s->core.params.activeSps;
    H265BufferNeeds n{};
    if (sps == nullptr || !Needs(s, sps, &n)) {
        return H265_BUFFERS_SUFFICE;
    }
    const bool given = c.hostOutputSize != 0;
    // A host size or count of zero means none has been given yet, and its check is skipped, so a
    // fresh session is not reported as insufficient.
    bool insufficient =
        (given && (c.hostOutputSize < n.outputSize ||
                   (c.outputActual[0] != 0 && c.outputActual[0] < n.outputCount))) ||
        (c.scratch1Size != 0 && c.scratch1Size < n.internalSize) ||
        (n.directMode == 0 && c.scratchSize != 0 && c.scratchSize < n.binHeader + n.binResidue + 256);
    if (c.secondOutputEnabled != 0) {
        if (UpdateDownscaling(s, sps) == 1) {
            const uint32_t size =
                h264DecOutputSize(&c, c.output2DisplayWidth, c.output2DisplayHeight, false, 1);
            insufficient = insufficient || (c.hostOutput2Size != 0 && c.hostOutput2Size < size);
            vDec_StoreOutput2Requirement(&c, size, n.outputCount);
        }
    }
    // Grew has to run before Store, which overwrites the figures it compares with. Insufficient
    // host buffers take precedence over growth.
    const uint32_t result = insufficient        ? H265_BUFFERS_INSUFFICIENT
                            : Grew(s->needs, n) ? H265_BUFFERS_GREW
                                                : H265_BUFFERS_SUFFICE;
    // Insufficient buffers lead to a full store, internal layout included; mere growth updates
    // only the output and co-located figures, leaving the layout in use untouched.
    if (force || result == H265_BUFFERS_INSUFFICIENT) {
        Store(s, n, sps, true);
    } else if (result == H265_BUFFERS_GREW) {
        Store(s, n, sps, false);
    }
    if (c.sliceMemorySize == 0) {
        c.sliceMemorySize = kPersist1Default;
    }
    c.inputSize = R(n.outputSize);
    QuarnDiag_Printf(QUARN_DBG_LOW, "Resource usage:\n");
    QuarnDiag_Printf(QUARN_DBG_LOW, "output buffer size   %d\n", static_cast<int>(n.outputSize));
    QuarnDiag_Printf(QUARN_DBG_LOW, "output buffer num    %d\n", static_cast<int>(n.outputCount));
    QuarnDiag_Printf(QUARN_DBG_LOW, "colloc buffer size   %d\n", static_cast<int>(n.colocSize));
    QuarnDiag_Printf(QUARN_DBG_LOW, "bin buffer hdr size  %d\n", static_cast<int>(n.binHeader));
    QuarnDiag_Printf(QUARN_DBG_LOW, "bin buffer res size  %d\n", static_cast<int>(n.binResidue));
    QuarnDiag_Printf(QUARN_DBG_LOW, "internal buffer size %d\n", static_cast<int>(n.internalSize));
    return result;
}

// Forces a full store and drops the result, so callers of the hook read the requirements from the
// session.
void h265Dec_BufReqHook(H26xDecControl* control) {
    (void)h265DecCalcBufReq(static_cast<H265DecSession*>(control->owner), true);
}
