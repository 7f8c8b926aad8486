// Rate control's creation, initialisation from the parameter block and the Worker's run-time configuration,
// and destruction; the quantiser-step conversions and the shared accessors.
#include <algorithm>
#include <cstring>

#include "hal_memory.h"
#include "pmx.h"
#include "quarn_cache.h"
#include "quarn_mem.h"
#include "quarn_venc_rc_steps.h"
#include "quarn_venc_rc_tables.h"

namespace {

// Builds the complete rate control state of an encoding session from the shared parameter block
// and the run-time configuration, and supplies the conversions and accessors that work on that
// state. QuarnRCCreate allocates the control structure with its layer and session blocks, and
// QuarnRCInit then derives frame rate, GOP, bit rates, buffer, QP range, window budget, first
// target, complexity and QP records in that order. The order matters, because each stage reads
// fields that earlier ones left in the control structure. The accessors choose between
// session-wide and per-layer state, so callers need not test for layering themselves. Some results
// also go back into the parameter block: the QP limits and the QP table address.
constexpr const char* kSource = QUARN_VENC_RC_SOURCE;

constexpr uint32_t kSessionRange[2] = {1, 51};

// Widens both operands to 64 bits before multiplying. 100 * 50000000 is 5000000000, which would
// wrap if the product were formed in 32 bits.
uint64_t Mul(uint64_t a, uint64_t b) {
    return a * b;
}

// Drops the fraction of the Q16 rate, so 29.97 frames per second counts as 29 in the comparisons
// that use it.
uint32_t IntegerFps(const VencRunConfig* rate) {
    return rate->runFrameRateQ16 >> 16;
}

// The level check: the level is raised until its maximum bit rate carries the session's rate, and the
// buffer is cut to the chosen level's coded-picture buffer.
template <size_t N>
const RCLevelLimit& RaiseLevel(const std::array<RCLevelLimit, N>& levels, size_t count, uint32_t level,
                               uint32_t bitrate, bool lookUp) {
    // The requested level is kept when its limit equals or exceeds the rate. A level that is not
    // in the table, or is too small, falls through to the search below.
    if (lookUp) {
        for (size_t i = 0; i < count; ++i) {
            if (levels[i].level == level && bitrate <= Mul(1000, levels[i].maxBrKbit)) {
                return levels[i];
            }
        }
    }
    // Searches from the start of the table, not from the requested level, and needs a limit
    // strictly above the rate. The result is the lowest sufficient level only if the rows are in
    // ascending order of bit rate.
    for (size_t i = 0; i < count; ++i) {
        if (Mul(1000, levels[i].maxBrKbit) > bitrate) {
            return levels[i];
        }
    }
    // No row is large enough, so the last permitted one is used; count must be at least 1.
    return levels[count - 1];
}

// Runs after the buffer size has been chosen and before the fullness is derived from it, since it
// may change the size.
void LevelCheck(RCCtrl* rc) {
    const RCLevelLimit* chosen = nullptr;
    if (QuarnRCIsH264(rc)) {
        chosen = &RaiseLevel(kQuarnRCH264Levels, kQuarnRCH264Levels.size(), rc->level, rc->bitrate, true);
    } else if (QuarnRCIsHevc(rc)) {
        chosen = &RaiseLevel(kQuarnRCHevcLevels, kQuarnRCHevcLevels.size(), rc->level, rc->bitrate, true);
    } else {
        // Other codecs search the first 16 H.264 rows by bit rate alone and ignore the requested
        // level.
        chosen = &RaiseLevel(kQuarnRCH264Levels, 16, rc->level, rc->bitrate, false);
    }
    rc->level = chosen->level;
    const int64_t cpb = static_cast<int64_t>(Mul(1000, chosen->maxCpbKbit));
    // A size of 0 means that no limit came out of the configuration, so the level's full buffer is
    // taken. A non-zero size is cut but not enlarged.
    if (rc->buffer.size == 0 || rc->buffer.size > cpb) {
        rc->buffer.size = cpb;
    }
}

// Estimates the I QP from hundredths of a bit per pixel: the fewer bits a pixel gets, the higher
// the QP. 133333 bits over 2073600 pixels give 6, which for H.264 with an RC type below 2 ends at
// 35. Needs bitsPerFrame, rcType and the codec to be set.
uint8_t InitialQpEstimate(const RCCtrl* rc) {
    const uint32_t pixels = QuarnRCPixels(rc);
    const uint32_t bpp = QuarnRCBpp100(rc->bitsPerFrame, pixels);
    if (QuarnRCIsVp8(rc)) {
        size_t row = 0;
        // The row is the first size limit that holds the picture. A picture above all limits takes
        // the row after the last one, so the QP table needs one row more than there are limits.
        while (row < kQuarnRCVp8SizeLimits.size() && pixels > kQuarnRCVp8SizeLimits[row]) {
            ++row;
        }
        // Columns run from generous to scarce bits: 10 hundredths of a bit per pixel fall into
        // column 2, and anything below 2 into column 4.
        const size_t column = bpp >= 32 ? 0 : bpp >= 22 ? 1 : bpp >= 9 ? 2 : bpp >= 2 ? 3 : 4;
        return kQuarnRCVp8InitQp[row][column];
    }
    const bool h264 = QuarnRCIsH264(rc);
    if (rc->rcType >= 2) {
        const uint32_t t1 = h264 ? 10 : 8;
        const uint32_t t2 = h264 ? 15 : 12;
        const uint32_t t3 = h264 ? 20 : 16;
        return bpp > t3 ? 20 : bpp > t2 ? 25 : bpp > t1 ? 30 : 35;
    }
    const uint32_t t1 = h264 ? 20 : 16;
    const uint32_t t2 = h264 ? 60 : 48;
    const uint32_t t3 = h264 ? 120 : 96;
    return bpp > t3 ? 10 : bpp > t2 ? 20 : bpp > t1 ? 25 : 35;
}

// Copies the host's settings without checking ranges; the limits on rates, buffer and QPs are
// applied later in QuarnRCInit. Layer mode and layer count are settled here because the later
// stages branch on them.
void CopyConfiguration(RCCtrl* rc, const VencSharedParam* p, const VencRunConfig* rate) {
    const VencTuning* t = p->tuning;
    rc->codec = p->codec;
    rc->level = p->level;
    const RCLayering layering = QuarnRCLayering(p, rate);
    rc->layerMode = layering.layerMode;
    rc->nLayers = layering.nLayers;
    rc->rcMode = p->rcFrameMode;
    rc->mbrcStartMode = p->rc.mbrcStartMode;
    rc->splitStage = p->pipelineMode == 1 ? 1 : 0;
    rc->pipeDepthA = p->pipelineExtra;
    rc->pipeDepthB = p->pipelineAux;
    rc->segmentQpEnable = p->pq_enable;
    rc->constantQp = t->qpTableEnable;
    rc->constantQpValue = t->rcInitQpI;
    // With constant QP, macroblock control stays on for VP8, follows the CABAC setting for H.264
    // and is off for the remaining codecs.
    if (rc->constantQp == 0 || p->codec == QUARN_VENC_CODEC_VP8) {
        rc->mbControlOn = 1;
    } else {
        rc->mbControlOn = p->codec == QUARN_VENC_CODEC_H264 ? p->cabacEnable : 0;
    }
    rc->qpAdjustA = static_cast<uint8_t>(t->refModeWord);
    rc->qpAdjustB = static_cast<uint8_t>(t->reg1c04Skip);
    rc->vfr = rc->rcMode == 2 ? 1 : 0;
    rc->qpValidMask = p->initQpMask;
    // The host's P and B QPs; the I QP comes from the bits-per-pixel estimate (or the host, below).
    rc->initQpP = static_cast<uint8_t>(p->initQpP);
    rc->initQpB = static_cast<uint8_t>(p->initQpB);
    rc->hostInitQpI = static_cast<uint8_t>(p->initQpI);
    rc->widthMbs = p->mbWide;
    rc->heightMbs = p->mbHigh;
    rc->width = p->outputWidth;
    rc->height = p->outputHeight;
    rc->bufferSizeCfg = p->vbvBufferSize;
    rc->peakBitrate = p->peakBitrate;
    rc->bFramesCfg = p->bFrames;
    rc->vp8RegionEnable = p->rc.vp8RegionEnable;
    rc->layerRateVariant = p->layerWiseRc;
    rc->bitDepth10 = p->bitDepth10;
    rc->tileColumns = p->tileColumns;
    rc->iFrameScale = p->iframeSizeLimit;
    rc->longTermMode = p->rc.longTermMode;
    rc->segmentMode = p->rc.segmentMode;
    rc->segmentComplexity = p->rc.segmentComplexity;
    rc->mbQpMode = p->rc.mbQpMode;
    rc->dualCore = p->enable_pair_process;
    rc->rawConfigCopy = p->rawConfigUsed != 0 ? 1 : 0;
    rc->histBufLen = p->win_p2b8_size;
}

// Layer 0 of an odd GOP with B frames takes the extra frame (HEVC, not in constant-QP mode).
void LayerRates(RCCtrl* rc, const VencSharedParam* p, const VencRunConfig* rate) {
    RCLayerBlock* lb = rc->layerBlock;
    // The layer count serves as an index into the share table and the per-layer arrays, so it must
    // lie in 1..6.
    assert_loop(rc->nLayers >= 1 && rc->nLayers < 7 ? 1 : 0, __LINE__, kSource, nullptr);
    QuarnRCBuildLayerFrames(rc);
    // In this mode the host gives one rate for the whole session, in entry 0. It is split evenly,
    // and the division's remainder is dropped.
    if (rc->layerMode == 1 && rc->layerRateVariant == 0) {
        rc->bitrate = rate->runLayerBitrate[0];
        for (uint32_t l = 0; l < rc->nLayers; ++l) {
            lb->layerBitrate[l] = rc->bitrate / rc->nLayers;
        }
        return;
    }
    uint64_t sum = 0;
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        lb->layerBitrate[l] = rate->runLayerBitrate[l];
        sum += rate->runLayerBitrate[l];
    }
    rc->bitrate = static_cast<uint32_t>(sum);
    // The host's own layer rates stand as they are, and the session's rate is their sum.
    if (p->layerBitrateGiven != 0) {
        return;
    }
    const auto& share = kQuarnRCLayerShare[rc->nLayers - 1];
    // The weight totals share times frames over one GOP, with four extra shares for layer 0.
    // Dividing the rate by it gives the bit rate that one frame of the top layer stands for.
    uint64_t weight = 4u * share[0];
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        weight += Mul(share[l], lb->framesPerGop[l]);
    }
    rc->bitrate = p->targetBitrate;
    uint64_t unit = Mul(rc->bitrate, 100) / weight;
    uint64_t upper = 0;
    // Goes from the top layer down, raising the rate per frame by 20 percent each time. With a
    // unit of 1000 and 2, 2 and 4 frames, layer 2 gets 4000 and layer 1 gets 1200 * 2 = 2400.
    for (uint32_t l = rc->nLayers - 1; l >= 1; --l) {
        lb->layerBitrate[l] = static_cast<uint32_t>(unit * lb->framesPerGop[l]);
        upper += lb->layerBitrate[l];
        unit = unit * 120 / 100;
    }
    // Layer 0 takes what is left, so losses from rounding land there and the layers still add up
    // to the session's rate.
    lb->layerBitrate[0] = static_cast<uint32_t>(rc->bitrate - upper);
}

