// The frame QP: the record of the frame type (or layer), the coefficient model that maps a bit target to
// a QP, the stability and type rules, the windows kept for the next frame of a type, the fixed-QP frame,
// the segment QPs and the two per-frame hardware tables (HEVC QP table, VP8 quantiser table).
#include <algorithm>
#include <cstring>

#include "quarn_cache.h"
#include "quarn_venc_rc_steps.h"
#include "quarn_venc_rc_tables.h"

namespace {

// Chooses the QP of the next frame and derives from it the windows, segment QPs and tables that go
// with it. QuarnRCSelectQpRecord must run first, because it sets curQpRecord, which QuarnRCFrameQP
// and the VP8 table packer read. QuarnRCFrameQP then takes an initial QP for an untried record or
// asks QuarnRCModelQp, which turns the bit target into a coefficient target and looks that up in
// the record's cumulative table. The chosen QP is stored in rcFrameLevel and sets the record's
// window, which bounds the next search for that type and the segment QPs of the current frame.
constexpr const char* kSource = QUARN_VENC_RC_SOURCE;

// If the bounds cross, low wins: limits of 30 and 28 give 30. Windows built from several limits
// can cross, and std::clamp would be undefined for them.
int32_t Clamp(int32_t v, int32_t low, int32_t high) {
    return std::max(low, std::min(v, high));
}

uint8_t ClampByte(int32_t v, int32_t low, int32_t high) {
    return static_cast<uint8_t>(Clamp(v, low, high));
}

// The QP in [low, high] whose coefficient count is nearest the target: a walk upwards that stops at the
// first count below the target (the first QP on ties).
int32_t NearestQp(const RhoQPData* r, uint64_t target, int32_t low, int32_t high) {
    int32_t best = low;
    uint64_t bestDistance = UINT64_MAX;
    for (int32_t q = std::max(low, 0); q <= high && q < static_cast<int32_t>(QUARN_RC_TABLE_QPS); ++q) {
        const uint64_t count = r->table[q];
        const uint64_t distance = count > target ? count - target : target - count;
        if (distance < bestDistance) {
            best = q;
            bestDistance = distance;
        }
        if (count < target) {
            break;
        }
    }
    return best;
}

// Texture bits per coefficient (1/256) of the last two frames; 0 when they give none.
uint32_t CoefficientSlope(const RhoQPData* r, const RCFrameBits* f) {
    const uint64_t c0 = r->nnzHistory[0];
    const uint64_t c1 = r->nnzHistory[1];
    const uint64_t divisor = (c0 * c0 + c1 * c1) / 256;
    const uint64_t numerator = c0 * f->modelTexture + c1 * f->modelTexturePrev;
    if (divisor == 0 || numerator == 0) {
        return 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(numerator / divisor, 0xFFFFFFFFu));
}

// The 512-entry HEVC table of a frame class packed four 6-bit entries to a word.
constexpr std::array<uint32_t, QUARN_RC_HEVC_TABLE_WORDS> PackHevc(const uint16_t* thresholds, size_t count) {
    std::array<uint32_t, QUARN_RC_HEVC_TABLE_WORDS> words{};
    size_t passed = 0;
    for (uint32_t i = 0; i < kQuarnRCHevcEntries; ++i) {
        while (passed < count && thresholds[passed] <= i) {
            ++passed;
        }
        words[i / 4] |= static_cast<uint32_t>(passed & 0x3F) << (6 * (i % 4));
    }
    return words;
}
constexpr auto kHevcPackedI = PackHevc(kQuarnRCHevcThresholdsI.data(), kQuarnRCHevcThresholdsI.size());
constexpr auto kHevcPackedOther =
    PackHevc(kQuarnRCHevcThresholdsOther.data(), kQuarnRCHevcThresholdsOther.size());

// The previous layer's QP window used by hierarchical-P layers.
void LayeredPWindow(RCCtrl* rc, int32_t* low, int32_t* high) {
    RCLayerBlock* lb = rc->layerBlock;
    const uint32_t layer = rc->rcFrameLevel.layerId;
    const RhoQPData* w = nullptr;
    // The base layer has no layer below it, so it follows its own record of the type coded just
    // before: P after a P frame, otherwise I.
    if (layer == 0) {
        w = &lb->qp[0].records[rc->rcFrameLevel.prevFrameType == QUARN_RC_P ? QUARN_RC_P : QUARN_RC_I];
    } else {
        w = &lb->qp[layer - 1].records[QUARN_RC_P];
    }
    *low = w->qpLow;
    *high = w->qpHigh;
}

// Starts from the record's own window, which QuarnRCFrameQP set around the last QP of that type,
// and replaces it where another frame is the better guide. The result may be crossed, which Clamp
// resolves in favour of the low end.
void SearchRange(RCCtrl* rc, const RhoQPData* r, int32_t* low, int32_t* high) {
    const RCFrameLevel& fl = rc->rcFrameLevel;
    const uint8_t type = fl.frameType;
    *low = r->qpLow;
    *high = r->qpHigh;
    if (!QuarnRCLayered(rc)) {
        if (type == QUARN_RC_I && rc->numP + rc->numB != 0) {
            const RhoQPData* p = &rc->qpRecord[QUARN_RC_P];
            *low = std::max<int32_t>(r->minQP, p->lastQP - 4);
            *high = std::min<int32_t>(r->maxQP, p->lastQP + rc->maxQpStepUp);
        }
        if (rc->adapB.enable != 0) {
            QuarnRCAdapNarrowWindow(rc, low, high);
        }
        return;
    }
    if (rc->layerMode == 2) {
        if (type == QUARN_RC_I) {
            const int32_t l0 = rc->layerBlock->qp[0].records[QUARN_RC_P].lastQP;
            *low = std::max<int32_t>(r->minQP, l0 - rc->maxQpStepDown);
            *high = std::min<int32_t>(r->maxQP, l0 + rc->maxQpStepUp);
        }
        return;
    }
    if (rc->layerRateVariant == 0) {
        LayeredPWindow(rc, low, high);
    }
}

// The stability rule: a QP that keeps its frames within about 10 % of their targets is held; three
// frames in a row more than 15 % off move it by one.
void StabilityRule(RCCtrl* rc, RhoQPData* r, RCFrameBits* f, int32_t* q, int32_t q0, int32_t mismatch) {
    // The table predicted more coefficients than the frame had, and the two QP estimates disagree
    // by more than 2. The QP then moves towards q0 by 2, or by 1 the other way, and the function
    // leaves without shifting the error history.
    if (mismatch < 0 && std::abs(*q - q0) > 2) {
        *q = r->lastQP + 2 < q0 ? *q + 2 : *q - 1;
        f->holdCount = 0;
        return;
    }
    const uint32_t target = rc->rcFrameLevel.targetBits;
    const uint64_t difference =
        target > f->targetAtCoding ? target - f->targetAtCoding : f->targetAtCoding - target;
    // Errors measured against a different target say little about this one, so the rule needs the
    // new target to differ by less than 20 percent from the one the last frame was coded for. A
    // zero target is tested first because it divides.
    const bool steadyTarget = target != 0 && difference * 100 / target <= 19;
    const int32_t e = f->bitErrorPct;
    if (*q == r->lastQP && rc->rcFrameLevel.prevFrameType != QUARN_RC_I && steadyTarget) {
        if (e > -10 && e < 11) {
            f->holdCount = 0;
        } else if (e >= 11) {
            ++f->holdCount;
            // Positive errors are frames below target, so the QP goes down. Errors of 18, 20 and
            // 17 reach the third count and turn a last QP of 30 into 29. An error from 11 to 15 is
            // counted but cannot trigger the move.
            if (f->holdCount >= 3 && e > 15 && f->bitErrorPrev1 > 15 && f->bitErrorPrev2 > 15) {
                *q = r->lastQP - 1;
                f->holdCount = 0;
            }
        } else {
            ++f->holdCount;
            if (f->holdCount >= 3 && e < -15 && f->bitErrorPrev1 < -15 && f->bitErrorPrev2 < -15) {
                *q = r->lastQP + 1;
                f->holdCount = 0;
            }
        }
    } else {
        f->holdCount = 0;
    }
    // An error that changes sign means the QP already straddles the target, so the run of
    // one-sided misses starts again.
    if ((e < 0 && f->bitErrorPrev1 > 0) || (e > 0 && f->bitErrorPrev1 < 0)) {
        f->holdCount = 0;
    }
    // The history is shifted after the tests above, which need the two errors before this one.
    f->bitErrorPrev2 = f->bitErrorPrev1;
    f->bitErrorPrev1 = static_cast<int16_t>(e);
}

} // namespace

