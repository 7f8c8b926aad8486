/*
 * Turns a frame's motion feedback into context statistics and into the choice of using B frames.
 * For P frames the decision derives the mean motion, the skipped share and the intra share, and
 * tests them against limits picked by the current numB. The numB it writes picks the limits for
 * the next P frame, so that field is the state of the hysteresis.
 */
#include "quarn_venc_me_statistics.h"

#include "quarn_debuglog.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_records.h"

namespace {

// The skip-ratio threshold below which moving pictures turn B frames off, by QP.
uint64_t SkipThreshold(uint32_t qp, bool on) {
    // Turning B frames back on takes about twice the skip share that keeping them needs, such as
    // 28 against 14 per cent from QP 30. Below QP 20 both states use 1, so only a share that
    // truncates to 0 fails.
    if (qp >= 30) {
        return on ? 14 : 28;
    }
    if (qp >= 25) {
        return on ? 8 : 18;
    }
    if (qp >= 20) {
        return on ? 5 : 10;
    }
    return 1;
}

} // namespace

void QuarnVencMeStoreStatistics(VencMeContext* me, const VencVppFeedback* f) {
    me->mvHorSum = static_cast<int32_t>(f->mvp_hor_sum);
    me->mvVerSum = static_cast<int32_t>(f->mvp_ver_sum);
    me->interBlocks = f->mvp_stat_int_cnt;
    me->skipCount = f->skipCount;
    QuarnDiag_Printf(
        QUARN_DBG_LOW,
        "ADAP : frame num : %d, mvp_hor_sum : %d, mvp_ver_sum : %d, mvp_stat_int_cnt : %d, se_skip_cnt : "
        "%d\n",
        static_cast<int>(f->lead.displayFrameNumber), static_cast<int>(me->mvHorSum),
        static_cast<int>(me->mvVerSum), static_cast<int>(me->interBlocks), static_cast<int>(me->skipCount));
}

void QuarnVencAdaptiveBDecision(VencMeContext* me, const VencSharedParam* p, const VencVppFeedback* f) {
    if (f->lead.frameType != QUARN_VENC_FRAME_P || me->adaptiveB == 0) {
        return;
    }
    const int64_t hor = static_cast<int32_t>(f->mvp_hor_sum);
    const int64_t ver = static_cast<int32_t>(f->mvp_ver_sum);
    const uint64_t s = static_cast<uint64_t>((hor < 0 ? -hor : hor) + (ver < 0 ? -ver : ver));
    const uint64_t n = f->mvp_stat_int_cnt;
    me->mvAbsSum = s;
    me->interBlocks = static_cast<uint32_t>(n);
    me->skipCount = f->skipCount;
    // The two histograms: the high halves of the words in reverse order, then their low halves.
    for (uint32_t i = 0; i < 13; ++i) {
        me->histogram[i] = f->mbTypeStats[12 - i] >> 16;
        me->histogram[13 + i] = f->mbTypeStats[i] & 0xFFFFu;
    }
    const uint32_t pq[4] = {f->stats152[0], f->stats152[1], f->stats152[2], f->word164};
    for (uint32_t i = 0; i < 4; ++i) {
        me->histogram[26 + i] = pq[3 - i] >> 16;
        me->histogram[30 + i] = pq[i] & 0xFFFFu;
    }
    const uint64_t total = uint64_t{p->encWidth} * p->encHeight / 64;
    // Without inter blocks the means below have no divisor; the statistics are stored by then and
    // numB keeps its value.
    if (n == 0 || total == 0) {
        return;
    }
    // Rounds to nearest: a sum of 760 over 10 blocks gives 800 / 80 = 10, too much motion for
    // turning B frames on.
    const uint64_t mvMean = (s + 4 * n) / (8 * n);
    // A negative vertical sum divides as a huge unsigned value: it counts as large motion.
    const uint64_t verMean = static_cast<uint64_t>(ver) / (8 * n);
    const uint32_t qp = f->blocks8x8 != 0 ? (f->qpSum + f->blocks8x8 / 2) / f->blocks8x8 : 0;
    const uint64_t skipRatio = 100 * uint64_t{f->skipCount} / n;
    // Share of blocks not counted as inter: 20000 inter of 32400 gives 38 per cent, enough to keep
    // B frames off but not to turn them off.
    const uint64_t intraRatio = total > n ? 100 * (total - n) / total : 0;
    QuarnDiag_Printf(QUARN_DBG_MED, "Total Blocks : %d,inter_cnt:%d,intra_ratio:%d", static_cast<int>(total),
                     static_cast<int>(n), static_cast<int>(intraRatio));
    const bool on = me->numB != 0;
    bool next;
    if (!on) {
        next = !(mvMean > 9 || intraRatio >= 35);
        // The skip share matters only for moderate motion, means of 4 to 9 here and 8 to 17 in the
        // other state.
        if (next && mvMean > 3 && skipRatio < SkipThreshold(qp, false)) {
            next = false;
        }
        if (verMean > 9) {
            next = false;
        }
    } else {
        next = !(mvMean >= 18 || intraRatio >= 48);
        if (next && mvMean > 7 && skipRatio < SkipThreshold(qp, true)) {
            next = false;
        }
        if (verMean > 17) {
            next = false;
        }
    }
    me->numB = next ? 1 : 0;
    QuarnDiag_Printf(QUARN_DBG_MED, "mv_mean %d, skip_ratio %d, IntraRatio :%d, QP:%d, numB %d",
                     static_cast<int>(mvMean), static_cast<int>(skipRatio), static_cast<int>(intraRatio),
                     static_cast<int>(qp), static_cast<int>(me->numB));
}