void FrameBitsStart(RCFrameBits bits[3], uint32_t bitsPerFrame) {
    for (uint32_t t = 0; t < 3; ++t) {
        RCFrameBits& f = bits[t];
        std::memset(&f, 0, sizeof(f));
        f.textureBits = bitsPerFrame * 3 / 4;
        f.headerBits = bitsPerFrame / 4;
        f.totalBits = bitsPerFrame;
        f.ratioQ16 = t == QUARN_RC_I ? 2 * QUARN_RC_ONE_Q16 : QUARN_RC_ONE_Q16;
        f.scaledTextureBits = static_cast<uint32_t>(Mul(f.textureBits, f.ratioQ16) >> 16);
        f.scaledHeaderBits = static_cast<uint32_t>(Mul(f.headerBits, f.ratioQ16) >> 16);
        f.scaledTotalBits = static_cast<uint32_t>(Mul(f.totalBits, f.ratioQ16) >> 16);
    }
}

// Opens the QP window around the starting QP: one step up and one step down, cut to the record's
// limits. With q 30, steps 4 and 2 and limits 10 to 51, the window is 28 to 34. The record's
// limits and both maximum steps must be set before.
void QpRecordStart(const RCCtrl* rc, RhoQPData* r, uint32_t q) {
    r->lastQP = static_cast<uint8_t>(q);
    r->qpHigh = static_cast<uint8_t>(std::min<int32_t>(r->maxQP, static_cast<int32_t>(q) + rc->maxQpStepUp));
    r->qpLow = static_cast<uint8_t>(std::max<int32_t>(r->minQP, static_cast<int32_t>(q) - rc->maxQpStepDown));
    r->qpHighCopy = r->qpHighCopy2 = r->qpHigh;
    r->qpLowCopy = r->qpLowCopy2 = r->qpLow;
    std::memset(r->nnzHistory, 0, sizeof(r->nnzHistory));
    r->targetNNZ = 0;
    r->bitsPerNNZ = 1597;
    r->avgQpNNZ = static_cast<uint8_t>(q);
    r->initialised = 0;
}

