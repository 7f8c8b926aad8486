// What rate control learns after a frame: the pre-processing feedback (always) and the stream-processing
// feedback (when stream processing is a stage of its own) give the frame's bits, coefficient counts per QP,
// distortion, average QP and motion statistics, which update the window, the buffer model, the complexity
// and the QP model records. The run-time configuration's three entry points record rate changes.
#include <algorithm>
#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_venc_rc_steps.h"

namespace {

// Turns the hardware's report on a coded frame into the state from which the next frame QPs are
// chosen. QuarnRCFrameDone takes the first report, queues a result entry in resultRing and
// refreshes the coefficient table of the QP record. Without a split stage it also books the bits;
// with one, QuarnRCFrameDoneSplit books them later and reads the queued entry back, so it must run
// after QuarnRCFrameDone and in the same frame order. Booking means charging the window and the
// buffer and then updating the complexity. The setters at the end change just an RCPendingChange
// and flag what differs.
constexpr const char* kSource = QUARN_VENC_RC_SOURCE;

// The count also fixes the layout of the statistics buffer: the two totals, the coefficient count
// and the row map follow the histogram directly, so a wrong count would shift every one of them.
uint32_t HistogramEntries(const RCCtrl* rc) {
    if (QuarnRCIsVp8(rc)) {
        return 64;
    }
    return QuarnRCIsHevc(rc) && rc->bitDepth10 != 0 ? 64 : 52;
}

// The rings use one slot more than both pipe depths together: with depths 2 and 1 the index runs
// 0, 1, 2, 3 and then 0 again. Writer and reader have to wrap alike, or they would stop meeting on
// the same entry.
uint32_t NextIndex(const RCCtrl* rc, uint32_t index) {
    ++index;
    return index >= static_cast<uint32_t>(rc->pipeDepthA) + rc->pipeDepthB + 1 ? 0 : index;
}

// The records a frame's feedback updates: the type's (or the layer's); a bumped anchor's results go to
// scratch copies so that they leave the model untouched. False when the frame is not taken into the model
// (a layered B frame outside HEVC).
struct FeedbackRecords {
    RhoQPData* record;
    RCFrameBits* bits;
    bool bumped;
};

// The layer indexes the layer block unchecked, so callers assert its range first. A bumped frame
// gets fresh scratch copies on each call, so in the split case the second feedback starts again
// from the real record and not from what the first one wrote to scratch.
bool ChooseRecords(RCCtrl* rc, uint8_t frameType, uint32_t layer, uint32_t frameNumber,
                   FeedbackRecords* out) {
    if (QuarnRCLayered(rc)) {
        if (frameType == QUARN_RC_B && !QuarnRCIsHevc(rc)) {
            return false;
        }
        const uint32_t type = QuarnRCFrameType(frameType);
        out->record = &rc->layerBlock->qp[layer].records[type];
        out->bits = &rc->layerBlock->frameBits[layer][type];
        out->bumped = false;
        return true;
    }
    const uint32_t type = QuarnRCFrameType(frameType);
    out->record = &rc->qpRecord[type];
    out->bits = &rc->frameBits[type];
    out->bumped = type == QUARN_RC_P && rc->adapB.enable != 0 &&
                  static_cast<int32_t>(frameNumber) == rc->adapB.lastBumpFrame;
    if (out->bumped) {
        rc->scratchRecord = *out->record;
        rc->scratchBits = *out->bits;
        out->record = &rc->scratchRecord;
        out->bits = &rc->scratchBits;
    }
    return true;
}

// A positive result means the frame came in under its target. Target 1000 and total 1200 with
// divisor 1000 give -20000 / 1001, which is -19. The added one keeps a zero divisor from dividing
// by zero.
int16_t ErrorPercent(int64_t target, int64_t total, int64_t divisor) {
    // Truncated toward zero; an error beyond the 16-bit range keeps its sign at the range's end.
    const int64_t e = (target - total) * 100 / (divisor + 1);
    return static_cast<int16_t>(std::clamp<int64_t>(e, INT16_MIN, INT16_MAX));
}

// Estimated over actual texture bits in 16.16 fixed point, rounded. An estimate of 1100 against
// 1000 real bits gives 72090100 / 1001 = 72018, about 1.099. The added one guards against zero
// texture and makes equal counts land slightly below 65536 (1000 against 1000 gives 65471).
uint32_t RatioQ16(uint32_t estimated, uint32_t texture) {
    return static_cast<uint32_t>((static_cast<uint64_t>(estimated) * 65536 + texture / 2) /
                                 (static_cast<uint64_t>(texture) + 1));
}

void KeepBits(RCCtrl* rc, RCFrameBits* f, uint32_t header, uint32_t texture, uint32_t frameNumber) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    f->headerBits = header;
    f->textureBits = texture;
    f->totalBits = header + texture;
    fl.lastHeaderBits = header;
    fl.lastTextureBits = texture;
    fl.lastTotalBits = header + texture;
    fl.feedbackSeen = 1;
    // The older value has to move down before the new one overwrites it, otherwise both history
    // slots would hold this frame.
    f->prevTexture = f->lastTexture;
    f->lastTexture = texture;
    f->apFrame = frameNumber;
}

