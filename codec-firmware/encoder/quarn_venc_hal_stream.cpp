// The stream-job list: the pre-processing scaler registers of the job (ordinary job, or the first or
// second pass of a frame that runs as two jobs), then in one pass everything an encoding job otherwise
// gets from the session-level list and the 0x3800 block: picture formats and geometry, the search-window
// geometry, the first on-chip memory, placement codes, windows and the second on-chip memory.
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

// Picks the job from two values: without vpssDsRotation the frame is one ordinary job and
// framePass is not looked at; otherwise framePass 0 selects the first pass and any other value the
// second. Both lists call this, so these two values must not change between building them for the
// same job.
uint32_t JobOf(const Records& r) {
    if (r.p->vpssDsRotation == 0) {
        return QUARN_VENC_JOB_ORDINARY;
    }
    return r.d->framePass != 0 ? QUARN_VENC_JOB_SECOND : QUARN_VENC_JOB_FIRST;
}

// True for the whole frame when streamOnlyFrame is set, and also for a first pass whatever that
// flag says. Code that must tell these two cases apart tests streamOnlyFrame or the job directly.
bool StreamOnly(const Records& r, uint32_t job) {
    return r.t->streamOnlyFrame != 0 || job == QUARN_VENC_JOB_FIRST;
}

// Missing host settings count as the flag being off, so callers need no null check of their own.
bool HostKprs(const VencSharedParam& p) {
    return p.hostSettings != nullptr && p.hostSettings->inputKprs != 0;
}

} // namespace

// Entry point for callers that hold only a session: it wraps the session in a temporary Records
// and hands over to the shared builder, returning its count unchanged.
uint32_t QuarnVencHalBuildStreamScalerList(QuarnVencSession* session, QuarnVencCmdList* list) {
    return QuarnVencStreamScalerList(Records(session), list);
}

uint32_t QuarnVencHalBuildStreamMemoryList(QuarnVencSession* session, QuarnVencCmdList* list) {
    return QuarnVencStreamMemoryList(Records(session), list);
}