// Returns 1 while the record has had no feedback, so the caller knows that this is the first frame
// of its kind.
uint32_t QuarnRCSelectQpRecord(RCCtrl* rc) {
    const uint8_t type = rc->rcFrameLevel.frameType;
    if (!QuarnRCLayered(rc)) {
        rc->curQpRecord = &rc->qpRecord[QuarnRCFrameType(type)];
        return rc->curQpRecord->initialised == 0 ? 1 : 0;
    }
    const uint32_t layer = rc->rcFrameLevel.layerId;
    RCLayerQpRecords& lq = rc->layerBlock->qp[layer];
    if (QuarnRCIsHevc(rc)) {
        // Above the base layer, or for other types, HEVC keeps the record already in lq.current,
        // so that pointer must have been set before the first such frame.
        if (layer == 0 && type <= QUARN_RC_B) {
            lq.current = &lq.records[type];
        }
    } else {
        assert_loop(type == QUARN_RC_I || type == QUARN_RC_P ? 1 : 0, __LINE__, kSource, nullptr);
        lq.current = &lq.records[type];
    }
    rc->curQpRecord = lq.current;
    return lq.current->initialised == 0 ? 1 : 0;
}

// An estimate from bits alone, without the coefficient table. QuarnRCModelQp uses it as a
// cross-check and falls back to it when the target does not even cover the headers.
uint32_t QuarnRCComplexityQp(RCCtrl* rc, const RCFrameBits* f, uint32_t lastQp) {
    const uint64_t target = rc->rcFrameLevel.targetBits;
    if (QuarnRCIsVp8(rc)) {
        const uint64_t x = QuarnRCComplexityOf(rc, rc->rcFrameLevel.layerId)->xCur;
        // VP8 divides the stored complexity, bits times QP, by the target: 3000000 with a target
        // of 60000 gives 3030000 / 60001 = 50. The added one allows a zero target, and 127 is the
        // largest VP8 index.
        return static_cast<uint32_t>(std::min<uint64_t>((x + target / 2) / (target + 1), 127));
    }
    const uint32_t offset = QuarnRCIsHevc(rc) && rc->bitDepth10 != 0 ? 12 : 0;
    if (target == 0) {
        return 51 + offset; // no bits to give: the coarsest step
    }
    // Assumes that bits fall in proportion to the quantiser step. A last frame of twice the target
    // doubles the step, which in H.264 and HEVC is 6 QPs coarser.
    const uint64_t step = (QuarnRCQpToQstep(lastQp) * f->totalBits + target / 2) / target;
    return QuarnRCQstepToQp(step, offset);
}