// Seeds the current and average values alike, so that the averages do not start from zero. B
// starts at 13/16 of P: 1600 gives 1300.
void ComplexityStart(RCComplexity* c, uint64_t x0, uint64_t xI, uint64_t xCur) {
    c->xI = c->xIAvg = xI;
    c->xP = c->xPAvg = x0;
    c->xB = c->xBAvg = x0 * 13 / 16;
    c->xCur = xCur;
    c->firstSeen = 7;
}

// Works on signed values so that a QP below zero is raised to low and does not wrap. low must not
// exceed high, as std::clamp requires.
uint8_t ClampQp(int32_t q, uint32_t low, uint32_t high) {
    return static_cast<uint8_t>(
        std::clamp<int32_t>(q, static_cast<int32_t>(low), static_cast<int32_t>(high)));
}

} // namespace

// Decides layer mode and layer count together. Hierarchical P takes precedence over the configured
// layer structure.
RCLayering QuarnRCLayering(const VencSharedParam* p, const VencRunConfig* rate) {
    RCLayering l = {};
    if (p->hierPEnable == 1) {
        l.layerMode = 1;
        l.nLayers = static_cast<uint32_t>(static_cast<int8_t>(p->temporalLayers));
    } else {
        l.layerMode = p->layerStructure;
        // The run-time value counts the layers above the base, hence the added 1: a value of 2
        // means three layers.
        l.nLayers = p->rc.explicitLayerCount != 0 ? p->rc.layerCount : rate->runHierPLayers + 1u;
    }
    // For HEVC these GOP codes fix the layer count and override either choice above, while the
    // layer mode stays as chosen.
    if (p->codec == QUARN_VENC_CODEC_HEVC) {
        if (p->gopCode == 16) {
            l.nLayers = 2;
        } else if (p->gopCode == 15) {
            l.nLayers = 3;
        } else if (p->gopCode == 8) {
            l.nLayers = 4;
        }
    }
    return l;
}

uint32_t QuarnRCGopLength(const VencSharedParam* p, const VencRunConfig* rate) {
    if (p->codec == QUARN_VENC_CODEC_HEVC && p->gopCode == 12) {
        return 1; // all intra
    }
    return rate->runPeriodP + rate->runPeriodB + 1;
}

// Rounds to the nearest hundredth of a bit by adding half the divisor. An empty picture yields 0
// instead of a division by zero.
uint32_t QuarnRCBpp100(uint32_t bitsPerFrame, uint32_t pixels) {
    if (pixels == 0) {
        return 0;
    }
    return static_cast<uint32_t>((Mul(100, bitsPerFrame) + pixels / 2) / pixels);
}

uint32_t QuarnRCCodecMaxQp(const RCCtrl* rc) {
    if (QuarnRCIsVp8(rc)) {
        return 127;
    }
    return QuarnRCIsHevc(rc) && rc->bitDepth10 != 0 ? 63 : 51;
}

// Turns a divisor into a number of frames: 30 frames per second are 120 quarter frames, and a
// divisor of 8 gives 15 frames, half a second. The divisor must not be 0.
uint32_t QuarnRCTransitionFrames(uint32_t fpsQ2, uint32_t divisor) {
    // Below two frames per second fpsQ2 / 8 is 0: the transition still takes its one step.
    return std::max<uint32_t>(1, fpsQ2 / divisor);
}

// Passes the type through after checking it, because callers use it to select one of three
// per-type entries.
uint32_t QuarnRCFrameType(uint8_t type) {
    assert_loop(type <= QUARN_RC_B ? 1 : 0, __LINE__, kSource, nullptr);
    return type;
}

RCTypeComplexity QuarnRCTypeComplexity(RCComplexity* c, uint32_t frameType) {
    switch (QuarnRCFrameType(static_cast<uint8_t>(frameType))) {
    case QUARN_RC_I:
        return {&c->xI, &c->xIAvg};
    case QUARN_RC_P:
        return {&c->xP, &c->xPAvg};
    default:
        return {&c->xB, &c->xBAvg};
    }
}

// For a layered session the layer block must exist. Otherwise the layer argument is ignored and
// the session's own three records are returned. The two accessors below follow the same pattern.
RhoQPData* QuarnRCRecords(RCCtrl* rc, uint32_t layer) {
    if (QuarnRCLayered(rc)) {
        return rc->layerBlock->qp[layer].records;
    }
    return rc->qpRecord;
}