void ScaledWords(RCCtrl* rc, RCFrameBits* f, uint32_t header, uint32_t texture, uint32_t total) {
    RCFrameLevel& fl = rc->rcFrameLevel;
    f->scaledHeaderBits = fl.scaledHeaderBits = header;
    f->scaledTextureBits = fl.scaledTextureBits = texture;
    f->scaledTotalBits = fl.scaledTotalBits = total;
}

// Dual-core layered coding with a raw configuration: an odd frame's bits wait in the B frame-bits record
// and are charged to the top layer with the next even frame.
void KeepOddFrame(RCCtrl* rc, const RCFrameBits* f, uint32_t header, uint32_t texture, uint32_t qp) {
    RCFrameBits& kept = rc->frameBits[QUARN_RC_B];
    kept.textureBits = texture;
    kept.headerBits = header;
    kept.totalBits = header + texture;
    // This holds the frame QP and not a measured average, because ChargeKeptFrame hands it back as
    // the qp argument of the complexity update.
    kept.avgQp = static_cast<float>(qp);
    if (rc->segmentMode != 0) {
        // The segment figures must wait with the bits, since in segment mode
        // QuarnRCUpdateComplexity works from the record it is given and the source record may be
        // overwritten by the next frame.
        std::memcpy(kept.segmentTotals, f->segmentTotals, sizeof(kept.segmentTotals));
        std::memcpy(kept.segmentBits, f->segmentBits, sizeof(kept.segmentBits));
        std::memcpy(kept.segmentStats, f->segmentStats, sizeof(kept.segmentStats));
        std::memcpy(kept.segmentQp, f->segmentQp, sizeof(kept.segmentQp));
    }
}

void ChargeKeptFrame(RCCtrl* rc) {
    const RCFrameBits& kept = rc->frameBits[QUARN_RC_B];
    const uint32_t top = rc->nLayers - 1;
    QuarnRCConsumeWindowBits(rc, kept.totalBits, top);
    QuarnRCDrainBuffer(rc, kept.totalBits);
    QuarnRCUpdateComplexity(rc, kept.totalBits, QUARN_RC_P, static_cast<uint32_t>(kept.avgQp), top, &kept);
}

// The amount a frame charges to the window and the buffer: in the first three frames of an MBR/VBR
// session an oversized frame charges one frame's worth.
uint32_t Charge(const RCCtrl* rc, uint32_t total, uint32_t frameNumber) {
    // With 40000 bits per frame, frame 1 at 90000 bits charges 40000, while frame 3 of the same
    // size charges 90000. This limits the charge alone: ChargeAndLearn still passes the full total
    // to the complexity.
    if (rc->rawConfigCopy == 0 && frameNumber < 3 && rc->rcType >= 2 && total > rc->bitsPerFrame &&
        !QuarnRCLayered(rc)) {
        return rc->bitsPerFrame;
    }
    return total;
}

void ChargeAndLearn(RCCtrl* rc, const FeedbackRecords& rec, uint8_t type, uint32_t total, uint32_t qp,
                    uint32_t layer, uint32_t frameNumber) {
    const uint32_t charged = Charge(rc, total, frameNumber);
    QuarnRCConsumeWindowBits(rc, charged, layer);
    QuarnRCDrainBuffer(rc, charged);
    // The bumped frame's bits were really spent, so window and buffer are charged before this
    // test. The complexity is left out because it is not part of the records that ChooseRecords
    // redirects to scratch, so an update here would reach the live model.
    if (rec.bumped) {
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "ADAP : Don't update frame complexity for the bumped-up p-anchor frame. \n");
        return;
    }
    QuarnRCUpdateComplexity(rc, total, type, qp, layer, rec.bits);
}

} // namespace