// Answers what QP would meet a target without changing any record. A result of -1 means the
// history is too thin or the target does not exceed the headers, so the caller must test for it
// before using the value as a QP.
int32_t QuarnRCLookupQpForBits(RCCtrl*, const RhoQPData* r, const RCFrameBits* f, uint32_t target,
                               uint32_t lowQp, uint32_t highQp) {
    if (r->nnzHistory[0] == 0 || f->modelTexture <= 20) {
        return -1;
    }
    const uint32_t slope = CoefficientSlope(r, f);
    if (target <= f->headerBits || r->nnzHistory[0] <= 3 || slope == 0) {
        return -1;
    }
    // Subtracting is safe after the test above. A target of 50000 with 10000 header bits and a
    // slope of 1024 leaves 40000 * 256 / 1024 = 10000 coefficients.
    const uint64_t coefficients = static_cast<uint64_t>(target - f->headerBits) * 256 / slope;
    return NearestQp(r, coefficients, static_cast<int32_t>(lowQp), static_cast<int32_t>(highQp));
}

// The steps run from weak to strong: the model proposes a QP, the stability rule may nudge it, the
// frame type may replace it, the range clamps it, and the CBR drop and the overspent window act
// last and can override the clamp's result. Moving a step changes which rule wins.
uint32_t QuarnRCModelQp(RCCtrl* rc, RhoQPData* r, RCFrameBits* f) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    RCAdaptiveB& ab = rc->adapB;
    const uint8_t type = fl.frameType;
    int32_t low = 0;
    int32_t high = 0;
    SearchRange(rc, r, &low, &high);
    int32_t q = fl.frameQP;
    if (rc->skipFlag != 0) {
        q = fl.frameQP + rc->maxQpStepUp;
    } else {
        // 3. Without header bits for the type nothing is known yet.
        if (f->headerBits == 0) {
            return fl.frameQP;
        }
        // 4.
        const int32_t q0 = static_cast<int32_t>(QuarnRCComplexityQp(rc, f, r->lastQP));
        if (r->nnzHistory[0] != 0 && f->modelTexture > 20) {
            const uint32_t slope = CoefficientSlope(r, f);
            // With no usable slope the previous bitsPerNNZ stays, so a nearly empty frame does not
            // wipe out the model.
            if (slope != 0) {
                r->bitsPerNNZ = slope;
            }
        }
        // Zero stands for no usable coefficient target. The corrections below keep the value
        // positive once it is set, so step 7 can still tell the two cases apart.
        r->targetNNZ = fl.targetBits > f->headerBits && r->bitsPerNNZ != 0
                           ? static_cast<uint32_t>(static_cast<uint64_t>(fl.targetBits - f->headerBits) *
                                                   256 / r->bitsPerNNZ)
                           : 0;
        // 5. Segment correction.
        int32_t mismatch = 0;
        int32_t reference = r->lastQP;
        bool corrected = false;
        if (rc->segmentMode != 0 && rc->mbrc.mbRcRequested == 0 && r->targetNNZ != 0) {
            reference = r->avgQpNNZ;
            // A reference at the edge of the record's range is moved inward by one step, so that
            // the shifted search below still has QPs on both sides of it.
            if (reference >= r->maxQP) {
                reference = r->maxQP - rc->maxQpStepUp;
            } else if (reference <= r->minQP) {
                reference = r->minQP + rc->maxQpStepDown;
            }
            reference = Clamp(reference, r->minQP, r->maxQP);
            if (ab.enable != 0 && ab.bumpQpValid == 1 && type == QUARN_RC_P && ab.gopDetected != 0 &&
                ab.bumpAnchor != 0) {
                // The bumped frame's results were kept out of the P record, so its own QP and
                // count give the mismatch here. Clearing the flag uses them once. The limit of 127
                // keeps the index inside the table.
                mismatch = ab.bumpQpLast - static_cast<int32_t>(r->table[std::min<uint32_t>(ab.bumpQp, 127)]);
                ab.bumpQpValid = 0;
            } else {
                mismatch = static_cast<int32_t>(r->nnzHistory[0]) - static_cast<int32_t>(r->table[reference]);
            }
            // The mismatch is how many coefficients the last frame had beyond what the table says.
            // With 9000 against 8500 a target of 10000 becomes 9500, which makes up for the
            // table's undercount. A correction that would leave nothing is dropped.
            if (static_cast<int64_t>(r->targetNNZ) - mismatch > 0) {
                r->targetNNZ = static_cast<uint32_t>(static_cast<int64_t>(r->targetNNZ) - mismatch);
            }
            corrected = true;
        }
        // 6. Bit-model correction.
        const bool modelCorrection = (QuarnRCIsHevc(rc) && (rc->qpAdjustA != 0 || rc->qpAdjustB != 0)) ||
                                     (QuarnRCIsH264(rc) && rc->qpAdjustB != 0);
        if (modelCorrection && rc->segmentMode == 0 && rc->mbrc.mbRcRequested == 0 && rc->frameNumber > 3) {
            // The same idea without segments: the table is checked at the last frame QP, since
            // there is no separate measured average to use.
            const int64_t error = static_cast<int64_t>(r->nnzHistory[0]) - r->table[r->lastQP];
            if (static_cast<int64_t>(r->targetNNZ) - error > 0) {
                r->targetNNZ = static_cast<uint32_t>(static_cast<int64_t>(r->targetNNZ) - error);
            }
        }
        // 7.
        if (fl.targetBits > f->headerBits) {
            if (r->nnzHistory[0] < 4 || r->targetNNZ == 0) {
                if (ab.enable != 0) {
                    q = ab.gopDetected != 0 && ab.bumpAnchor != 0 && ab.bumpQp < 51
                            ? static_cast<int32_t>(ab.bumpQp)
                            : r->lastQP;
                } else {
                    // With next to no coefficients the table cannot guide the search, so the QP
                    // drops by half a down step from the last one, to spend some of the unused
                    // bits.
                    q = std::max<int32_t>(r->lastQP - rc->maxQpStepDown / 2, low);
                }
            } else if (corrected && !QuarnRCIsVp8(rc)) {
                // The target was corrected at the measured average QP, so the search runs around
                // that and the result is moved back to frame QP terms. With lastQP 30, reference
                // 33 and a window of 26 to 34, QPs 29 to 37 are searched, and a hit at 35 becomes
                // 32.
                const int32_t shift = reference - r->lastQP;
                q = NearestQp(r, r->targetNNZ, low + shift, high + shift) - shift;
                q = Clamp(q, r->minQP, r->maxQP);
            } else {
                q = NearestQp(r, r->targetNNZ, low, high);
            }
            // 8.
            if (rc->segmentMode != 0 && rc->windowBits > 0 && rc->layerRateVariant == 0) {
                StabilityRule(rc, r, f, &q, q0, mismatch);
            }
        } else {
            q = q0;
        }
    }
    // 9. Type rules.
    if (type == QUARN_RC_B) {
        // A B frame ignores the model's proposal and sits 2 above the frame before it. The range
        // still applies, and after a sub-GOP switch it is rebuilt around that same frame.
        q = fl.prevFrameQP + 2;
        if (rc->subGopSwitched != 0) {
            low = std::max<int32_t>(fl.prevFrameQP, r->minQP);
            high = std::min<int32_t>(fl.prevFrameQP + 2, r->maxQP);
        }
    } else if (type == QUARN_RC_I) {
        if (rc->bFramesCfg != 0) {
            q = fl.prevFrameQP != 0 ? fl.prevFrameQP - 1 : 0;
        }
    } else {
        if (QuarnRCLayered(rc) && fl.layerId == 1 && rc->nLayers == 2 && rc->layerRateVariant == 0) {
            q = fl.prevFrameQP + 2;
        }
        if (rc->subGopHalf != 0) {
            q = std::min<int32_t>(q, fl.prevFrameQP + 2);
        }
    }
    // 10.
    q = Clamp(q, low, high);
    // 11. CBR: the first P after a much coarser I frame closes two thirds of the gap at once.
    if (QuarnRCIsCbr(rc) && rc->splitStage == 0) {
        if (type == QUARN_RC_P && fl.prevFrameType == QUARN_RC_I && fl.prevFrameQP > q + 4) {
            q += (fl.prevFrameQP - q) * 2 / 3;
            rc->qpDropFlag = 1;
        } else {
            if (rc->qpDropFlag != 0 && type == QUARN_RC_P && rc->pipeDepthA != 0) {
                q = fl.prevFrameQP - 1;
            }
            rc->qpDropFlag = 0;
        }
    }
    // 12.
    if (rc->windowBits < 0) {
        // Comes last so that an overspent window outranks every rule above.
        q = high;
    }
    return static_cast<uint32_t>(std::max(q, 0));
}

