// The macroblock-level block of a frame decision: the QP range macroblocks may use, the target and gain of
// the hardware's own macroblock control, the header estimate, the row count chosen from the statistics map
// and, for VP8, the threshold rows and the 3 x 3 region map with its sweeping region.
#include <algorithm>
#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_venc_rc_steps.h"

namespace {

constexpr const char* kSource = QUARN_VENC_RC_SOURCE;

// Q16 means 65536 stands for 1, so 1.2 * 65536 gives 78643. It replaces a zero ratio in
// single-layer coding only.
constexpr uint32_t kGainDefaultQ16 = 78643; // 1.2

// The lower bound is applied last, so low wins if the two bounds ever cross.
uint8_t ClampQp(int32_t q, int32_t low, int32_t high) {
    return static_cast<uint8_t>(std::max(low, std::min(q, high)));
}

// Grows the region from its stored steps until it holds about 3.5% of the macroblocks (1147 /
// 32768), or 10% with layers (3277 / 32768). Two steps out of three add a column and the third
// adds a row. For 80 x 45 macroblocks in a single layer the area is 126, and a start of 1 x 1
// passes 15 x 8 = 120 and stops at 16 x 8 = 128.
void SizeRegion(RCCtrl* rc, RCSessionBlock* sb) {
    const uint32_t k = QuarnRCLayered(rc) ? 3277 : 1147;
    const uint32_t area = (rc->widthMbs * rc->heightMbs * k / 32768) & ~0x10000u;
    uint32_t col = sb->regionColStep;
    uint32_t row = sb->regionRowStep;
    // The second condition ends the loop once the region fills the frame, where neither side can
    // grow any further.
    for (uint32_t step = 1; col * row < area && !(col == rc->widthMbs && row == rc->heightMbs); ++step) {
        if (step % 3 == 0) {
            if (row < rc->heightMbs) {
                ++row;
            }
        } else if (col < rc->widthMbs) {
            ++col;
        }
    }
    sb->regionColStep = static_cast<uint8_t>(col);
    sb->regionRowStep = static_cast<uint8_t>(row);
    // The rectangle is kept as first column, end column, first row, end row, with the ends
    // exclusive. A newly sized region starts in the top left corner.
    rc->vp8Region[0] = 0;
    rc->vp8Region[1] = static_cast<uint8_t>(col);
    rc->vp8Region[2] = 0;
    rc->vp8Region[3] = static_cast<uint8_t>(row);
    sb->regionNeedsSizing = 0;
}

// The old end column becomes the new first column. With 80 columns and a step of 16 the region
// starts at 0, 16, 32, 48 and 64; the next start, 80, is outside, so it returns to column 0 and
// goes down by the row step. Past the last row it starts again at the top.
void MoveRegion(RCCtrl* rc, const RCSessionBlock* sb) {
    uint32_t c0 = rc->vp8Region[1];
    uint32_t c1 = c0 + sb->regionColStep;
    uint32_t r0 = rc->vp8Region[2];
    uint32_t r1 = rc->vp8Region[3];
    if (c0 >= rc->widthMbs) {
        c0 = 0;
        c1 = sb->regionColStep;
        r0 += sb->regionRowStep;
        r1 += sb->regionRowStep;
        if (r0 >= rc->heightMbs) {
            r0 = 0;
            r1 = sb->regionRowStep;
        }
    }
    rc->vp8Region[0] = static_cast<uint8_t>(c0);
    // The end is cut only when stored, so a last region narrower than the step still ends exactly
    // at the frame edge, which is what triggers the next wrap.
    rc->vp8Region[1] = static_cast<uint8_t>(std::min(c1, rc->widthMbs));
    rc->vp8Region[2] = static_cast<uint8_t>(r0);
    rc->vp8Region[3] = static_cast<uint8_t>(std::min(r1, rc->heightMbs));
}

} // namespace

// Only P frames with the region enabled sweep it, and with layers only the base layer in layer
// mode 1. Other frames set the rectangle to the whole picture and give all nine cells the same QP.
// It reads frameQP, so that must be final before the call.
void QuarnRCVp8RegionMap(RCCtrl* rc) {
    RCMacroblock& mb = rc->mbrc;
    const RCFrameLevel& fl = rc->rcFrameLevel;
    RCSessionBlock* sb = rc->sessionBlock;
    const bool moving = fl.frameType == QUARN_RC_P && rc->vp8RegionEnable == 1 &&
                        (!QuarnRCLayered(rc) || (rc->layerMode == 1 && fl.layerId == 0)) && sb != nullptr;
    int32_t centre = fl.frameQP;
    if (moving) {
        // Sizing also places the region, so the frame that sizes it does not move it as well.
        if (sb->regionNeedsSizing != 0) {
            SizeRegion(rc, sb);
        } else {
            MoveRegion(rc, sb);
        }
        // The centre cell gets half the frame QP, for example 20 for a frame QP of 40, and is then
        // held within minQP..maxQP like the others.
        centre = fl.frameQP / 2;
    } else {
        rc->vp8Region[0] = 0;
        rc->vp8Region[1] = static_cast<uint8_t>(rc->widthMbs);
        rc->vp8Region[2] = 0;
        rc->vp8Region[3] = static_cast<uint8_t>(rc->heightMbs);
    }
    static constexpr uint8_t kTypes[9] = {0, 1, 0, 2, 3, 2, 0, 1, 0};
    std::memcpy(mb.regionType, kTypes, sizeof(kTypes));
    for (uint32_t i = 0; i < 9; ++i) {
        mb.regionQp[i] = ClampQp(fl.frameQP, rc->minQP, rc->maxQP);
    }
    mb.regionQp[4] = ClampQp(centre, rc->minQP, rc->maxQP);
}