RCFrameBits* QuarnRCFrameBitsOf(RCCtrl* rc, uint32_t layer) {
    if (QuarnRCLayered(rc)) {
        return rc->layerBlock->frameBits[layer];
    }
    return rc->frameBits;
}

RCComplexity* QuarnRCComplexityOf(RCCtrl* rc, uint32_t layer) {
    if (QuarnRCLayered(rc)) {
        return &rc->layerBlock->complexity[layer];
    }
    return &rc->complexity;
}

// The step doubles with every six QPs, so six table entries cover the scale: QP 26 is entry 26 % 6
// = 2 shifted left by 4.
uint64_t QuarnRCQpToQstep(uint32_t qp) {
    return static_cast<uint64_t>(kQuarnRCQstep[qp % 6]) << (qp / 6);
}

// Inverse of QuarnRCQpToQstep. Steps outside the scale are held at QP 1 and at 51 plus the offset;
// an offset of 12 allows up to 63.
uint32_t QuarnRCQstepToQp(uint64_t step, uint32_t qpOffset) {
    if (step < QuarnRCQpToQstep(1)) {
        return 1;
    }
    if (step > QuarnRCQpToQstep(51 + qpOffset)) {
        return 51 + qpOffset;
    }
    uint32_t halvings = 0;
    // Each halving stands for six QPs. 400000 becomes 200000 and then 100000, so two halvings and
    // part 4 give QP 16.
    while (step > 112500) {
        step >>= 1;
        ++halvings;
    }
    const uint32_t part = step <= 65625    ? 0
                          : step <= 75000  ? 1
                          : step <= 84375  ? 2
                          : step <= 93750  ? 3
                          : step <= 106250 ? 4
                                           : 5;
    return 6 * halvings + part;
}

// Counts decimal digits less one: 999 gives 2 and 1000 gives 3. Zero gives -1, which callers must
// allow for.
int32_t QuarnRCLog10Floor(uint64_t value) {
    int32_t digits = -1;
    while (value != 0) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Sets the session's QP range and fits the host's per-type limits into it. bitsPerFrame must be
// current, as the range depends on bits per pixel, and a layered session needs its layer block.
void QuarnRCSetQpRange(RCCtrl* rc, VencSharedParam* p, bool afterChange) {
    uint32_t low = kSessionRange[0];
    uint32_t high = kSessionRange[1];
    const bool vp8 = QuarnRCIsVp8(rc);
    if (vp8) {
        low = 0;
        high = 127;
        // After a run-time change, a VP8 session with very few bits per pixel may no longer go
        // below QP 45.
        if (afterChange && QuarnRCBpp100(rc->bitsPerFrame, QuarnRCPixels(rc)) < 3) {
            low = 45;
        }
    } else if (QuarnRCIsH264(rc) || QuarnRCIsHevc(rc)) {
        high = QuarnRCCodecMaxQp(rc);
        // Outside mode 2 the range comes from the tables. There the codec's full range is replaced
        // by narrower or wider table entries, whichever the row holds.
        if (rc->rcMode != 2) {
            const uint32_t pixels = QuarnRCPixels(rc);
            const uint32_t bpp = QuarnRCBpp100(rc->bitsPerFrame, pixels);
            const auto& thresholds = pixels < kQuarnRCLargePicture ? kQuarnRCRangeSmall : kQuarnRCRangeLarge;
            size_t index = 0;
            // The index is the number of leading thresholds below bpp, so it can equal the
            // threshold count; the minimum and maximum tables need one entry more than the
            // thresholds.
            while (index < thresholds.size() && thresholds[index] < bpp) {
                ++index;
            }
            low = kQuarnRCRangeMin[index];
            high = kQuarnRCRangeMax[index];
        }
    } else {
        assert_loop(0, __LINE__, kSource, nullptr);
    }
    rc->minQP = static_cast<uint8_t>(low);
    rc->maxQP = static_cast<uint8_t>(high);
    uint8_t* mins[3] = {&p->minQpI, &p->minQpP, &p->minQpB};
    uint8_t* maxs[3] = {&p->maxQpI, &p->maxQpP, &p->maxQpB};
    for (uint32_t t = 0; t < 3; ++t) {
        // A host limit of 0 means unset and takes the session's limit.
        const uint8_t minQp = ClampQp(*mins[t] != 0 ? *mins[t] : low, low, high);
        const uint8_t maxQp = ClampQp(*maxs[t] != 0 ? *maxs[t] : high, low, high);
        // Except for VP8, the fitted limits go back into the parameter block. A later call
        // therefore reads them as the host's limits, and a former 0 no longer counts as unset.
        if (!vp8) {
            *mins[t] = minQp;
            *maxs[t] = maxQp;
        }
        rc->qpRecord[t].minQP = rc->qpRecord[t].minQPCopy = minQp;
        rc->qpRecord[t].maxQP = maxQp;
        if (QuarnRCLayered(rc)) {
            // Covers every layer slot, not just the active ones, so that a layer above the current
            // count also has valid limits.
            for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
                RhoQPData& r = rc->layerBlock->qp[l].records[t];
                r.minQP = r.minQPCopy = minQp;
                r.maxQP = maxQp;
            }
        }
    }
}

// Spreads the GOP over the layers: the two lowest get equal shares and each one above doubles. A
// GOP of 16 with three layers gives 4, 4 and 8. Slots beyond the layer count stay at 0, and a
// short GOP can leave active layers at 0 too.
void QuarnRCBuildLayerFrames(RCCtrl* rc) {
    RCLayerBlock* lb = rc->layerBlock;
    const uint32_t shift = rc->nLayers >= 1 ? rc->nLayers - 1 : 0;
    for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
        lb->framesPerGop[l] = 0;
    }
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        lb->framesPerGop[l] = l <= 1 ? rc->gopLength >> shift : lb->framesPerGop[l - 1] * 2;
    }
    if (rc->bFramesCfg != 0 && (rc->gopLength & 1) != 0 && QuarnRCIsHevc(rc) && rc->constantQp == 0) {
        lb->framesPerGop[0] += 1;
    }
}