// Picks the QP from one of three sources, then publishes it in rcFrameLevel and as the record's
// new window. The window must be written after the model has run, because the model searches the
// old one.
void QuarnRCFrameQP(RCCtrl* rc, uint32_t firstOfType) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    const uint32_t type = QuarnRCFrameType(fl.frameType);
    const uint32_t layer = fl.layerId;
    RhoQPData* r = rc->curQpRecord;
    RCFrameBits* f = &QuarnRCFrameBitsOf(rc, layer)[type];
    if (type == QUARN_RC_I) {
        rc->frameBits[QUARN_RC_P].holdCount = 0;
        rc->frameBits[QUARN_RC_B].holdCount = 0;
    }
    int32_t q = 0;
    if (r->initialised != 0) {
        q = static_cast<int32_t>(QuarnRCModelQp(rc, r, f));
    } else if (QuarnRCLayered(rc)) {
        const uint8_t* bytes = rc->layerBlock->layerQp;
        q = type == QUARN_RC_I ? bytes[layer] : bytes[std::min<uint32_t>(layer + 1, QUARN_RC_LAYERS + 1)];
    } else {
        const uint8_t initial[3] = {rc->initQpI, rc->initQpP, rc->initQpB};
        q = initial[type];
    }
    // 2.
    r->qpHigh = ClampByte(q + rc->maxQpStepUp, 0, r->maxQP);
    r->qpLow = static_cast<uint8_t>(std::max<int32_t>(r->minQP, q - rc->maxQpStepDown));
    if (QuarnRCLayered(rc) && rc->layerRateVariant == 0) {
        RCLayerBlock* lb = rc->layerBlock;
        // 3. HEVC B layers: the next layer's B window starts at this QP.
        if (QuarnRCIsHevc(rc) && rc->layerMode == 2 && layer + 2 <= rc->nLayers) {
            RhoQPData* next = &lb->qp[layer + 1].records[QUARN_RC_B];
            next->qpHigh = ClampByte(q + rc->maxQpStepUp, 0, next->maxQP);
            next->qpLow = static_cast<uint8_t>(std::max<int32_t>(q, next->minQP));
        }
        // 4. The layers' QP bytes follow.
        if (firstOfType == 0) {
            if (type == QUARN_RC_P) {
                // Higher layers are seeded one QP coarser per layer. From layer 0 at 30 with three
                // layers, entries 2 and 3 become 31 and 32, while the line after this block puts
                // 30 in entry 1.
                for (uint32_t b = layer + 2; b <= rc->nLayers; ++b) {
                    lb->layerQp[b] = ClampByte(q + static_cast<int32_t>(b - layer - 1), 0, 255);
                }
                // Lower layers are seeded finer. From layer 2 at 30, entry 2 becomes 29 and entry
                // 1 becomes 28, while entry 3 takes the 30.
                for (uint32_t b = layer; b >= 1; --b) {
                    lb->layerQp[b] = ClampByte(q - static_cast<int32_t>(layer - b) - 1, 0, 255);
                }
            }
            lb->layerQp[layer + 1] = static_cast<uint8_t>(q);
        }
    }
    fl.frameQP = static_cast<uint8_t>(q);
}