// Chooses a source and a target size for the job, lets QuarnVencScalerSteps turn them into step
// values, and packs the result into the 0x28xx registers. Later words reuse the first ones: the
// edge flags need the steps, and the conversion flag reads scaling bits back out of v2810. Returns
// how far list->count grew, so it can append to a list that already has entries.
uint32_t QuarnVencStreamScalerList(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const uint32_t first = list->count;
    const uint32_t job = JobOf(r);
    const bool firstPass = job == QUARN_VENC_JOB_FIRST;
    const bool secondPass = job == QUARN_VENC_JOB_SECOND;
    const bool streamOnly = StreamOnly(r, job);
    uint32_t sw;
    uint32_t sh;
    uint32_t tw;
    uint32_t th;
    bool swap = false;
    // The first pass goes from the dsIn size to the aligned ds size and is not swapped here. The
    // second pass goes from the dsOut size to the ds work size, and the ordinary job from the crop
    // to the output size.
    if (firstPass) {
        sw = p.dsInWidth;
        sh = p.dsInHeight;
        tw = p.dsAlignWidth;
        th = p.dsAlignHeight;
    } else if (secondPass) {
        sw = p.dsOutWidth;
        sh = p.dsOutHeight;
        tw = p.dsWorkWidth;
        th = p.dsWorkHeight;
        swap = r.HostRotates90();
    } else {
        sw = p.cropWidth;
        sh = p.cropHeight;
        tw = p.outputWidth;
        th = p.outputHeight;
        swap = (t.rotateCode & 1) != 0;
    }
    // Only the source is exchanged, since the target size is already given in rotated orientation.
    // With a 90-degree turn a 1920x1080 source is compared with its target as 1080x1920. This has
    // to come before sx and sy are derived, or equal sizes would look like scaling.
    if (swap) {
        const uint32_t x = sw;
        sw = sh;
        sh = x;
    }
    // An axis counts as scaled when its sizes differ or when its bit in vpssScaleEnable forces it,
    // bit 0 for horizontal and bit 1 for vertical. The conditional covers the whole "or"
    // expression.
    uint32_t sx = sw != tw || (t.vpssScaleEnable & 1) != 0 ? 1 : 0;
    uint32_t sy = sh != th || (t.vpssScaleEnable & 2) != 0 ? 1 : 0;
    // The second pass drops both requests, even if the sizes differ or the enable bits are set.
    if (secondPass) {
        sx = sy = 0;
    }
    const VencScaler s = QuarnVencScalerSteps(sw, sh, tw, th, sx, sy, t.vpssScaleEnable < 4 || secondPass,
                                              t.vpssScaleEnable, r.Hevc() ? 23 : 22);
    // The axis flags come from the scaler result, not from the local sx and sy. Bits 7 and 8 are
    // tested again below through the mask 0x180, so moving them means changing that mask too. The
    // width flag in bit 12 starts at a source width of 1280, taken after the swap.
    const uint32_t v2810 =
        1u | Field(t.cscMode, 2, 1) | (streamOnly ? 0u : Field((t.ppMode2810 & 0xF) | 0xC, 6, 3)) |
        Bit(s.sx != 0, 7) | Bit(s.sy != 0, 8) | Bit(s.d7x != 0, 9) | Bit(s.d7y != 0, 10) |
        Bit(!firstPass && (t.rotateCode & 1) != 0, 11) | Bit(sw > 1279, 12) | Bit(streamOnly, 14);
    Append(list, 0x2810, v2810);
    // A stream-only frame reports the full output size here, even in a first pass, where tw and th
    // hold the aligned ds size.
    if (t.streamOnlyFrame != 0) {
        Append(list, 0x28C0, Field(p.outputWidth, 13, 0) | Field(p.outputHeight, 29, 16));
    } else {
        Append(list, 0x28C0, Field(tw, 13, 0) | Field(th, 29, 16));
    }
    const bool decimated = s.d4x != 0 || s.d4y != 0;
    uint32_t v2818 = Bit((p.bitDepth10 & 1) != 0, 0) | 1u << 1 | Bit(r.Hevc(), 2) |
                     Field(decimated ? 2 : 1, 5, 4) | Bit(s.d4x != 0, 6) | Bit(s.d4y != 0, 7) |
                     Bit((t.ppFlag2818 & 1) != 0, 25);
    if (!streamOnly) {
        // Number of tiles across the target, rounded up: a target of 1920 with a tile width of
        // 1000 gives (1000 + 1919) / 1000 = 2. A tile width of zero gives 0 instead of dividing by
        // zero. When the field ends up as 1, the output width is written in place of the tile
        // width.
        const uint32_t n = p.tileWidth != 0 ? (p.tileWidth + tw - 1) / p.tileWidth : 0;
        v2818 |= Field(n, 11, 8) | Field((n & 0xF) == 1 ? p.outputWidth : p.tileWidth, 24, 12);
    } else {
        // With more than one reference buffer set, a decimated stream-only job changes the two-bit
        // field at 5:4 from 2 to 3. The field is cleared first so that the old value cannot leak
        // into the new one.
        if (t.refBufferSets > 1 && decimated) {
            v2818 = (v2818 & ~Field(3, 5, 4)) | Field(3, 5, 4);
        }
        // Stream-only jobs are treated as one tile: the count field is fixed at 1 and the width is
        // that of the whole picture, either the output or, in a first pass without
        // streamOnlyFrame, the aligned ds width.
        v2818 |= 1u << 8 | Field(t.streamOnlyFrame != 0 ? p.outputWidth : p.dsAlignWidth, 24, 12);
    }
    Append(list, 0x2818, v2818);
    Append(list, 0x281C, Size16(sw, sh));
    Append(list, 0x2820, s.stepx);
    Append(list, 0x282C, s.stepy);
    Append(list, 0x2838, Field(t.ppReg2838[0], 9, 0) | Field(t.ppReg2838[1], 25, 16));
    Append(list, 0x283C, Field(t.ppReg2838[2], 9, 0) | Field(t.ppReg2838[3], 25, 16));
    Append(list, 0x2898, s.finex);
    Append(list, 0x289C, s.finey);
    // Scales a line width from target to source samples, with 18 fractional bits less the d7x and
    // d4x shifts, rounded to nearest by adding tw / 2. For a line of 640, source 1920, target 1280
    // and no shifts the result is 960 << 18 = 251658240. The product is widened to 64 bits before
    // the shift because 1228800 << 18 does not fit in 32.
    const uint32_t lineWidth = firstPass ? p.dsWorkStride : p.tileWidth;
    const uint32_t product = lineWidth * sw;
    Append(list, 0x28BC,
           tw == 0 ? 0u
                   : static_cast<uint32_t>((((uint64_t{product} << (18 - s.d7x - s.d4x)) + tw / 2) / tw) &
                                           0x7FFFFFFFu));
    // Bit 0 is set for 8-bit input that is encoded as 10-bit, and otherwise follows the input
    // depth alone.
    uint32_t v2814 =
        p.inputBitDepth10 == 0 && p.bitDepth10 == 1 ? 1u : static_cast<uint32_t>(p.inputBitDepth10) & 1u;
    const uint32_t formatClass = QuarnVencFormatClass(p.inputFormat);
    v2814 |= Bit((formatClass & 1) != 0, 1);
    // Conversion is needed for a colour conversion, a rotation outside the first pass, or a
    // reduction of more than two to one. The limit is strict: 1920 to 960 does not set it, 1922 to
    // 960 does.
    bool conversion = t.cscMode != 0 || (t.rotateCode != 0 && !firstPass) || sw > 2 * tw || sh > 2 * th;
    // Phase mode 1 overrides all the reasons above, provided neither axis is scaled and source and
    // target sizes match. It must therefore stay after the first assignment.
    if (t.ppPhaseMode == 1 && (v2810 & 0x180u) == 0 && sw == tw && sh == th) {
        conversion = false;
    }
    v2814 |= Bit(conversion, 4);
    // The edge flags use the source size after the d7 shift, together with the step values already
    // written above. The target here is the aligned ds size in a first pass and the output size in
    // all other jobs, so in a second pass it is not tw and th.
    if (formatClass != 0) {
        const uint32_t block = r.Hevc() ? 32 : 16;
        const uint32_t wide = firstPass ? p.dsAlignWidth : p.outputWidth;
        const uint32_t high = firstPass ? p.dsAlignHeight : p.outputHeight;
        v2814 |=
            Field(QuarnVencEdgeBlockEmptyFlags(static_cast<int32_t>(sw >> s.d7x), static_cast<int32_t>(wide),
                                               block, s.d4x, s.sx, s.finex, s.stepx),
                  6, 5) |
            Field(QuarnVencEdgeBlockEmptyFlags(static_cast<int32_t>(sh >> s.d7y), static_cast<int32_t>(high),
                                               block, s.d4y, s.sy, s.finey, s.stepy),
                  8, 7);
    }
    Append(list, 0x2814, v2814);
    // Out-of-range filter indices are refused when the configuration loads (in the second pass too).
    (void)QuarnVencFilterWords(t.ppFilterSel0);
    (void)QuarnVencFilterWords(t.ppFilterSel1);
    // The second pass uses filter selection 0 on both axes, matching the sx and sy cleared for it
    // earlier.
    QuarnVencAppendFilters(list, secondPass ? 0 : t.ppFilterSel0, secondPass ? 0 : t.ppFilterSel1);
    if (t.cscMode == 1) {
        QuarnVencAppendCsc(list, t);
    }
    QuarnVencAppendSearchWindows(list, p, false);
    // Written for an ordinary job that is not stream-only and for a second pass; a first pass does
    // not get it.
    if ((p.vpssDsRotation == 0 && t.streamOnlyFrame == 0) || secondPass) {
        Append(list, 0x28A8, 0xFFFFFFFF);
    }
    return list->count - first;
}