// Turns the per-row sums of the statistics map into a row count. The index of the chosen row
// itself serves as the count. A first frame does not consult the sums and takes 1 or 2 rows,
// within rowLimit.
void QuarnRCSelectMbRows(RCCtrl* rc, uint32_t firstFrame) {
    RCMacroblock& mb = rc->mbrc;
    if (firstFrame != 0) {
        const int32_t start = rc->mbrcStartMode == 1 ? 2 : 1;
        mb.rowCount = static_cast<uint32_t>(std::min(start, mb.rowLimit));
        return;
    }
    const uint32_t rows = std::min<uint32_t>(rc->heightMbs, QUARN_RC_ROW_SUMS);
    uint32_t run = 0;
    uint32_t longest = 0;
    uint32_t longestRow = 0;
    uint32_t largestRow = 0;
    uint32_t largest = 0;
    bool any = false;
    int64_t count = -1;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint32_t sum = mb.rowSums[row];
        if (sum > mb.rowThreshold) {
            any = true;
            ++run;
            // With a runLimit of 2 and busy rows 3, 4 and 5, the run reaches 3 at row 5 and the
            // count becomes 5.
            if (run > mb.runLimit) {
                count = row; // a long enough busy stretch: stop here
                break;
            }
            // The strict comparison keeps the earliest of equally long runs; longestRow is the
            // last row of that run.
            if (run > longest) {
                longest = run;
                longestRow = row;
            }
        } else {
            run = 0;
        }
        // Equal sums favour the later row, so a map of zeros selects the last row scanned. This
        // row matters only when no sum exceeds the threshold.
        if (sum >= largest) {
            largest = sum;
            largestRow = row;
        }
    }
    if (count < 0) {
        count = any ? longestRow : largestRow;
    }
    // The order matters: rowLimit is applied after the floor of 1, so a limit of 0 gives 0 rows,
    // and the last step turns a negative limit into 0.
    count = std::max<int64_t>(count, 1);
    count = std::min<int64_t>(count, mb.rowLimit);
    mb.rowCount = static_cast<uint32_t>(std::max<int64_t>(count, 0));
}