// The window may go negative. QuarnRCModelQp reads that as overspent and moves to the coarsest QP
// of its range, so the value must not be floored here the way the buffer fullness is.
void QuarnRCConsumeWindowBits(RCCtrl* rc, uint32_t bits, uint32_t layer) {
    rc->windowBits -= bits;
    if (QuarnRCLayered(rc)) {
        // A layer beyond the array is charged to the last entry instead of writing past the end.
        rc->layerBlock->layerWindowBits[std::min<uint32_t>(layer, QUARN_RC_LAYERS - 1)] -= bits;
    }
}

void QuarnRCDrainBuffer(RCCtrl* rc, uint32_t bits) {
    // Fullness stops at zero: 30000 bits in the buffer and a frame of 50000 leave 0, and the
    // missing 20000 are not carried over as debt.
    rc->buffer.fullness = std::max<int64_t>(0, rc->buffer.fullness - bits);
}

// Complexity is bits times QP, so a later target can be turned back into a QP by division. The QP
// factor is the frame QP, the measured average or a sum over the four segments, depending on the
// segment settings. The callers fill the record's bits, average QP and segment figures first,
// because this reads them from f.
void QuarnRCUpdateComplexity(RCCtrl* rc, uint32_t bits, uint32_t frameType, uint32_t qp, uint32_t layer,
                             const RCFrameBits* f) {
    uint64_t x = static_cast<uint64_t>(bits) * qp;
    const auto averageQpForm = [f, bits]() {
        // The average is taken in hundredths so that a fraction survives the integer product: 31.5
        // with 1000 bits gives 3150 * 1000 / 100 = 31500. The product is 64 bits wide, since bits
        // times 3150 would soon overflow 32.
        return static_cast<uint64_t>(static_cast<uint32_t>(f->avgQp * 100.0f)) * bits / 100;
    };
    if (rc->segmentMode == 0) {
        const float gap = f->avgQp - static_cast<float>(qp);
        // The measured average replaces the frame QP when block-level QPs have drifted more than 2
        // away from it and headers exceed a third of the texture bits. With headers of 4000 and
        // texture of 10000, 12000 > 10000 passes the header test.
        if (rc->segmentQpEnable != 0 && rc->mbQpMode == 2 && 3ull * f->headerBits > f->textureBits &&
            (gap > 2.0f || gap < -2.0f)) {
            x = averageQpForm();
        }
    } else if (rc->segmentComplexity != 0) {
        x = 0;
        for (uint32_t s = 0; s < 4; ++s) {
            x += static_cast<uint64_t>(f->segmentQp[s]) * f->segmentBits[s];
        }
    } else {
        x = averageQpForm();
    }
    RCComplexity* c = QuarnRCComplexityOf(rc, layer);
    const RCTypeComplexity type = QuarnRCTypeComplexity(c, frameType);
    *type.current = x;
    const uint8_t bit = static_cast<uint8_t>(1u << frameType);
    // A set bit means that the type's first frame is still awaited. That frame seeds the average
    // as well as the current value, so the average does not start from an empty figure; clearing
    // the bit makes this happen once until the bit is set again.
    if ((c->firstSeen & bit) != 0) {
        c->firstSeen = static_cast<uint8_t>(c->firstSeen & ~bit);
        *type.average = x;
    }
}