namespace {

// The job's line-buffer word 0x38F0 and the two line lengths of the first on-chip memory.
struct LineBuffers {
    uint32_t word;
    uint32_t l1;
    uint32_t l2;
};

// Sizes the line buffers from the source area that one coding block covers. x counts width units
// of unitU samples, y1 and y2 count height units for the two line lengths. The register word
// carries x twice, once beside each height, while l1 and l2 are lengths that the caller places one
// after the other. The scaling argument is the caller's final value, after its phase-mode
// exception.
LineBuffers PreprocessingLines(const Records& r, uint32_t job, bool scaling, uint32_t f) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const bool kprs = HostKprs(p);
    const bool secondPass = job == QUARN_VENC_JOB_SECOND;
    uint32_t unitU = p.inputBitDepth10 == 1 ? 48 : 32;
    uint32_t unitV = p.inputBitDepth10 == 1 ? 4 : 8;
    // This overrides the depth-based units, so for these jobs 8-bit and 10-bit input use the same
    // 128 by 4 unit.
    if (!kprs && !secondPass) {
        unitU = 128;
        unitV = 4;
    }
    const uint32_t c = p.ctbSize;
    // Zero divisor yields 0, so an unset target size leads to a small buffer instead of a division
    // fault.
    const auto div = [](uint32_t a, uint32_t b) { return b == 0 ? 0u : a / b; };
    uint32_t qw;
    uint32_t qh;
    // Maps the block size back to source samples, truncating. A block of 32 with a crop of
    // 1920x1080 and an output of 1280x720 covers 48 by 48 source samples.
    if (job == QUARN_VENC_JOB_FIRST) {
        qw = div(c * p.cropWidth, p.dsAlignWidth);
        qh = div(c * p.cropHeight, p.dsAlignHeight);
    } else if (secondPass) {
        qw = div(c * p.dsOutWidth, p.outputWidth);
        qh = div(c * p.dsOutHeight, p.outputHeight);
    } else {
        qw = div(c * p.cropWidth, p.outputWidth);
        qh = div(c * p.cropHeight, p.outputHeight);
    }
    // With f set, 24 extra samples are added on each axis, so the 48 by 48 area above becomes 72
    // by 72.
    uint32_t lw = qw + 24 * f;
    uint32_t lh = qh + 24 * f;
    const bool rotated = (t.rotateCode & 1) != 0 && job != QUARN_VENC_JOB_FIRST;
    if (rotated) {
        lw = lh = c;
    }
    // Comes after the rotation case on purpose: when f is 1 and the host flag is off, these values
    // replace the plain block size set for rotation. The vertical margin is 9 here instead of 24.
    if (!kprs && f == 1) {
        lw = qw + 24;
        lh = qh + 9;
    }
    uint32_t x;
    uint32_t y1;
    uint32_t y2;
    if (!scaling) {
        // One unit more than the rounded-up width is kept, up to 5. Following the 72 by 72 area
        // with 32 by 8 units, host flag on and f = 1: x = 3 + 1 = 4, y1 = 9 + 1 = 10, y2 = 5 + 1 =
        // 6. Both heights are at least 3.
        x = (unitU + lw - 1) / unitU + 1;
        x = x < 5 ? x : 5;
        y1 = (lh + unitV - 1) / unitV + (kprs ? f : 0);
        y2 = ((lh + 1) / 2 + unitV - 1) / unitV + f;
        y1 = y1 < 3 ? 3 : y1;
        y2 = y2 < 3 ? 3 : y2;
        // The second pass and a rotated ordinary job discard the computed heights and take fixed
        // ones, so the minimum above does not matter for them.
        if (secondPass || (job == QUARN_VENC_JOB_ORDINARY && (t.rotateCode & 1) != 0)) {
            y1 = p.inputBitDepth10 == 1 ? 12 : 8;
            y2 = p.inputBitDepth10 == 1 ? 6 : 4;
        }
    } else {
        // With scaling active the width has no upper limit, and the heights depend on the input
        // depth alone.
        x = (unitU + lw - 1) / unitU + 1;
        y1 = p.inputBitDepth10 == 1 ? 8 : 4;
        y2 = p.inputBitDepth10 == 1 ? 4 : 3;
    }
    LineBuffers out;
    // Lengths for 8-bit input: x = 4 with heights 10 and 6 gives 80 and 48. For 10-bit input the
    // factor is 3/2, rounded up. The third case replaces both, so the order of these assignments
    // decides the outcome.
    out.l1 = 2 * x * y1;
    out.l2 = 2 * x * y2;
    if (p.inputBitDepth10 == 1) {
        out.l1 = (3 * x * y1 + 1) >> 1;
        out.l2 = (3 * x * y2 + 1) >> 1;
    }
    if (!kprs && !secondPass) {
        out.l1 = 4 * x * y1;
        out.l2 = 4 * x * y2;
    }
    out.word = Field(x, 7, 0) | Field(y1, 15, 8) | Field(x, 23, 16) | Field(y2, 31, 24);
    return out;
}

} // namespace