// Moves the current point to the previous slot, so it has to run before the next feedback of this
// type overwrites the current one.
void QuarnRCSaveModelPoint(RCCtrl* rc, uint32_t frameType, uint32_t layer) {
    RCComplexity* c = QuarnRCComplexityOf(rc, layer);
    const uint32_t cur = 2 * QuarnRCFrameType(static_cast<uint8_t>(frameType));
    c->psnr[cur + 1] = c->psnr[cur];
    c->qp[cur + 1] = c->qp[cur];
    c->sse[cur + 1] = c->sse[cur];
    c->totalBits[cur + 1] = c->totalBits[cur];
    if (frameType == QUARN_RC_I) {
        return;
    }
    RCMotionPoint& m = frameType == QUARN_RC_P ? c->motionP : c->motionB;
    // Motion is smoothed and not copied: a current sum of 40 and a previous one of 20 leave 30.
    // The counts below are added in 64 bits, because two 32-bit values could overflow.
    m.horPrev = static_cast<uint16_t>((m.horCur + m.horPrev) / 2);
    m.verPrev = static_cast<uint16_t>((m.verCur + m.verPrev) / 2);
    m.skipPrev = static_cast<uint32_t>((static_cast<uint64_t>(m.skipCur) + m.skipPrev) / 2);
    m.interPrev = static_cast<uint32_t>((static_cast<uint64_t>(m.interCur) + m.interPrev) / 2);
}