void QuarnRCFrameDistortionUpdate(RCCtrl* rc, uint32_t frameType, uint32_t sseHi, uint32_t sseLo, float psnr,
                                  uint32_t qp, uint32_t layer, uint32_t frameNumber, const RCFrameBits* f) {
    // The type is checked before use because it indexes the arrays below, which are laid out for
    // I, P and B.
    if (frameType > QUARN_RC_B) {
        if (QuarnRCLayered(rc)) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Invalid frame type in Hierarchical-P\n", __func__,
                             __LINE__);
        } else {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Frame complexity update: wrong frame type\n", __func__,
                             __LINE__);
        }
        assert_loop(0, __LINE__, kSource, nullptr);
        return;
    }
    RCComplexity* c = QuarnRCComplexityOf(rc, layer);
    const uint64_t sse = static_cast<uint64_t>(sseHi) << 32 | sseLo;
    const uint32_t cur = 2 * frameType;
    bool alsoPrevious = false;
    if (QuarnRCLayered(rc)) {
        alsoPrevious = rc->layerBlock->qp[layer].records[QUARN_RC_I].initialised == 0;
    } else {
        // Until there is history, the previous point is seeded with this frame. The second test
        // matches frame 0 as I, frame 1 as P and frame 2 as B. The record's flag must still be
        // clear for the first P frame, which is why QuarnRCFrameDone sets initialised after this
        // call.
        alsoPrevious = rc->qpRecord[QUARN_RC_P].initialised == 0 || frameNumber == frameType;
    }
    c->sse[cur] = sse;
    c->qp[cur] = static_cast<uint8_t>(qp);
    c->psnr[cur] = psnr;
    c->totalBits[cur] = f->totalBits;
    if (alsoPrevious) {
        c->sse[cur + 1] = sse;
        c->qp[cur + 1] = static_cast<uint8_t>(qp);
        c->psnr[cur + 1] = psnr;
        c->totalBits[cur + 1] = f->totalBits;
    }
    const auto motion = [f](RCMotionPoint& m, bool previous) {
        m.horCur = static_cast<uint16_t>(f->stats[QUARN_RC_STAT_HOR]);
        m.verCur = static_cast<uint16_t>(f->stats[QUARN_RC_STAT_VER]);
        m.skipCur = f->stats[QUARN_RC_STAT_SKIP];
        m.interCur = f->stats[QUARN_RC_STAT_INTER];
        if (previous) {
            m.horPrev = m.horCur;
            m.verPrev = m.verCur;
            m.skipPrev = m.skipCur;
            m.interPrev = m.interCur;
        }
    };
    if (frameType == QUARN_RC_P) {
        motion(c->motionP, alsoPrevious);
    } else if (frameType == QUARN_RC_B) {
        motion(c->motionB, false);
    } else {
        std::memset(&c->motionP, 0, sizeof(c->motionP));
        std::memset(&c->motionB, 0, sizeof(c->motionB));
    }
}