// Builds the rest of the job in one pass. Geometry registers come first, and their local values
// (n, m, g, h, the line lengths) then size the on-chip regions, which are laid end to end by the
// running offsets s and o. Placement codes fill the slots table before the slots are placed, and
// the external windows follow last. It also writes to shared state: the stream addresses in p and,
// for VP8, the QP table.
uint32_t QuarnVencStreamMemoryList(const Records& r, QuarnVencCmdList* list) {
    VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    const uint32_t job = JobOf(r);
    const bool firstPass = job == QUARN_VENC_JOB_FIRST;
    const bool secondPass = job == QUARN_VENC_JOB_SECOND;
    const bool streamOnly = StreamOnly(r, job);
    const bool kprs = HostKprs(p);
    const uint32_t c = p.ctbSize;
    // Search-window mode.
    const uint32_t mode = (r.B() || d.num_ref_idx_l0 >= 2) ? 2 : r.P() ? 1 : 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    if (mode == 1) {
        // Ranges become counts of 16 samples, rounded up. With tiles the column count is then
        // raised or lowered to a fixed step: a range of 100 gives 7, which becomes 8 in the
        // low-latency case outside HEVC and 12 otherwise. In mode 2 tiles force 6 columns whatever
        // the range.
        rows = (t.pSearchRangeY + 15) / 16;
        cols = (t.pSearchRangeX + 15) / 16;
        if (p.tilesEnable != 0) {
            if (!r.Hevc() && p.lowLatency == 1 && !firstPass) {
                cols = cols <= 6 ? 6 : cols <= 8 ? 8 : 12;
            } else {
                cols = cols <= 6 ? 6 : 12;
            }
        }
    } else if (mode == 2) {
        rows = (t.bSearchRangeY + 15) / 16;
        cols = (t.bSearchRangeX + 15) / 16;
        if (p.tilesEnable != 0) {
            cols = 6;
        }
    }
    Append(list, 0x3920, streamOnly ? 1u : Bit(p.pipelineMode != 1, 0) | Bit((p.lowLatency & 1) != 0, 8));
    // f marks a job whose source passes through the scaler. It is used three times: in 0x3800, as
    // extra margin in the line buffers, and to decide whether the last two placement policies
    // apply.
    const uint32_t f = firstPass || (job == QUARN_VENC_JOB_ORDINARY && t.vpssScaleEnable != 0) ? 1 : 0;
    bool scaling = t.cscMode != 0;
    if (!scaling) {
        scaling = t.rotateCode != 0 || p.cropWidth > 2 * p.outputWidth || p.cropHeight > 2 * p.outputHeight;
        if (firstPass) {
            scaling = scaling || p.cropWidth > 2 * p.dsAlignWidth || p.cropHeight > 2 * p.dsAlignHeight;
        }
    }
    Append(list, 0x3800,
           Bit(!(r.Hevc() && d.slice_sao_luma != 0), 6) | Bit(streamOnly, 11) | Bit(c != 16, 14) |
               Field(f, 20, 20) | (firstPass ? 0u : Field(t.rotateCode, 23, 21)) | Bit(t.cscMode != 0, 24) |
               Bit(scaling, 4));
    // This exception comes after 0x3800 has been written, so bit 4 there keeps the earlier value
    // and only the line-buffer sizing sees the cleared flag. Moving it up would change the
    // register.
    if (t.ppPhaseMode == 1 && (t.vpssScaleEnable == 0 || (t.rotateCode & 1) != 0) &&
        p.cropWidth == p.outputWidth && p.cropHeight == p.outputHeight) {
        scaling = false;
    }
    const uint32_t flagIndex = p.inputFormatAux != 0 ? p.inputFormatAux : p.inputFormat;
    // The second pass reads the intermediate picture, so its size and strides come from the ds
    // fields and not from the original input.
    const uint32_t sourceSize =
        secondPass ? Size16(p.dsOutWidth, p.dsOutHeight) : Size16(p.inputWidth, p.inputHeight);
    const uint32_t sourceStride =
        secondPass ? Size16(p.dsStride0, p.dsStride1) : Size16(p.vpssStride0, p.vpssStride1);
    const uint32_t outputStride =
        firstPass ? Size16(p.rotReconStrideA, p.rotReconStrideB) : Size16(p.reg3864Lo, p.reg3864Hi);
    const uint32_t recon = d.reconAddr;
    const uint32_t lumaSize = p.reconLumaSize;
    const uint32_t mvOffset = p.reconMvOffset;
    const uint32_t mvSize = p.reconMvSize;
    if (streamOnly) {
        Append(list, 0x3820,
               Bit((p.inputBitDepth10 & 1) != 0, 0) | Bit(p.kprsConfig[2] != 0 || kprs, 4) |
                   Field(QuarnVencFormatFlag(p.inputFormat) & 1, 8, 8) | Field(p.kprsConfig[2] & 1u, 16, 16));
        Append(list, 0x3840, sourceSize);
        Append(list, 0x3870, sourceStride);
        const uint32_t v24 =
            Bit((p.bitDepth10 & 1) != 0, 0) |
            Bit(p.bitDepth10 != 0 ? (p.kprsConfig[1] & 1) != 0 : (p.kprsConfig[1] != 0 || kprs), 4) |
            Field(QuarnVencFormatFlag(flagIndex) & 1, 8, 8) | Field(p.kprsConfig[1] & 1u, 16, 16);
        Append(list, 0x3824, v24);
        const uint32_t outputSize =
            firstPass ? Size16(p.dsAlignWidth, p.dsAlignHeight) : Size16(p.outputWidth, p.outputHeight);
        Append(list, 0x3844, outputSize);
        Append(list, 0x3874, outputStride);
        // Kept in the shared parameters, so these addresses outlive this call. They are the same
        // reconstruction addresses that the 6,0 and 7,0 windows receive further down.
        p.streamReconAddr = recon;
        p.streamMvAddr = recon + mvOffset;
        QuarnVencCmdBufferNoLimit(6, 2, 0, 0, recon, list);
        QuarnVencCmdBufferNoLimit(6, 2, 0, 1, recon, list);
        QuarnVencCmdBufferNoLimit(6, 3, 0, 0, recon + lumaSize, list);
        QuarnVencCmdBufferNoLimit(6, 3, 0, 1, recon + lumaSize, list);
        if (p.kprsConfig[1] != 0) {
            QuarnVencCmdBufferNoLimit(7, 2, 0, 0, recon + mvOffset, list);
            QuarnVencCmdBufferNoLimit(7, 2, 0, 1, recon + mvOffset, list);
            QuarnVencCmdBufferNoLimit(7, 3, 0, 0, recon + mvOffset + mvSize, list);
            QuarnVencCmdBufferNoLimit(7, 3, 0, 1, recon + mvOffset + mvSize, list);
        }
        // A second output description with width, height and both strides doubled; the halves are
        // unpacked and doubled separately so that no carry crosses from one into the other.
        // 1280x720 becomes 2560x1440.
        if (t.refBufferSets > 1) {
            Append(list, 0x3828, v24);
            Append(list, 0x3848, Size16(2 * (outputSize & 0xFFFF), 2 * (outputSize >> 16)));
            Append(list, 0x3878, Size16(2 * (outputStride & 0xFFFF), 2 * (outputStride >> 16)));
        }
    }
    Append(list, 0x3814, Bit((p.bitDepth10 & 1) != 0, 0) | Field(p.kprsConfig[1] & 1u, 16, 16));
    const uint32_t v3810 = Bit((p.inputBitDepth10 & 1) != 0, 0) |
                           Bit(p.kprsConfig[2] != 0 || secondPass || kprs, 4) |
                           Field(QuarnVencFormatFlag(p.inputFormat) & 1, 8, 8) |
                           (secondPass ? 1u << 16 : Field(p.kprsConfig[2] & 1u, 16, 16));
    Append(list, 0x3810, v3810);
    Append(list, 0x3830, sourceSize);
    const uint32_t coded = firstPass    ? Size16(p.dsAlignedW0, p.dsAlignedH0)
                           : secondPass ? Size16(p.dsAlignedW1, p.dsAlignedH1)
                                        : Size16(p.encWidth, p.encHeight);
    Append(list, 0x3834, coded);
    Append(list, 0x3860, sourceStride);
    Append(list, 0x3864, outputStride);
    // Must be written before cols is doubled below, because the register takes the undoubled
    // count.
    Append(list, 0x38D4, Field(rows, 7, 0) | Field(cols, 15, 8) | Bit(mode == 2, 16));
    Append(list, 0x38D8,
           Field(static_cast<uint32_t>(d.ref_sel_a / 2), 8, 0) |
               Field(static_cast<uint32_t>(d.ref_sel_b * (p.bitDepth10 != 0 ? 4 : 2)), 24, 16));
    const VencReg38dc line = QuarnVencReg38dc(r, job);
    // The value is written and used for the sizes below whatever the outcome of this check.
    r.Require(line.ok, __LINE__);
    Append(list, 0x38DC, line.value);
    const uint32_t lineWidth = line.value & 0x3FFF;
    uint32_t extra = 0;
    // Bit 31 of the line register widens the search line. extra has to be taken from cols before
    // the doubling, otherwise it would come out twice as large.
    if ((line.value & 0x80000000u) != 0) {
        extra = 32 * cols;
        cols *= 2;
    }
    const bool tenBit = p.bitDepth10 != 0;
    // Line width in units of 32, rounded up; for 10-bit it is also rounded to a multiple of 3. A
    // line of 1000 gives 32 in 8-bit and 3 * 11 = 33 in 10-bit.
    const uint32_t w = tenBit ? 3 * ((extra + lineWidth + 95) / 96) : ((extra + lineWidth + 31) >> 5) & 0xFF;
    // Search buffer size. With a block of 32, w = 60, rows = 4 and cols = 6 it is 240 + 6 + 6 =
    // 252. The 10-bit step rounds n up to a multiple of 3, so 250 would become 252.
    uint32_t n = c == 32 ? w * rows + cols + 6 : cols + 2 * w * rows + 4;
    if (tenBit) {
        n = 3 * ((32 * n + 95) / 96);
    }
    // A quarter of n, rounded up and then raised to a multiple of 3: 252 gives 63. For a block of
    // 32 the two search regions then take 8 * 252 = 2016 and 2 * 63 = 126 units.
    const uint32_t m = 3 * (((n + 3) / 4 + 2) / 3);
    Append(list, 0x38E0, Field(n, 11, 0) | Field(w, 19, 12) | Field(m, 29, 20));
    const uint32_t l1Search = c == 16 ? 4 * n : 8 * n;
    const uint32_t l2Search = c == 16 ? m : 2 * m;
    const uint32_t codedWidth = coded & 0xFFFF;
    // Width left over in the last line unit across the picture. A coded width of 1920 with lines
    // of 512 leaves 384, which makes k = 12 in both depths. When nothing is left over k would be
    // 0, so the full line count, 16 here, is used instead. A line width of zero skips the modulo.
    const uint32_t rest = lineWidth != 0 ? codedWidth % lineWidth : codedWidth;
    const uint32_t u = tenBit ? 48 : 32;
    uint32_t k = (rest + u - 1) / u;
    if (tenBit) {
        k = 3 * ((k + 1) >> 1);
    }
    if (k == 0 || k > (lineWidth >> 5)) {
        k = lineWidth >> 5;
    }
    Append(list, 0x38E4, Field(k, 7, 0) | Field(rest, 31, 16));
    const LineBuffers lines = PreprocessingLines(r, job, scaling, f);
    Append(list, 0x38F0, lines.word);
    const bool plainOutput = p.kprsConfig[1] == 0 && p.inputKprs == 0;
    // g and h go into registers and also size the regions below through g + 1 and the two halves
    // of h plus 1. A change to either register value therefore moves everything placed after it.
    uint32_t g = 3;
    if (streamOnly && p.bitDepth10 != 1) {
        g = plainOutput ? 1 : 5;
    }
    const uint32_t h = streamOnly && plainOutput ? 0x10001u : p.bitDepth10 == 1 ? 0x30003u : 0x50005u;
    Append(list, 0x38E8, g);
    Append(list, 0x38EC, h);
    Append(list, 0x3900, 0x201);
    Append(list, 0x3908, 0);
    // The first on-chip memory.
    const uint32_t a = c == 16 ? 24 : 40;
    const uint32_t b = c == 16 ? 16 : 24;
    // For a block of 32 and g = 5 this gives 10 * 6 = 60 and 6 * 6 = 36 units. 10-bit adds half
    // again: with g = 3, 40 and 24 become 60 and 36.
    uint32_t a2 = (a / 4) * (g + 1);
    uint32_t b2 = (b / 4) * (g + 1);
    if (tenBit) {
        a2 = (3 * a2) >> 1;
        b2 = (3 * b2) >> 1;
    }
    Append(list, 0x3940, Region(0, a2));
    Append(list, 0x3940, Region(0, a2));
    Append(list, 0x3944, Region(a2, b2));
    Append(list, 0x3944, Region(a2, b2));
    uint32_t s = a2 + b2;
    // Stream-only jobs need four regions here, other jobs two. Register pairs that receive the
    // same Region share the space, so s grows by each region once. Example with a block of 16,
    // 8-bit and h = 0x10001 without kprsConfig[1]: 56 + 40 + 88 + 56 = 240 units.
    if (streamOnly) {
        const uint32_t bigG = (h & 7) + 1;
        const uint32_t bigH = (h >> 16) + 1;
        uint32_t e;
        uint32_t z;
        uint32_t uu;
        uint32_t vv;
        if (p.kprsConfig[1] == 0) {
            uint32_t e0 = c == 16 ? 28 : 44;
            uint32_t z0 = c == 16 ? 20 : 28;
            if (tenBit) {
                e0 >>= 1;
                z0 >>= 1;
            }
            e = e0 * bigG;
            z = z0 * bigG;
            uu = tenBit ? 22 * bigH : 44 * bigH;
            vv = tenBit ? 14 * bigH : 28 * bigH;
        } else {
            uint32_t e0 = c == 16 ? 40 : 56;
            uint32_t z0 = c == 16 ? 32 : 40;
            if (tenBit) {
                e0 -= 8;
                z0 -= 8;
            }
            e = (e0 >> 2) * bigG;
            z = (z0 >> 2) * bigG;
            uu = tenBit ? 12 * bigH : 14 * bigH;
            vv = tenBit ? 8 * bigH : 10 * bigH;
        }
        if (tenBit) {
            e = (3 * e) >> 1;
            z = (3 * z) >> 1;
            uu = (3 * uu) >> 1;
            vv = (3 * vv) >> 1;
        }
        Append(list, 0x3948, Region(s, e));
        Append(list, 0x3978, Region(s, e));
        Append(list, 0x394C, Region(s + e, z));
        Append(list, 0x397C, Region(s + e, z));
        Append(list, 0x3950, Region(s + e + z, uu));
        Append(list, 0x3950, Region(s + e + z, uu));
        Append(list, 0x3954, Region(s + e + z + uu, vv));
        Append(list, 0x3954, Region(s + e + z + uu, vv));
        s += e + z + uu + vv;
    } else {
        const uint32_t e = c == 16 ? 16 : 48;
        const uint32_t z = c == 16 ? 8 : 24;
        Append(list, 0x3948, Region(s, e));
        Append(list, 0x3978, Region(s, e));
        Append(list, 0x394C, Region(s + e, z));
        Append(list, 0x397C, Region(s + e, z));
        s += e + z;
    }
    Append(list, 0x3970, Region(s, lines.l1));
    Append(list, 0x3974, Region(s + lines.l1, lines.l2));
    const uint32_t top = s + lines.l1 + lines.l2;
    uint32_t o = top;
    // An ordinary stream-only frame has no search regions, and its slots start right after the
    // line buffers. A first pass does get them, although it counts as stream-only elsewhere. Mode
    // 2 adds a second pair of the same lengths.
    if (!(p.vpssDsRotation == 0 && t.streamOnlyFrame != 0)) {
        Append(list, 0x3984, Region(top, 0x60));
        Append(list, 0x3990, Region(top + 0x60, l1Search));
        Append(list, 0x3998, Region(top + 0x60 + l1Search, l2Search));
        o = top + 0x60 + l1Search + l2Search;
        if (mode == 2) {
            Append(list, 0x3994, Region(o, l1Search));
            Append(list, 0x399C, Region(o + l1Search, l2Search));
            o += l1Search + l2Search;
        }
    }
    // Placement codes: 0x3924 to 0x392C as in the session-level list.
    uint32_t slots[12] = {};
    slots[1] = p.refLineBase;
    slots[2] = p.onchipBSize;
    uint32_t v3924 = 0;
    if (t.memPolicy[4] != 0) {
        uint32_t code = t.memPolicy[4] & 3;
        // Code 3 is accepted only if the buffer passes Small, and falls back to 0 otherwise. Code
        // 2 reserves a slot and also sets the bit above the code, so the register value becomes 6.
        // The same scheme returns in the policies below.
        if (code == 3 && !Small(p.winP1b0Size)) {
            code = 0;
        }
        v3924 = code | Bit(code == 2, 2);
        if (code == 2) {
            slots[0] = p.winP1b0Size;
        }
    }
    Append(list, 0x3924, v3924);
    // q is used twice, in this register and in the final QuarnVencAppendOnChip2 call, and the two
    // must agree. A small buffer takes 3 regardless of the policy; otherwise 1 is the only
    // non-zero choice.
    uint32_t q = 0;
    if (Small(p.winP2b1Size)) {
        q = 3;
    } else if (t.memPolicy[3] != 0) {
        q = ((t.memPolicy[3] >> 2) & 3) == 1 ? 1 : 0;
    }
    Append(list, 0x3928, q << 4 | 0x606);
    uint32_t v392c = 0;
    if (t.memPolicy[2] != 0) {
        uint32_t code = t.memPolicy[2] & 3;
        if (code == 3 && !Small(p.refLineA)) {
            code = 0;
        }
        if (code == 2) {
            slots[3] = p.refLineA;
        }
        uint32_t rcode = (t.memPolicy[2] >> 2) & 3;
        // This code has no slot, so 2 is turned into 0, and a buffer that is not small loses every
        // code, including 1.
        if (rcode == 2 || !Small(p.tileLineSize)) {
            rcode = 0;
        }
        v392c = rcode << 4 | code | Bit(code == 2, 2);
    }
    Append(list, 0x392C, v392c);
    // With the host flag off and f set, both following registers are written as 0 and slots 4 to
    // 11 stay empty, whatever the policy words contain.
    const bool policyOn = kprs || f == 0;
    uint32_t v3930 = 0;
    if (t.memPolicy[1] != 0 && policyOn) {
        const uint32_t word = t.memPolicy[1];
        uint32_t p0 = word & 3;
        uint32_t q0 = (word >> 2) & 3;
        uint32_t p1 = (word >> 4) & 3;
        uint32_t p2 = (word >> 6) & 3;
        uint32_t p3 = (word >> 8) & 3;
        if (p0 == 3 && !Small(p.onchipESize)) {
            p0 = 0;
        }
        // q0 has no slot of its own, so a request for 2 becomes 0. p2 and p3 are both checked
        // against the same size, but each reserves its own slot when it is 2.
        if (q0 == 2 || (q0 == 3 && !Small(p.winP4b1Size))) {
            q0 = 0;
        }
        if (p1 == 3 && !Small(p.onchipCSize)) {
            p1 = 0;
        }
        if (p2 == 3 && !Small(p.onchipDSize)) {
            p2 = 0;
        }
        if (p3 == 3 && !Small(p.onchipDSize)) {
            p3 = 0;
        }
        v3930 = p0 | q0 << 4 | p1 << 8 | p2 << 12 | p3 << 16;
        // Sets the bit just above each two-bit code of 2. For example p1 = 2 alone gives 2 << 8 |
        // 1 << 10 = 0x600 and fills slot 5.
        if (p0 == 2) {
            v3930 |= 1u << 2;
            slots[4] = p.onchipESize;
        }
        if (p1 == 2) {
            v3930 |= 1u << 10;
            slots[5] = p.onchipCSize;
        }
        if (p2 == 2) {
            v3930 |= 1u << 14;
            slots[6] = p.onchipDSize;
        }
        if (p3 == 2) {
            v3930 |= 1u << 18;
            slots[7] = p.onchipDSize;
        }
    }
    Append(list, 0x3930, v3930);
    uint32_t v3934 = 0;
    if (t.memPolicy[0] != 0 && policyOn) {
        const uint32_t word = t.memPolicy[0];
        const auto code = [word](uint32_t at) { return (word >> at) & 3; };
        v3934 = code(0) | code(2) << 4;
        if (code(0) == 2) {
            v3934 |= 1u << 2;
            slots[8] = p.searchWindow[0];
        }
        if (code(2) == 2) {
            v3934 |= 1u << 6;
            slots[9] = p.searchWindow[0];
        }
        // Codes at 4, 6, 12 and 14 have no slot, so 2 becomes 0 for them, and both codes of a pair
        // are dropped when their window is not small. Codes at 0, 2, 8 and 10 take slots 8 to 11
        // when they are 2.
        uint32_t c4 = code(4) == 2 ? 0 : code(4);
        uint32_t c6 = code(6) == 2 ? 0 : code(6);
        if (!Small(p.searchWindow[1])) {
            c4 = c6 = 0;
        }
        v3934 |= c4 << 8 | c6 << 10 | code(8) << 12 | code(10) << 16;
        if (code(8) == 2) {
            v3934 |= 1u << 14;
            slots[10] = p.searchWindow[2];
        }
        if (code(10) == 2) {
            v3934 |= 1u << 18;
            slots[11] = p.searchWindow[2];
        }
        uint32_t c12 = code(12) == 2 ? 0 : code(12);
        uint32_t c14 = code(14) == 2 ? 0 : code(14);
        if (!Small(p.searchWindow[3])) {
            c12 = c14 = 0;
        }
        v3934 |= c12 << 20 | c14 << 22;
    }
    Append(list, 0x3934, v3934);
    // Lays the requested buffers end to end from o, in slot order. A first pass places slots 8 to
    // 11 only. The limit is checked after each region, before the next one is added.
    for (uint32_t slot = firstPass ? 8u : 0u; slot < 12; ++slot) {
        if (slots[slot] == 0) {
            continue;
        }
        const uint32_t length = Units(slots[slot]);
        Append(list, 0x39B0 + 4 * slot, Region(o, length));
        o += length;
        r.Require(o <= QUARN_VENC_ONCHIP_UNITS, __LINE__);
    }
    if (p.pipelineMode == 2 && ((job == QUARN_VENC_JOB_ORDINARY && t.streamOnlyFrame == 0) || secondPass)) {
        // In pipeline mode 2 whatever on-chip memory is left goes to these two registers: a 2-unit
        // region and then the remainder, which must be at least 40 units, or with low latency one
        // region of at least 80. The comparisons before subtracting keep the unsigned result from
        // wrapping when o is past the limit.
        if (p.lowLatency == 0) {
            const uint32_t remaining = o + 2 <= QUARN_VENC_ONCHIP_UNITS ? QUARN_VENC_ONCHIP_UNITS - o - 2 : 0;
            Append(list, 0x39E4, Region(o, 2));
            Append(list, 0x39E0, Region(o + 2, remaining));
            r.Require(remaining > 39, __LINE__);
        } else {
            const uint32_t remaining = o <= QUARN_VENC_ONCHIP_UNITS ? QUARN_VENC_ONCHIP_UNITS - o : 0;
            Append(list, 0x39E4, Region(o, remaining));
            r.Require(remaining > 79, __LINE__);
        }
    }
    // Also covers a job that filled no slots, where the check inside the loop did not run.
    r.Require(o <= QUARN_VENC_ONCHIP_UNITS, __LINE__);
    Append(list, 0x3A10, 0);
    Append(list, 0x3A14,
           (p.kprsConfig[3] & 1u) | Bit((p.kprsConfig[5] & 1) != 0, 1) | Field(p.kprsConfig[6], 6, 2) |
               Bit((p.kprsConfig[4] & 1) != 0, 7) | 1u << 9);
    // Input, reconstruction and extra-plane windows.
    const VencInputFrame* in = d.inputDesc;
    const bool haveInput = in != nullptr && in->inputAddr != 0;
    // Without an input address the build stops here. The entries so far stay in the list and are
    // counted, but no window, reference or second on-chip memory follows.
    if (!r.Require(haveInput, __LINE__)) {
        return list->count - first;
    }
    uint32_t y = in->inputAddr + p.lumaOffset;
    uint32_t ch = in->inputAddr + p.chromaOffset;
    if (secondPass) {
        y = p.dsBase + p.dsLumaOffset;
        ch = p.dsBase + p.dsChromaOffset;
    }
    // This kind supplies luma and chroma at separate base addresses. The test comes last, so it
    // overrides the second-pass addresses as well.
    if (r.s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        y = in->inputAddr + p.lumaOffset;
        ch = in->inputChromaAddr + p.extPlaneSize1;
    }
    QuarnVencCmdBufferNoLimit(6, 6, 0, 1, y, list);
    QuarnVencCmdBufferNoLimit(6, 7, 0, 1, ch, list);
    QuarnVencCmdBufferNoLimit(6, 0, 0, 0, recon, list);
    QuarnVencCmdBufferNoLimit(6, 0, 0, 1, recon, list);
    QuarnVencCmdBufferNoLimit(6, 1, 0, 0, recon + lumaSize, list);
    QuarnVencCmdBufferNoLimit(6, 1, 0, 1, recon + lumaSize, list);
    if (p.kprsConfig[1] != 0) {
        QuarnVencCmdBufferNoLimit(7, 0, 0, 0, recon + mvOffset, list);
        QuarnVencCmdBufferNoLimit(7, 0, 0, 1, recon + mvOffset, list);
        QuarnVencCmdBufferNoLimit(7, 1, 0, 0, recon + mvOffset + mvSize, list);
        QuarnVencCmdBufferNoLimit(7, 1, 0, 1, recon + mvOffset + mvSize, list);
    }
    // Any frame that runs as two jobs emits this pair in both passes. A first pass without
    // kprsConfig[2] writes zero addresses instead of leaving the entries out.
    if (p.kprsConfig[2] != 0 || p.vpssDsRotation != 0) {
        uint32_t x1;
        uint32_t x2;
        if (secondPass) {
            x1 = p.dsBase + p.dsExtOffset;
            x2 = p.dsBase + p.dsLumaEnd;
        } else if (firstPass) {
            x1 = p.kprsConfig[2] != 0 ? in->inputAddr + p.extPlaneOffset : 0;
            x2 = p.kprsConfig[2] != 0 ? x1 + p.chromaMetaOffset : 0;
        } else {
            x1 = in->inputAddr + p.extPlaneOffset;
            x2 = r.s->nKind == QUARN_VENC_KIND_HOST_PARSED ? in->inputChromaAddr
                                                           : in->inputAddr + p.chromaMetaOffset;
        }
        QuarnVencCmdBufferNoLimit(7, 6, 0, 1, x1, list);
        QuarnVencCmdBufferNoLimit(7, 7, 0, 1, x2, list);
    }
    QuarnVencAppendWorkingWindows(list, r);
    // References.
    const auto reference = [&](uint32_t address, uint32_t buffer, uint32_t sub) {
        QuarnVencCmdBufferNoLimit(6, buffer, 0, 1, address, list);
        QuarnVencCmdBufferNoLimit(6, 10, sub, 1, address, list);
        QuarnVencCmdBufferNoLimit(6, 11, sub, 1, address + lumaSize, list);
        if (p.kprsConfig[1] != 0) {
            QuarnVencCmdBufferNoLimit(7, buffer, 0, 1, address + mvOffset, list);
            QuarnVencCmdBufferNoLimit(7, 10, sub, 1, address + mvOffset, list);
            QuarnVencCmdBufferNoLimit(7, 11, sub, 1, address + mvOffset + mvSize, list);
        }
    };
    if (d.refAddr0 != 0) {
        reference(d.refAddr0, 14, 0);
    }
    if (d.refAddr1 != 0) {
        reference(d.refAddr1, 15, 1);
    }
    // Fills the first four bytes of the QP table, one per segment, and is skipped for a list
    // without pairs or a table address that does not resolve. The sum is taken modulo 256 and then
    // limited to 127: an offset byte of 0xFC with a scale value of 60 gives 56, while 100 plus 40
    // gives 127.
    if (r.Vp8() && list->pairs != nullptr) {
        if (uint8_t* table = hal_fw_ptr_as<uint8_t>(d.qpTable)) {
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t index = static_cast<uint32_t>(d.segQp[i]) & 0x7F;
                const uint32_t v = static_cast<uint8_t>(static_cast<uint8_t>(t.vp8_qp_offset[r.TypeRow()]) +
                                                        QuarnVencVp8QpScale(index));
                table[i] = static_cast<uint8_t>(v > 127 ? 127 : v);
            }
            // The table was written by the CPU, so the cache has to be cleaned before the hardware
            // reads it from memory. The range matches the 256 bytes given to the window below.
            QuarnCache_CleanRange(d.qpTable, 256);
        }
    }
    QuarnVencCmdBuffer(2, 7, 0, 1, d.qpTable, 256, list);
    QuarnVencCmdBuffer(2, 6, 0, 0, d.win_p2b6_addr[1], p.win_p2b6_size, list);
    QuarnVencCmdBuffer(2, 6, 0, 1, d.win_p2b6_addr[0], p.win_p2b6_size, list);
    QuarnVencCmdBuffer(2, 8, 0, 0, d.win_p2b8_addr, p.win_p2b8_size, list);
    QuarnVencCmdBuffer(2, 9, 0, 0, d.win_p2b9_addr[1], p.win_p2b9_size, list);
    QuarnVencCmdBuffer(2, 9, 0, 1, d.win_p2b9_addr[0], p.win_p2b9_size, list);
    if (t.irModeCode != 0) {
        QuarnVencCmdBuffer(2, 8, 0, 1, d.irMap, p.irMapSize, list);
    }
    // Places the second on-chip memory with the same q that was written to 0x3928. The last
    // argument is true when bit 4 of 0x3810 is clear, that is, outside a second pass and with both
    // the host flag and kprsConfig[2] off.
    r.Require(QuarnVencAppendOnChip2(list, q, p.winP2b1Size, (v3810 & 0x10u) == 0), __LINE__);
    Append(list, 0x3B04, 0xFF);
    return list->count - first;
}