namespace {

// Builds the same kind of window as QuarnRCFrameQP but keeps it in the Copy2 fields, so the
// record's live window stays as it is. The centre is the QP of the current frame, whatever its
// type.
void KeepWindow(RCCtrl* rc, RhoQPData* r, bool vp8Rows) {
    const int32_t q = rc->rcFrameLevel.frameQP;
    r->qpHighCopy2 = ClampByte(q + rc->maxQpStepUp, 0, r->maxQP);
    r->qpLowCopy2 = static_cast<uint8_t>(std::max<int32_t>(r->minQP, q - rc->maxQpStepDown));
    if (vp8Rows) {
        QuarnRCThresholdRows(r, r->qpLowCopy2, r->qpHighCopy2);
    }
}

} // namespace

void QuarnRCPQpBounds(RCCtrl* rc) {
    KeepWindow(rc, &QuarnRCRecords(rc, rc->rcFrameLevel.layerId)[QUARN_RC_P], QuarnRCIsVp8(rc));
}

void QuarnRCBQpBounds(RCCtrl* rc) {
    KeepWindow(rc, &QuarnRCRecords(rc, rc->rcFrameLevel.layerId)[QUARN_RC_B], false);
}

void QuarnRCConstantQpFrame(RCCtrl* rc, VencRcDecision* d, uint32_t firstFrame) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    d->forcedQp = 1;
    int32_t q = rc->constantQpValue != 0 ? rc->constantQpValue : rc->hostInitQpI;
    if (fl.frameType != QUARN_RC_I) {
        q += 2;
    }
    fl.frameQP = ClampByte(q, rc->minQP, rc->maxQP);
    if (firstFrame == 0) {
        const uint32_t fps = rc->fpsQ2 / 4;
        fl.targetBits = fl.frameType == QUARN_RC_I ? 4 * (rc->bitrate / fps) : rc->bitrate / (2 * fps);
        d->targetBits = fl.targetBits;
    }
    d->frameQp = fl.frameQP;
}