// Derives each layer's bits per frame. fpsQ2 is in quarter frames per second, hence the factor 4,
// and must not be 0.
void QuarnRCBuildLayerBitsPerFrame(RCCtrl* rc, bool ratesRebuilt) {
    RCLayerBlock* lb = rc->layerBlock;
    const bool hierP = rc->layerMode == 1 && rc->layerRateVariant == 0;
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        if (hierP) {
            // Hierarchical P gives every layer the bits of an average session frame, without
            // regard to the layer's own rate.
            lb->layerBitsPerFrame[l] = static_cast<uint32_t>(Mul(rc->bitrate, 4) / rc->fpsQ2);
        } else if (ratesRebuilt) {
            lb->layerBitsPerFrame[l] = rc->bitsPerFrame;
        } else {
            // A layer without a frame in a short GOP is counted as one frame (no division by zero).
            const uint64_t frames = std::max<uint32_t>(lb->framesPerGop[l], 1);
            // Spreads the layer's bits for one GOP over its frames. With a GOP of 8, 600000 bits
            // per second, fpsQ2 of 120 and 4 frames: 8 * 2400000 / 480 = 40000 bits per frame.
            lb->layerBitsPerFrame[l] =
                static_cast<uint32_t>(Mul(rc->gopLength, Mul(lb->layerBitrate[l], 4)) / (frames * rc->fpsQ2));
        }
    }
}

// A layer's budget for the window, whose length is in 64ths of a second. Taking the larger value
// covers a layer with less than one frame per second, where a single frame needs more than a
// second's rate.
int64_t QuarnRCLayerBudget(const RCCtrl* rc, uint32_t l) {
    const RCLayerBlock* lb = rc->layerBlock;
    int64_t budget = static_cast<int64_t>(
        Mul(std::max(lb->layerBitrate[l], lb->layerBitsPerFrame[l]), rc->windowLength) / 64);
    if (l > 0 && rc->layerRateVariant != 0) {
        budget -= lb->layerBitsPerFrame[l];
    }
    return budget;
}

// Counts frames per window in 64ths of a frame, since windowLength is in 64ths of a second. A
// window of 64 at 30 frames per second gives 1920, and with a GOP of 30 that is 64 for I (one
// frame) and 1856 for 29 P.
void QuarnRCBuildFrameCounts(RCCtrl* rc) {
    assert_loop(rc->gopLength != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint64_t wf = Mul(rc->windowLength, rc->fpsQ2);
    rc->framesInWindow = static_cast<uint32_t>(wf / 4);
    rc->iInWindow = static_cast<uint32_t>(wf / rc->gopLength / 4);
    rc->pInWindow = static_cast<uint32_t>(Mul(rc->numP, wf) / rc->gopLength / 4);
    rc->bInWindow = static_cast<uint32_t>(Mul(rc->numB, wf) / rc->gopLength / 4);
    if (!QuarnRCLayered(rc)) {
        return;
    }
    RCLayerBlock* lb = rc->layerBlock;
    for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
        lb->iPerWindow[l] = lb->pPerWindow[l] = lb->bPerWindow[l] = 0;
    }
    for (uint32_t l = 0; l < rc->nLayers; ++l) {
        if (l == 0) {
            lb->iPerWindow[0] = rc->iInWindow;
            const uint32_t frames = lb->framesPerGop[0] >= 1 ? lb->framesPerGop[0] - 1 : 0;
            lb->pPerWindow[0] = static_cast<uint32_t>(Mul(frames, wf) / rc->gopLength / 4);
            continue;
        }
        const uint32_t count = static_cast<uint32_t>(Mul(lb->framesPerGop[l], wf) / rc->gopLength / 4);
        // Frames of the upper layers are P in mode 1 and B in the other modes.
        if (rc->layerMode == 1) {
            lb->pPerWindow[l] = count;
        } else {
            lb->bPerWindow[l] = count;
        }
    }
}

// Looks up the thresholds for both ends of the QP window. The table number is cut to two bits and
// the QPs to 127, which keeps the indices within four tables of 128 columns.
void QuarnRCThresholdRows(RhoQPData* r, uint32_t lowQp, uint32_t highQp) {
    const auto& table = kQuarnRCVp8Thresholds[r->vp8TableSel & 3];
    uint32_t spread = 0;
    for (uint32_t row = 0; row < QUARN_RC_VP8_ROWS; ++row) {
        r->thrLow[row] = table[row][std::min<uint32_t>(lowQp, 127)];
        r->thrHigh[row] = table[row][std::min<uint32_t>(highQp, 127)];
        // Tested first because the subtraction is unsigned; rows that do not rise add nothing to
        // the spread.
        if (r->thrHigh[row] > r->thrLow[row]) {
            spread = std::max<uint32_t>(spread, r->thrHigh[row] - r->thrLow[row]);
        }
    }
    assert_loop(spread < 160 ? 1 : 0, __LINE__, kSource, nullptr);
}