// Runs once the frame QP and target bits are chosen. It may still change frameQP, so the steps
// that use the QP, namely the VP8 map, the decision and prevFrameQP, all come after the clamp.
void QuarnRCSetupMbControl(RCCtrl* rc, VencRcDecision* d, const VencSharedParam* p) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    RCMacroblock& mb = rc->mbrc;
    const uint8_t type = fl.frameType;
    const uint32_t layer = fl.layerId;
    if (QuarnRCLayered(rc)) {
        // With layers, B frames are accepted for HEVC only.
        assert_loop(type != QUARN_RC_B || QuarnRCIsHevc(rc) ? 1 : 0, __LINE__, kSource, nullptr);
    }
    const uint32_t t = QuarnRCFrameType(type);
    RhoQPData* r = &QuarnRCRecords(rc, layer)[t];
    RCFrameBits* bitsSet = QuarnRCFrameBitsOf(rc, layer);
    const RCFrameBits* f = &bitsSet[t];
    // 1. The macroblock QP range.
    if (QuarnRCIsCbr(rc)) {
        // Constant bit rate opens the record's whole QP range to the macroblocks; the other modes
        // allow only a window around the frame QP, cut to that range.
        mb.maxMBQP = r->qpHigh;
        mb.minMBQP = r->qpLow;
    } else {
        mb.maxMBQP = static_cast<uint8_t>(std::min<int32_t>(fl.frameQP + rc->maxQpStepUp, r->qpHigh));
        mb.minMBQP = static_cast<uint8_t>(std::max<int32_t>(r->qpLow, fl.frameQP - rc->maxQpStepDown));
        QuarnDiag_Printf(QUARN_DBG_MED, "pRCMB->maxMBQP %d pRCMB->minMBQP %d\n ",
                         static_cast<int>(mb.maxMBQP), static_cast<int>(mb.minMBQP));
    }
    // The window can lie wholly below the record's range. With frameQP 10, a step up of 4 and
    // qpLow 20, the maximum is 14 and the minimum 20; the minimum drops to 14 and frameQP rises to
    // 14.
    mb.minMBQP = std::min(mb.minMBQP, mb.maxMBQP);
    fl.frameQP = ClampQp(fl.frameQP, mb.minMBQP, mb.maxMBQP);
    // 2. VP8.
    if (QuarnRCIsVp8(rc)) {
        QuarnRCVp8RegionMap(rc);
        for (uint32_t row = 0; row < QUARN_RC_VP8_ROWS; ++row) {
            d->vp8Thresholds[row] = r->thrLow[row];
            d->vp8Thresholds[QUARN_RC_VP8_ROWS + row] = r->thrHigh[row];
        }
        std::memcpy(d->regionType, mb.regionType, sizeof(d->regionType));
        std::memcpy(d->regionQp, mb.regionQp, sizeof(d->regionQp));
        std::memcpy(d->vp8Region, rc->vp8Region, sizeof(d->vp8Region));
    }
    // 3-4. Target, gain and header bits of the hardware's macroblock control.
    const uint32_t target = fl.targetBits;
    d->targetBits = target;
    if (rc->mbControlOn != 0) {
        uint32_t gain = f->ratioQ16;
        if (!QuarnRCLayered(rc) && gain == 0) {
            gain = kGainDefaultQ16;
        }
        // Fixed header estimates, replaced below by a measured value per block once feedback has
        // been seen.
        d->mbHeaderBits = type == QUARN_RC_I ? 20 : 10;
        if (rc->mbQpMode == 2 && (mb.mbRcRequested != 0 || p->rc.mbQpModeB == 2) && fl.feedbackSeen != 0) {
            // B frames use the header bits measured for P frames.
            const uint32_t header = bitsSet[type == QUARN_RC_I ? QUARN_RC_I : QUARN_RC_P].headerBits;
            const uint32_t blocks = std::max<uint32_t>(rc->widthMbs * rc->heightMbs, 1);
            const uint16_t perBlock = static_cast<uint16_t>(header / blocks);
            // Only the part of the target beyond the header is scaled. A target of 100000 with
            // 20000 header bits and a gain of 1.2 gives 95999 + 20000 = 115999. When the header
            // reaches the target the unsigned difference would be zero or wrap, so the whole
            // target is scaled instead.
            if (header >= target) {
                d->mbTargetBits = static_cast<uint32_t>(static_cast<uint64_t>(target) * gain / 65536);
            } else {
                d->mbTargetBits =
                    static_cast<uint32_t>(static_cast<uint64_t>(target - header) * gain / 65536 + header);
            }
            d->mbHeaderBits = perBlock;
        } else {
            d->mbTargetBits = static_cast<uint32_t>(static_cast<uint64_t>(target) * gain / 65536);
        }
        d->gainQ16 = gain;
    } else {
        d->mbTargetBits = target;
    }
    // 5.
    d->qpLow = r->qpLow;
    d->qpHigh = r->qpHigh;
    d->minMbQp = mb.minMBQP;
    d->maxMbQp = mb.maxMBQP;
    d->recordSelector = r->vp8TableSel;
    d->rowCount = mb.rowCount;
    // Until header bits have been measured, a quarter of the target stands in for them.
    d->headerEstimate = f->headerBits != 0 ? f->headerBits : target / 4;
    d->mbBitShare = static_cast<uint32_t>(static_cast<uint64_t>(rc->mbRcPct) * target / 100);
    d->frameQp = fl.frameQP;
    if (p->tuning->qpTableEnable == 0) {
        d->skip = rc->skipFlag;
    }
    // 6. The previous I/P QP.
    const bool keep =
        QuarnRCLayered(rc) ? !(layer > 0 && fl.prevFrameType != QUARN_RC_I) : type != QUARN_RC_B;
    if (keep) {
        fl.prevFrameQP = fl.frameQP;
        QuarnDiag_Printf(QUARN_DBG_MED, "pRCCtrl->rcFrameLevel.prevFrameQP %d\n",
                         static_cast<int>(fl.prevFrameQP));
    }
    // 7. The hardware totals and the macroblock thresholds.
    d->hwTotals[0] = rc->hwTotals[0];
    d->hwTotals[1] = rc->hwTotals[1];
    static constexpr uint8_t kAdjustedA[4] = {8, 2, 2, 8};
    static constexpr uint8_t kAdjustedB[4] = {3, 4, 6, 8};
    static constexpr uint8_t kPlainA[4] = {4, 3, 3, 4};
    static constexpr uint8_t kPlainB[4] = {4, 5, 6, 10};
    const bool adjusted = p->tuning->qpAdjustSet != 0;
    std::memcpy(d->thresholdsA, adjusted ? kAdjustedA : kPlainA, 4);
    std::memcpy(d->thresholdsB, adjusted ? kAdjustedB : kPlainB, 4);
    // Must follow the copies above, since it overrides the first entry of whichever set was
    // chosen. It applies from frame 4 on, to frames other than I, when the last header took more
    // bits than the texture.
    if (rc->frameNumber >= 4 && p->tuning->qpTableEnable == 0 && type != QUARN_RC_I &&
        fl.lastHeaderBits > fl.lastTextureBits) {
        d->thresholdsA[0] = 1;
    }
}