void QuarnRCSegmentQps(RCCtrl* rc, VencRcDecision* d, const VencSharedParam* p) {
    const int32_t q = d->frameQp;
    const int32_t step = rc->vp8SegmentQpStep;
    const uint8_t type = rc->rcFrameLevel.frameType;
    const RhoQPData* r =
        &QuarnRCRecords(rc, rc->rcFrameLevel.layerId)[type <= QUARN_RC_B ? type : QUARN_RC_I];
    const VencTuning* t = p->tuning;
    // The record's window was set around this frame's QP by QuarnRCFrameQP, so the tuning deltas
    // can only tighten it.
    int32_t low = std::max<int32_t>(r->qpLow, q - t->qpMinDelta);
    int32_t high = std::min<int32_t>(r->qpHigh, q + t->qpMaxDelta);
    if (p->rawConfigUsed == 0) {
        const uint8_t mins[3] = {p->minQpI, p->minQpP, p->minQpB};
        const uint8_t maxs[3] = {p->maxQpI, p->maxQpP, p->maxQpB};
        const uint32_t index = type <= QUARN_RC_B ? type : QUARN_RC_I;
        low = std::max<int32_t>(low, mins[index]);
        high = std::min<int32_t>(high, maxs[index]);
    }
    if (QuarnRCIsH264(rc) && (p->minQpP == 18 || p->minQpP == 20) && low == p->minQpP && type != QUARN_RC_I) {
        low = p->minQpP + 1;
    }
    // Segments differ from the frame QP only while the window has bits left and the frame is not
    // already at the top of its range.
    const bool spread = rc->windowBits > 0 && q != high;
    if (rc->segmentMode != 0) {
        const int32_t offsets[4] = {-4, -1, 2, 5};
        for (uint32_t i = 0; i < 4; ++i) {
            d->segQp[i] =
                spread ? ClampByte(q + offsets[i], low, std::max(low, high)) : static_cast<uint8_t>(q);
        }
        return;
    }
    if (QuarnRCIsVp8(rc)) {
        const int32_t values[4] = {q, q + step, q + 2 * step, q - step};
        for (uint32_t i = 0; i < 4; ++i) {
            d->segQp[i] = static_cast<uint8_t>(spread ? values[i] : q);
        }
    } else if (rc->codec == QUARN_VENC_CODEC_VP9) {
        // The order of multiples is the segment numbering: q 60 with a step of 5 gives 60, 65, 70,
        // 75, 80 and then 55, 50, 45.
        const int32_t multiples[8] = {0, 1, 2, 3, 4, -1, -2, -3};
        for (uint32_t i = 0; i < 8; ++i) {
            d->segQp[i] = static_cast<uint8_t>(q + multiples[i] * step);
        }
    }
}