void QuarnRCFrameDone(RCCtrl* rc, const VencVppFeedback* fb) {
    // 1. The frame's result entry.
    assert_loop(rc->resultWrite < QUARN_RC_RING_ENTRIES ? 1 : 0, __LINE__, kSource, nullptr);
    RCResultEntry& e = rc->resultRing[rc->resultWrite];
    rc->resultWrite = NextIndex(rc, rc->resultWrite);
    const uint8_t type = fb->lead.frameType;
    // This is the QP the frame was coded with. The record's lastQP still belongs to the previous
    // frame of the type until the end of the function, and the search in step 9 depends on that.
    const uint32_t qp = fb->lead.qp;
    const uint32_t layer = fb->lead.temporal_id;
    const uint32_t frameNumber = fb->lead.frameNumber;
    std::memset(&e, 0, sizeof(e));
    e.frameNumber = frameNumber;
    e.qp = static_cast<uint8_t>(qp);
    e.layer = static_cast<uint8_t>(layer);
    const uint32_t maxQp = QuarnRCCodecMaxQp(rc);
    // 2.
    FeedbackRecords rec = {};
    assert_loop(!QuarnRCLayered(rc) || layer < QUARN_RC_LAYERS ? 1 : 0, __LINE__, kSource, nullptr);
    if (!ChooseRecords(rc, type, layer, frameNumber, &rec)) {
        return;
    }
    e.frameType = type;
    RhoQPData* r = rec.record;
    RCFrameBits* f = rec.bits;
    // 3.
    f->targetAtCoding = rc->rcFrameLevel.targetBits;
    f->frameNo = static_cast<uint16_t>(frameNumber);
    // 4. Average QP and statistics.
    uint32_t blocks = fb->blocks8x8 != 0 ? fb->blocks8x8 : 4 * rc->widthMbs * rc->heightMbs;
    blocks = std::max<uint32_t>(blocks, 1);
    const uint8_t average = static_cast<uint8_t>((static_cast<uint64_t>(fb->qpSum) + blocks / 2) / blocks);
    e.avgQp = f->avgQp = static_cast<float>(average);
    // The order of this array is a contract: the QUARN_RC_STAT_ indexes used by
    // QuarnRCFrameDistortionUpdate read the motion, skip and inter figures from these positions.
    const uint32_t stats[8] = {fb->mvp_hor_sum, fb->stats152[0],      fb->stats152[1], fb->stats152[2],
                               fb->mvp_ver_sum, fb->mvp_stat_int_cnt, fb->skipCount,   fb->words184[0]};
    std::memcpy(e.mbTypeStats, fb->mbTypeStats, sizeof(e.mbTypeStats));
    std::memcpy(f->mbTypeStats, fb->mbTypeStats, sizeof(f->mbTypeStats));
    std::memcpy(e.stats, stats, sizeof(stats));
    std::memcpy(f->stats, stats, sizeof(stats));
    // The segment figures go into the ring entry and the record alike. With a split stage the
    // second feedback takes totals, statistics and QPs from the ring but brings its own segment
    // bits.
    if (rc->segmentMode != 0) {
        for (uint32_t s = 0; s < 4; ++s) {
            e.segmentBits[s] = f->segmentBits[s] = fb->segmentBits[s];
            e.segmentStats[s] = f->segmentStats[s] = fb->segmentStats[s];
            e.segmentQp[s] = f->segmentQp[s] = fb->regionQp[s];
        }
        e.segmentTotals[0] = f->segmentTotals[0] = fb->words184[0];
        e.segmentTotals[1] = f->segmentTotals[1] = fb->words184[1];
    }
    // 5. Distortion: the PSNR in whole tens of dB.
    uint64_t sse = static_cast<uint64_t>(fb->distortionHi) << 32 | fb->distortionLo;
    if (QuarnRCIsVp8(rc)) {
        sse /= 2;
    }
    const uint64_t peak = rc->bitDepth10 != 0 ? 1020 : 255;
    const float psnr =
        sse == 0 ? 99.99f : static_cast<float>(10 * QuarnRCLog10Floor(peak * peak * QuarnRCPixels(rc) / sse));
    e.sse = sse;
    e.psnr = psnr;
    e.target = rc->rcFrameLevel.targetBits;
    uint32_t tail = 0;
    std::memcpy(&tail, fb->reserved248, sizeof(tail));
    e.tailWord = tail;
    e.configByte = rc->mbQpMode;
    // 6-8. The statistics buffer: coefficient histogram, two totals, the coefficient count, the row map.
    const uint32_t entries = HistogramEntries(rc);
    const uint32_t* buffer =
        fb->statsBufAddr != 0 ? hal_fw_ptr_as<const uint32_t>(fb->statsBufAddr) : nullptr;
    // Cleared even without a buffer, so that row sums of an earlier frame are not taken for this
    // one's.
    std::memset(rc->mbrc.rowSums, 0, sizeof(rc->mbrc.rowSums));
    uint32_t coefficients = 0;
    if (buffer != nullptr) {
        // The group count is capped to fit rowSums, but the stride rowsPerRun is not, because it
        // describes the buffer: 68 macroblock rows are stored as 72 entries per tile column,
        // however many of them are summed.
        const uint32_t groups = std::min<uint32_t>((rc->heightMbs + 7) / 8, QUARN_RC_ROW_SUMS / 8);
        const uint32_t rowsPerRun = (rc->heightMbs + 7) / 8 * 8;
        const auto* map = reinterpret_cast<const uint16_t*>(buffer + entries + 3);
        for (uint32_t run = 0; run < rc->tileColumns; ++run) {
            for (uint32_t g = 0; g < groups; ++g) {
                for (uint32_t k = 0; k < 8; ++k) {
                    // Tile columns repeat the same rows, so their entries add up per row. The mask
                    // keeps the low 9 bits of an entry, which hold the value being summed.
                    rc->mbrc.rowSums[8 * g + k] = static_cast<uint16_t>(
                        rc->mbrc.rowSums[8 * g + k] + (map[run * rowsPerRun + 8 * g + k] & 0x1FF));
                }
            }
        }
        if (QuarnRCIsVp8(rc)) {
            std::memset(r->table, 0, sizeof(r->table));
            // The 64 VP8 counters end at the record's qpHigh. With qpHigh 100 they go to QPs 37 to
            // 100; up to 63 they start at QP 0. The table is cleared first because the slots
            // outside that range would otherwise keep old sums and be added in again below.
            const uint32_t start = r->qpHigh > 63 ? r->qpHigh - 63u : 0u;
            for (uint32_t i = 0; i < 64; ++i) {
                r->table[start + i] = buffer[i];
            }
        } else {
            // This needs maxQp below the histogram's entry count; a larger one would read the
            // totals behind it as counts.
            for (uint32_t q = 0; q <= maxQp; ++q) {
                r->table[q] = buffer[q];
            }
        }
        // Turns counts per QP into counts at that QP or above: 30 at QP 50 and 10 at QP 51 become
        // 40 and 10. The table then never rises with QP, which the search below and NearestQp need
        // in order to stop early. The downward order matters, since each sum builds on the one
        // above it.
        for (int32_t q = static_cast<int32_t>(maxQp) - 1; q >= 0; --q) {
            r->table[q] += r->table[q + 1];
        }
        rc->hwTotals[0] = buffer[entries];
        rc->hwTotals[1] = buffer[entries + 1];
        coefficients = buffer[entries + 2];
    }
    // Newest first. Without a statistics buffer a zero is pushed, and the QP model then treats the
    // record as having no usable coefficient count.
    std::memmove(&r->nnzHistory[1], &r->nnzHistory[0], 3 * sizeof(uint32_t));
    r->nnzHistory[0] = coefficients;
    rc->rcFrameLevel.lastFrameNNZ = coefficients;
    // 9. The QP at which the table meets the frame's coefficient count.
    QuarnDiag_Printf(QUARN_DBG_MED, "maxQP:%d", static_cast<int>(maxQp));
    if (coefficients == 0) {
        r->avgQpNNZ = r->lastQP;
    } else {
        const auto distance = [r, coefficients](uint32_t q) {
            const int64_t d = static_cast<int64_t>(r->table[q]) - coefficients;
            return d < 0 ? -d : d;
        };
        const uint32_t startQp = std::min<uint32_t>(r->lastQP, maxQp);
        // Counts fall as QP rises, so a table value below the frame's count sends the walk to
        // lower QPs and the rest to higher ones. With 1000, 800, 650 and 500 at QPs 30 to 33, a
        // count of 700 and a start at 30, the distances are 300, 100, 50 and 200, so the walk ends
        // at 32.
        const int32_t direction = static_cast<int64_t>(r->table[startQp]) - coefficients < 0 ? -1 : 1;
        QuarnDiag_Printf(QUARN_DBG_MED,
                         "pCurRhoQPData->prevAvgQP:%d,pCurRhoQPData->table[i]:%d,direction:%d,maxQP:%d",
                         static_cast<int>(r->prevAvgQP), static_cast<int>(r->table[startQp]),
                         static_cast<int>(direction), static_cast<int>(maxQp));
        uint32_t best = startQp;
        int64_t bestDistance = distance(startQp);
        for (int32_t u = static_cast<int32_t>(startQp) + direction;
             u >= 0 && u <= static_cast<int32_t>(maxQp); u += direction) {
            const int64_t d = distance(static_cast<uint32_t>(u));
            if (d >= bestDistance) {
                break;
            }
            best = static_cast<uint32_t>(u);
            bestDistance = d;
        }
        r->avgQpNNZ = static_cast<uint8_t>(best);
    }
    QuarnDiag_Printf(QUARN_DBG_MED, "SG : avgQpNNZTable : %d,prevAvgQP :%d\n", static_cast<int>(r->avgQpNNZ),
                     static_cast<int>(r->prevAvgQP));
    // 10.
    f->sgFrame = frameNumber;
    const bool dualRaw = rc->rawConfigCopy != 0 && QuarnRCLayered(rc) && rc->dualCore != 0;
    if (rc->splitStage != 0) {
        // 11. The stream-side update follows with the stream processor's counts.
        e.headerBits = fb->headerBits;
        e.textureBits = fb->textureBits;
        f->estTexture = fb->textureBits;
    } else {
        // 12. Bits.
        const uint32_t header = fb->headerBits;
        const uint32_t texture = fb->textureBits;
        const uint32_t total = header + texture;
        // Must come before the complexity and distortion updates, which read the header, texture
        // and total bits from this record.
        KeepBits(rc, f, header, texture, frameNumber);
        if (rc->constantQp == 0 && rc->mbQpMode != 0) {
            ScaledWords(rc, f, fb->estHeaderBits, fb->estTextureBits, fb->estTextureBits);
            if (fb->estTextureBits != 0) {
                f->ratioQ16 = RatioQ16(fb->estTextureBits, texture);
            }
        } else {
            f->ratioQ16 = QUARN_RC_ONE_Q16;
        }
        // 13.
        f->bitErrorPct = ErrorPercent(f->targetAtCoding, total, f->targetAtCoding);
        // 14-15. Window, buffer, complexity.
        if (rc->rawConfigCopy != 0) {
            if (dualRaw && (frameNumber & 1) == 0 && frameNumber != 0) {
                ChargeKeptFrame(rc);
            }
            QuarnRCConsumeWindowBits(rc, total, layer);
            QuarnRCDrainBuffer(rc, total);
            if (dualRaw && (frameNumber & 1) != 0) {
                KeepOddFrame(rc, f, header, texture, qp);
            }
            if (rec.bumped) {
                QuarnDiag_Printf(QUARN_DBG_LOW,
                                 "ADAP : Don't update frame complexity for the bumped-up p-anchor frame. \n");
            } else {
                QuarnRCUpdateComplexity(rc, total, type, qp, layer, f);
            }
        } else {
            ChargeAndLearn(rc, rec, type, total, qp, layer, frameNumber);
        }
        // 16.
        QuarnRCFrameDistortionUpdate(rc, type, static_cast<uint32_t>(sse >> 32), static_cast<uint32_t>(sse),
                                     psnr, qp, layer, frameNumber, f);
        if (rc->mbControlOn == 1) {
            ScaledWords(rc, f, fb->estHeaderBits, fb->estTextureBits, fb->estHeaderBits + fb->estTextureBits);
        }
    }
    // 17.
    r->initialised = 1;
    r->lastQP = static_cast<uint8_t>(qp);
    if (rc->segmentMode != 0) {
        r->prevAvgQP = static_cast<uint8_t>(f->avgQp + 0.5f);
    }
    if (rec.bumped) {
        // What is learned from a bumped frame survives only here: its QP and its coefficient
        // count. QuarnRCModelQp uses the pair for one segment correction and then clears the valid
        // flag.
        rc->adapB.bumpQpValid = 1;
        rc->adapB.bumpQp = qp;
        rc->adapB.bumpQpLast = static_cast<int32_t>(coefficients);
    }
    if (buffer != nullptr && rc->histBufLen != 0) {
        // The CPU has finished reading, so its cached lines are dropped and a later read of this
        // buffer fetches what the hardware has written since.
        QuarnCache_InvalidateRange(fb->statsBufAddr, rc->histBufLen);
    }
}