// The caller owns the result and releases it with QuarnRCDestroy. All three blocks start zeroed,
// but the structure is not usable until QuarnRCInit has filled it.
RCCtrl* QuarnRCCreate() {
    auto* rc = static_cast<RCCtrl*>(QuarnMem_Alloc(sizeof(RCCtrl)));
    assert_loop(rc != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(rc, 0, sizeof(*rc));
    rc->layerBlock = static_cast<RCLayerBlock*>(QuarnMem_Alloc(sizeof(RCLayerBlock)));
    assert_loop(rc->layerBlock != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(rc->layerBlock, 0, sizeof(*rc->layerBlock));
    rc->sessionBlock = static_cast<RCSessionBlock*>(QuarnMem_Alloc(sizeof(RCSessionBlock)));
    assert_loop(rc->sessionBlock != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(rc->sessionBlock, 0, sizeof(*rc->sessionBlock));
    // Set here because QuarnRCInit leaves the session block untouched, so a restart does not raise
    // the flag again.
    rc->sessionBlock->regionNeedsSizing = 1;
    return rc;
}

// The two blocks go first, since their pointers are held in the structure that is freed last. The
// caller's pointer is dangling afterwards.
void QuarnRCDestroy(RCCtrl* rc) {
    assert_loop(rc != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    if (rc->layerBlock != nullptr) {
        (void)PMXSYS_Free(rc->layerBlock);
    }
    if (rc->sessionBlock != nullptr) {
        (void)PMXSYS_Free(rc->sessionBlock);
    }
    (void)PMXSYS_Free(rc);
}

void QuarnRCInit(VencSharedParam* p, const VencRunConfig* rate, RCCtrl* rc) {
    // 1. Everything restarts but the two blocks.
    RCLayerBlock* layerBlock = rc->layerBlock;
    // Both pointers are saved before the structure is cleared, or the blocks would be lost. The
    // session block keeps its contents, so its tables and slot number survive a restart.
    RCSessionBlock* sessionBlock = rc->sessionBlock;
    std::memset(rc, 0, sizeof(*rc));
    if (layerBlock != nullptr) {
        std::memset(layerBlock, 0, sizeof(*layerBlock));
    }
    rc->layerBlock = layerBlock;
    rc->sessionBlock = sessionBlock;
    // 2-3.
    const bool layeredAsked = p->layerStructure != 0 || p->hierPEnable == 1;
    // Layering needs the layer block. VP8 is let through without one and may leave early at the
    // bit rate stage.
    assert_loop(!layeredAsked || layerBlock != nullptr || p->codec == QUARN_VENC_CODEC_VP8 ? 1 : 0, __LINE__,
                kSource, nullptr);
    CopyConfiguration(rc, p, rate);
    // 4. Quarter frames per second, at least one frame per second.
    rc->fpsQ2 = rate->runFrameRateQ16 < 65536 ? 4 : rate->runFrameRateQ16 >> 14;
    // 5. GOP.
    rc->gopLength = QuarnRCGopLength(p, rate);
    // For all-intra HEVC both counts stay at 0 from the clearing above, matching the GOP length of
    // 1.
    if (rc->codec != QUARN_VENC_CODEC_HEVC || p->gopCode != 12) {
        rc->numP = rate->runPeriodP;
        rc->numB = rate->runPeriodB;
    }
    // 6. RC type: MBR runs as VBR; CBR with a short delay runs as low-delay CBR.
    rc->rcType = p->rcType == 2 ? 3 : p->rcType;
    // The product of window and whole frames per second decides: 200 * 30 = 6000 switches to type
    // 0, while 201 * 30 = 6030 keeps the type.
    if (rc->rcType <= 1 && Mul(p->timingWindow, IntegerFps(rate)) < 6001) {
        rc->rcType = 0;
    }
    // 7-8. Bit rates.
    if (!QuarnRCLayered(rc)) {
        rc->bitrate = rate->runLayerBitrate[0];
    } else {
        // Without a layer block the initialisation ends here, and the fields set by the later
        // stages remain zero.
        if (layerBlock == nullptr) {
            return;
        }
        LayerRates(rc, p, rate);
    }
    // Must follow the bit rate stage, because LayerRates can replace the session's rate. 4000000
    // bits per second at fpsQ2 120 give 133333.
    rc->bitsPerFrame = static_cast<uint32_t>(Mul(rc->bitrate, 4) / rc->fpsQ2);
    if (QuarnRCLayered(rc)) {
        QuarnRCBuildLayerBitsPerFrame(rc, p->layerBitrateGiven == 0);
    }
    // 9. Buffer limits and the model's size.
    if (QuarnRCIsCbr(rc)) {
        // A configured CBR buffer holds at least three average frames. The peak is cleared because
        // it has no meaning at a constant rate, and peakRoom below then turns negative.
        if (rc->bufferSizeCfg != 0 && rc->bufferSizeCfg < Mul(3, rc->bitsPerFrame)) {
            rc->bufferSizeCfg = 3 * rc->bitsPerFrame;
        }
        rc->peakBitrate = 0;
    } else {
        // A configured peak is at least one and a half times the rate, and a configured buffer at
        // least one second of it. Zero stays zero and means unset.
        if (rc->peakBitrate != 0 && rc->peakBitrate < Mul(3, rc->bitrate) / 2) {
            rc->peakBitrate = static_cast<uint32_t>(Mul(3, rc->bitrate) / 2);
        }
        if (rc->bufferSizeCfg != 0 && rc->bufferSizeCfg < rc->bitrate) {
            rc->bufferSizeCfg = rc->bitrate;
        }
    }
    // Signed 64-bit, so an unset peak gives a negative room instead of wrapping. With a rate of
    // 4000000 and a peak of 6000000 the room is 2000000, and a configured buffer of 8000000 is cut
    // to that.
    const int64_t peakRoom = static_cast<int64_t>(rc->peakBitrate) - rc->bitrate;
    if (rc->bufferSizeCfg != 0) {
        rc->buffer.size = peakRoom > 0 && rc->bufferSizeCfg > peakRoom ? peakRoom : rc->bufferSizeCfg;
    } else if (peakRoom > 0) {
        rc->buffer.size = peakRoom;
    } else {
        // CBR falls back to half a second of the rate. Otherwise 0 is left for LevelCheck to
        // replace with the level's buffer.
        rc->buffer.size = QuarnRCIsCbr(rc) ? rc->bitrate / 2 : 0;
    }
    // 10. The pending record starts with the values in force.
    for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
        rc->pending.layerBitrate[l] =
            QuarnRCLayered(rc) ? layerBlock->layerBitrate[l] : rate->runLayerBitrate[l];
    }
    if (!QuarnRCLayered(rc)) {
        rc->pending.layerBitrate[0] = rc->bitrate;
    }
    rc->pending.fpsQ2 = rc->fpsQ2;
    rc->pending.numP = rc->numP;
    rc->pending.numB = rc->numB;
    rc->pending.peakBitrate = rc->peakBitrate;
    rc->pending.bufferSize = rc->bufferSizeCfg;
    rc->pending.newLayers = rc->nLayers;
    // 11. The RC type's row.
    const RCTypeRow& row = kQuarnRCTypeTable[std::min<uint32_t>(rc->rcType, 4)];
    // Needed before the frame counts and window budgets below, which multiply by it.
    rc->windowLength = row.windowLength;
    rc->skipFramesCbr = row.skipFramesCbr;
    rc->skipMarginFrames = row.skipMarginFrames;
    rc->mbRcPct = row.mbRcPct;
    rc->stepUpT = row.stepUpT;
    rc->stepDownT = row.stepDownT;
    if (QuarnRCIsVp8(rc)) {
        if (rc->rcType <= 1) {
            rc->stepUpT = 18;
            rc->stepDownT = 4;
        } else if (rc->rcType >= 3) {
            rc->stepUpT = static_cast<uint8_t>(rc->stepUpT * 2);
            rc->stepDownT = static_cast<uint8_t>(rc->stepDownT * 2);
        }
    }
    // With B frames configured, the QP may move two further in both directions.
    const uint8_t bExtra = rc->bFramesCfg != 0 ? 2 : 0;
    rc->maxQpStepUp = static_cast<uint8_t>(rc->stepUpT + bExtra);
    rc->maxQpStepDown = static_cast<uint8_t>(rc->stepDownT + bExtra);
    // 12-13.
    QuarnRCSetQpRange(rc, p, false);
    rc->curQpRecord = &rc->qpRecord[QUARN_RC_I];
    // 14. Per-codec start.
    rc->bpfQuarter = rc->bitsPerFrame / 4;
    LevelCheck(rc);
    rc->initQpI = InitialQpEstimate(rc);
    // 15. A fixed QP takes the host's QPs.
    if (rc->constantQpValue != 0) {
        rc->initQpI = p->initQpI != 0 ? static_cast<uint8_t>(p->initQpI) : 35;
        rc->initQpP = p->initQpP != 0 ? static_cast<uint8_t>(p->initQpP) : rc->initQpI;
        rc->initQpB =
            p->initQpB != 0 ? static_cast<uint8_t>(p->initQpB) : static_cast<uint8_t>(rc->initQpI + 2);
    }
    // 16. The hardware QP table of the session's codec.
    if (sessionBlock != nullptr && (QuarnRCIsVp8(rc) || QuarnRCIsHevc(rc))) {
        p->rc.qpTableAddr = hal_fw_addr(sessionBlock->tables[sessionBlock->nextTableSlot]);
    } else {
        p->rc.qpTableAddr = p->rc.staticQpTableAddr;
    }
    // 17. Buffer model.
    rc->buffer.bitrate = rc->bitrate;
    // Starts three quarters full, measured on the size after LevelCheck: 4000000 gives 3000000.
    rc->buffer.fullness = rc->buffer.size * 3 / 4;
    // 18. Window budget.
    QuarnRCBuildFrameCounts(rc);
    // framesInWindow is in 64ths of a frame, hence the division.
    rc->windowBits = rc->windowBitsInit =
        static_cast<int64_t>(Mul(rc->bitsPerFrame, rc->framesInWindow) / 64);
    if (QuarnRCLayered(rc)) {
        for (uint32_t l = 0; l < rc->nLayers; ++l) {
            layerBlock->layerWindowBits[l] = layerBlock->layerWindowBitsInit[l] = QuarnRCLayerBudget(rc, l);
        }
    }
    // 19. Initial QPs of the types.
    RhoQPData* rec = rc->qpRecord;
    rc->initQpI = ClampQp(rc->initQpI, rec[QUARN_RC_I].minQP, rec[QUARN_RC_I].maxQP);
    // Tests the host's full 16-bit value, not the byte copied earlier: 300 cut to a byte would be
    // 44 and could pass. Read as signed, 0xFFFF is -1 and falls outside.
    const auto inRange = [rc](uint16_t q) {
        const int16_t v = static_cast<int16_t>(q);
        return v >= rc->minQP && v <= rc->maxQP;
    };
    const uint16_t hostP = rc->constantQpValue != 0 ? rc->initQpP : p->initQpP;
    const uint16_t hostB = rc->constantQpValue != 0 ? rc->initQpB : p->initQpB;
    if ((rc->qpValidMask & 2) == 0 || !inRange(hostP)) {
        uint32_t step = 2;
        if (QuarnRCIsVp8(rc)) {
            step = rc->rcType <= 1 ? 8 : rc->rcType >= 3 ? 4 : 2;
        }
        rc->initQpP = static_cast<uint8_t>(rc->initQpI + step);
    }
    if ((rc->qpValidMask & 4) == 0 || !inRange(hostB)) {
        rc->initQpB = static_cast<uint8_t>(rc->initQpP + 2);
    }
    // Clamped last because the added steps can pass the type's maximum.
    rc->initQpP = ClampQp(rc->initQpP, rec[QUARN_RC_P].minQP, rec[QUARN_RC_P].maxQP);
    rc->initQpB = ClampQp(rc->initQpB, rec[QUARN_RC_B].minQP, rec[QUARN_RC_B].maxQP);
    if (QuarnRCLayered(rc)) {
        const uint8_t pMax = rec[QUARN_RC_P].maxQP;
        // Layer QPs rise from the I QP by 2 and then by 1 each, capped at the P maximum: 30, 32,
        // 33, 34.
        layerBlock->layerQp[0] = rc->initQpI;
        layerBlock->layerQp[1] = static_cast<uint8_t>(std::min<uint32_t>(rc->initQpI + 2u, pMax));
        for (uint32_t l = 2; l < QUARN_RC_LAYERS + 2; ++l) {
            layerBlock->layerQp[l] =
                static_cast<uint8_t>(std::min<uint32_t>(layerBlock->layerQp[l - 1] + 1u, pMax));
        }
    }
    // 20. The first target.
    const uint32_t fps = IntegerFps(rate);
    uint64_t target = rc->bitsPerFrame;
    switch (rc->rcType) {
    case 0:
        target = fps < 16 ? rc->bitsPerFrame : Mul(3, rc->bitsPerFrame) / 2;
        break;
    case 1:
        if (fps > 15) {
            target = Mul(3, rc->bitsPerFrame);
            // Scales of 3 and 255 leave the target at three average frames; other values multiply
            // it.
            if (rc->iFrameScale != 3 && rc->iFrameScale != 255) {
                target *= rc->iFrameScale;
            }
        } else {
            target = fps >= 10 ? Mul(2, rc->bitsPerFrame) : rc->bitsPerFrame;
        }
        break;
    default:
        target = Mul(2, rc->bitsPerFrame);
        break;
    }
    if (rc->numP == 0 && rc->numB == 0) {
        target = rc->bitsPerFrame;
    }
    // Leaves an eighth of the current fullness unspent: 3000000 limits the first frame to 2625000
    // bits.
    target = std::min<uint64_t>(target, static_cast<uint64_t>(rc->buffer.fullness) * 7 / 8);
    rc->rcFrameLevel.targetBits = static_cast<uint32_t>(target);
    // 21. Frame bits.
    FrameBitsStart(rc->frameBits, rc->bitsPerFrame);
    rc->rcFrameLevel.scaledHeaderBits = rc->frameBits[QUARN_RC_I].scaledHeaderBits;
    rc->rcFrameLevel.scaledTextureBits = rc->frameBits[QUARN_RC_I].scaledTextureBits;
    rc->rcFrameLevel.scaledTotalBits = rc->frameBits[QUARN_RC_I].scaledTotalBits;
    rc->rcFrameLevel.oneFrameBits = rc->bitsPerFrame;
    if (QuarnRCLayered(rc)) {
        for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
            std::memcpy(layerBlock->frameBits[l], rc->frameBits, sizeof(rc->frameBits));
        }
    }
    // 22. Adaptive B.
    rc->adapB.enable = p->rcAdaptiveGop;
    QuarnRCAdapRestart(rc);
    // 23. Complexity.
    const uint64_t x0 = Mul(rc->bitsPerFrame, rc->initQpI);
    const uint64_t xI = (QuarnRCIsCbr(rc) ? 2 : 3) * x0;
    ComplexityStart(&rc->complexity, x0, xI, xI);
    if (QuarnRCLayered(rc)) {
        for (uint32_t l = 0; l < rc->nLayers; ++l) {
            const uint64_t lx0 = Mul(layerBlock->layerBitsPerFrame[l], layerBlock->layerQp[l]);
            if (l == 0) {
                const uint64_t lxI = (QuarnRCIsCbr(rc) ? 2 : 3) * lx0;
                ComplexityStart(&layerBlock->complexity[0], lx0, lxI, lxI);
            } else {
                ComplexityStart(&layerBlock->complexity[l], lx0, 0, rc->layerMode == 2 ? lx0 * 13 / 16 : lx0);
            }
        }
    }
    // 24. QP records.
    const uint8_t typeQp[3] = {rc->initQpI, rc->initQpP, rc->initQpB};
    // Follows the clamping of the initial QPs and the setting of the step limits, both of which
    // shape the QP window.
    for (uint32_t t = 0; t < 3; ++t) {
        QpRecordStart(rc, &rec[t], typeQp[t]);
    }
    // Done before the records are copied, so that the layers inherit the thresholds.
    if (QuarnRCIsVp8(rc)) {
        QuarnRCThresholdRows(&rec[QUARN_RC_I], rec[QUARN_RC_I].qpLow, rec[QUARN_RC_I].qpHigh);
    }
    if (QuarnRCLayered(rc)) {
        for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
            RCLayerQpRecords& lq = layerBlock->qp[l];
            std::memcpy(lq.records, rec, sizeof(rc->qpRecord));
            // Must point into the layer's own copy, not the session's records. Layer 0 begins with
            // I, the others with P in mode 1 or B.
            lq.current =
                l == 0 ? &lq.records[QUARN_RC_I] : &lq.records[rc->layerMode == 1 ? QUARN_RC_P : QUARN_RC_B];
        }
    }
    rc->rcFrameLevel.frameQP = rc->rcFrameLevel.prevFrameQP = rc->initQpI;
    // 25. Macroblock-level state.
    RCMacroblock& mb = rc->mbrc;
    mb.minMBQP = rec[QUARN_RC_I].qpLow;
    mb.maxMBQP = rec[QUARN_RC_I].qpHigh;
    mb.stepUp = rc->maxQpStepUp;
    mb.stepDown = rc->maxQpStepDown;
    mb.mbRcPct = rc->mbRcPct;
    // With constant QP the limits follow the picture size: 120 by 68 macroblocks give 116 and 64.
    // The height is made signed before subtracting, so a very small picture gives a negative limit
    // and not a huge one.
    if (rc->constantQp != 0) {
        mb.rowThreshold = static_cast<uint16_t>(rc->widthMbs - 4);
        mb.runLimit = 2;
        mb.rowLimit = static_cast<int32_t>(rc->heightMbs) - 4;
    } else {
        mb.rowThreshold = static_cast<uint16_t>((p->rc.rowThresholdField >> 1) & 0xFFFF);
        mb.runLimit = 3;
        // HEVC uses half the limit of the other codecs: a field value of 90 gives 30 for HEVC and
        // 60 otherwise.
        mb.rowLimit = static_cast<int32_t>(2 * p->rc.rowLimitField / (QuarnRCIsHevc(rc) ? 6 : 3));
    }
    mb.rowCount = 1;
}