// The tables are constants built at compile time, so a frame costs one copy. The destination must
// hold QUARN_RC_HEVC_TABLE_WORDS words, and cleaning the cache pushes them to memory for the
// hardware to read.
void QuarnRCHevcPackQpTable(RCCtrl* rc, uint32_t* table) {
    const auto& packed = rc->rcFrameLevel.frameType == QUARN_RC_I ? kHevcPackedI : kHevcPackedOther;
    std::memcpy(table, packed.data(), sizeof(packed));
    QuarnCache_CleanRange(table, sizeof(packed));
}

void QuarnRCVp8PackQuantTable(RCCtrl* rc, uint32_t* table) {
    const RhoQPData* r = rc->curQpRecord;
    // The mask keeps the selector within the four sets.
    const auto& set = kQuarnRCVp8Sets[r->vp8TableSel & 3];
    // Each row starts at the record's lower threshold when the window spans fewer than 160 positions,
    // else at the set's first byte; a position past the end of a row reads the row's last byte (its
    // largest index), never the next row.
    uint32_t row[QUARN_RC_VP8_ROWS];
    uint32_t start[QUARN_RC_VP8_ROWS];
    for (uint32_t k = 0; k < QUARN_RC_VP8_ROWS; ++k) {
        const bool packs = r->thrHigh[k] >= r->thrLow[k] && r->thrHigh[k] - r->thrLow[k] <= 159;
        row[k] = packs ? k : 0;
        start[k] = packs ? r->thrLow[k] : 0;
    }
    const auto byteAt = [&set, &row, &start](uint32_t k, uint32_t i) {
        return static_cast<int32_t>(set[row[k]][std::min<uint32_t>(start[k] + i, kQuarnRCVp8SetRow - 1)]);
    };
    // The words after the first 160 are filled by OR, so bits of an earlier frame have to be
    // cleared first.
    std::memset(table, 0, QUARN_RC_VP8_TABLE_WORDS * sizeof(uint32_t));
    for (uint32_t i = 0; i < 160; ++i) {
        const int32_t r0 = byteAt(0, i);
        // Rows 1, 2, 3 and 5 are stored as signed differences from row 0, which is what lets five
        // indexes share one word.
        const auto e = [&](uint32_t k) { return static_cast<int8_t>(byteAt(k, i) - r0); };
        const uint32_t e1 = static_cast<uint8_t>(e(1));
        const uint32_t e2 = static_cast<uint8_t>(e(2));
        const uint32_t e3 = static_cast<uint8_t>(e(3));
        const uint32_t e5 = static_cast<uint8_t>(e(5));
        // Row 0 takes 7 bits, then come fields of 6, 7, 6 and 6. The masks cut negative
        // differences to two's complement: with row 0 at 40 and row 1 at 38, the difference of -2
        // is stored as 62.
        table[i] = static_cast<uint32_t>(r0) | (e1 & 0x3F) << 7 | (e2 & 0x7F) << 13 | (e3 & 0x3F) << 20 |
                   (e5 & 0x3F) << 26;
        // Row 5 needs 7 bits but has 6 left, so its top bit goes to a bitmap behind the entries. A
        // difference of 70 stores 6 in the word and sets the spare bit; for entry 33 that is bit 1
        // of word 161.
        table[160 + i / 32] |= ((e5 >> 6) & 1u) << (i % 32);
    }
    QuarnCache_CleanRange(table, QUARN_RC_VP8_TABLE_WORDS * sizeof(uint32_t));
}