void QuarnRCFrameDoneSplit(RCCtrl* rc, const VencVspFeedback* fb) {
    // 1.
    assert_loop(rc->bitsRingWrite < QUARN_RC_RING_ENTRIES ? 1 : 0, __LINE__, kSource, nullptr);
    RCBitsEntry& b = rc->bitsRing[rc->bitsRingWrite];
    rc->bitsRingWrite = NextIndex(rc, rc->bitsRingWrite);
    const uint8_t type = fb->lead.frameType;
    const uint32_t layer = fb->lead.temporal_id;
    const uint32_t qp = fb->lead.qp;
    const uint32_t frameNumber = fb->lead.frameNumber;
    b.frameType = type;
    b.layer = static_cast<uint8_t>(layer);
    b.qp = static_cast<uint8_t>(qp);
    b.frameNumber = frameNumber;
    b.headerBits = fb->headerBits;
    b.textureBits = fb->textureBits;
    // 2.
    FeedbackRecords rec = {};
    assert_loop(!QuarnRCLayered(rc) || layer < QUARN_RC_LAYERS ? 1 : 0, __LINE__, kSource, nullptr);
    if (!ChooseRecords(rc, type, layer, frameNumber, &rec)) {
        return;
    }
    RCFrameBits* f = rec.bits;
    // 3.
    const uint32_t header = fb->headerBits;
    const uint32_t texture = fb->textureBits;
    const uint32_t total = header + texture;
    KeepBits(rc, f, header, texture, frameNumber);
    // 4. The result the pre-processing feedback left for this frame.
    assert_loop(rc->resultRead < QUARN_RC_RING_ENTRIES ? 1 : 0, __LINE__, kSource, nullptr);
    // This entry has to belong to the same frame. Nothing here compares frame numbers, so the
    // match rests on both feedbacks arriving in the same order.
    RCResultEntry& r = rc->resultRing[rc->resultRead];
    if (QuarnRCIsVp8(rc)) {
        r.avgQp = static_cast<float>(qp);
    }
    f->avgQp = r.avgQp;
    if (rc->segmentMode != 0) {
        std::memcpy(f->segmentTotals, r.segmentTotals, sizeof(f->segmentTotals));
        std::memcpy(f->segmentStats, r.segmentStats, sizeof(f->segmentStats));
        std::memcpy(f->segmentQp, r.segmentQp, sizeof(f->segmentQp));
        // The segment bits come from the stream processor, as real counts, and must be in the
        // record before the complexity update multiplies them by the segment QPs.
        std::memcpy(f->segmentBits, fb->segmentBits, sizeof(f->segmentBits));
    }
    // 5.
    const bool dualRaw = rc->rawConfigCopy != 0 && QuarnRCLayered(rc) && rc->dualCore != 0;
    if (dualRaw && (frameNumber & 1) != 0) {
        KeepOddFrame(rc, f, header, texture, qp);
    } else {
        // Frame 0 is even but has no odd frame before it, so there is nothing kept to charge.
        if (dualRaw && frameNumber != 0) {
            ChargeKeptFrame(rc);
        }
        if (rc->rawConfigCopy != 0) {
            QuarnRCConsumeWindowBits(rc, total, layer);
            QuarnRCDrainBuffer(rc, total);
            if (!rec.bumped) {
                QuarnRCUpdateComplexity(rc, total, type, qp, layer, f);
            }
        } else {
            ChargeAndLearn(rc, rec, type, total, qp, layer, frameNumber);
        }
    }
    rc->resultRead = NextIndex(rc, rc->resultRead);
    // 6. The estimate-to-actual ratio and the error against the target.
    ScaledWords(rc, f, r.headerBits, r.textureBits, r.textureBits);
    if (total != 0 && texture != 0) {
        uint32_t ratio = RatioQ16(r.textureBits, texture);
        if (QuarnRCIsH264(rc) && type == QUARN_RC_I) {
            ratio = static_cast<uint32_t>((static_cast<uint64_t>(ratio) + f->ratioQ16) / 2);
        }
        f->ratioQ16 = ratio;
    } else {
        f->ratioQ16 = QUARN_RC_ONE_Q16;
    }
    f->bitErrorPct = ErrorPercent(r.target, total, rc->rcFrameLevel.targetBits);
}

void QuarnRCSetLayerBitrates(const uint32_t rates[QUARN_RC_LAYERS], RCPendingChange* change) {
    for (uint32_t l = 0; l < QUARN_RC_LAYERS; ++l) {
        // Repeating a rate leaves the flag alone, so the caller may pass the full set each time.
        // Flags are only added here; clearing them is up to whoever applies the change.
        if (rates[l] != change->layerBitrate[l]) {
            change->layerBitrate[l] = rates[l];
            change->flags |= QUARN_RC_CHANGE_RATE;
        }
    }
}

void QuarnRCSetFrameRate(uint32_t frameRateQ16, RCPendingChange* change) {
    // Converts 16.16 to quarter frames per second: 30 fps is 1966080, and shifted by 14 gives 120.
    // Rates below 1 fps become 4, which is 1 fps. That floor matters because
    // QuarnRCConstantQpFrame divides by fpsQ2 / 4.
    const uint32_t fpsQ2 = frameRateQ16 > 65535 ? frameRateQ16 >> 14 : 4;
    if (fpsQ2 != change->fpsQ2) {
        change->fpsQ2 = fpsQ2;
        change->flags |= QUARN_RC_CHANGE_FPS;
    }
}

void QuarnRCSetIntraPeriod(uint32_t pFrames, uint32_t bFrames, RCPendingChange* change) {
    if (pFrames != change->numP || bFrames != change->numB) {
        change->numP = pFrames;
        change->numB = bFrames;
        change->flags |= QUARN_RC_CHANGE_PERIOD;
    }
}
