#include "quarn_venc_worker_restart.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_fatal.h"
#include "quarn_venc_components.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_gop.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_rc_qp_stats.h"
#include "quarn_venc_session.h"
#include "quarn_venc_worker_dyncfg.h"

namespace {

constexpr const char* kSource = QUARN_VENC_WORKER_SOURCE;

// The H.264 cost of each QP (0 to 51).
constexpr uint8_t kH264Base[QUARN_VENC_COST_TABLE_QPS] = {
    1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};
constexpr uint32_t kH264Tables = 3;

// The HEVC intra and inter rows (QP 0 to 51). Only these two rows are known; every intra table takes the
// intra row and every other-class table the inter row.
constexpr uint8_t kHevcIntraRow[QUARN_VENC_COST_TABLE_QPS] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  3,
    3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 17, 19, 22, 25, 28, 31, 35, 39, 44, 49, 55};
constexpr uint8_t kHevcInterRow[QUARN_VENC_COST_TABLE_QPS] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,
    3, 4, 4, 5, 5, 6, 7, 8, 8, 9, 11, 12, 13, 15, 17, 19, 21, 24, 27, 30, 34, 38, 43, 48, 54, 60};
constexpr uint32_t kHevcIntraTables = 5;
constexpr uint32_t kHevcTables = 11;

uint8_t* TableBytes(uint32_t address) {
    return address != 0 ? hal_fw_ptr_as<uint8_t>(address) : nullptr;
}

// A 64-byte HEVC table of 10-bit input: the 52 values followed by twelve copies of the last one, or
// twelve zeros before them.
void WriteHevcTable(uint8_t* table, const uint8_t* row, bool tenBit, bool valuesFirst) {
    if (!tenBit) {
        std::memcpy(table, row, QUARN_VENC_COST_TABLE_QPS);
        return;
    }
    constexpr uint32_t pad = QUARN_VENC_COST_TABLE_QPS_10BIT - QUARN_VENC_COST_TABLE_QPS;
    if (valuesFirst) {
        std::memcpy(table, row, QUARN_VENC_COST_TABLE_QPS);
        std::memset(table + QUARN_VENC_COST_TABLE_QPS, row[QUARN_VENC_COST_TABLE_QPS - 1], pad);
    } else {
        std::memset(table, 0, pad);
        std::memcpy(table + pad, row, QUARN_VENC_COST_TABLE_QPS);
    }
}

// The rate-control copies take the configured rate and frame rate when a raw configuration was loaded.
void UseRawRates(const VencHostSettings& h, VencRunConfig* run) {
    for (uint32_t& rate : run->runLayerBitrate) {
        rate = h.targetBitrate;
    }
    run->runFrameRateQ16 = h.frameRateInt;
}

// Frames queued before the restart count again from the first one up to the first end of stream.
void RecountPending(VencInputBookkeeping* input) {
    if (input->ppInputFrames == nullptr) {
        return;
    }
    QuarnMutex_Lock(input->hInputMutex);
    input->bEosQueued = 0;
    uint32_t pending = input->nUsedInputs;
    for (uint32_t i = 0; i < input->nUsedInputs && i < input->nInputFrames; ++i) {
        const VencInputFrame* f = input->ppInputFrames[i];
        if (f != nullptr && (f->nFlags & QUARN_VENC_FLAG_EOS) != 0) {
            pending = i + 1;
            input->bEosQueued = 1;
            break;
        }
    }
    input->nPendingInputs = pending;
    QuarnMutex_Unlock(input->hInputMutex);
}

} // namespace

void QuarnVencWorkerLoadQpTables(VencWorkerContext* w) {
    const VencSharedParam* p = w->param;
    const uint32_t* tables = w->frameListPool.costTables;
    const uint32_t count =
        p->listAuxBufCount < QUARN_VENC_COST_TABLES ? p->listAuxBufCount : QUARN_VENC_COST_TABLES;
    for (uint32_t i = 0; i < count; ++i) {
        if (uint8_t* table = TableBytes(tables[i])) {
            std::memset(table, 0, QUARN_VENC_COST_TABLE_BYTES);
        }
    }
    if (p->codec == QUARN_VENC_CODEC_H264) {
        // The tuning block carries no per-table offsets: each table is the base row.
        for (uint32_t i = 0; i < kH264Tables && i < count; ++i) {
            if (uint8_t* table = TableBytes(tables[i])) {
                for (uint32_t q = 0; q < QUARN_VENC_COST_TABLE_QPS; ++q) {
                    table[q] = kH264Base[q] > 127 ? 127 : kH264Base[q];
                }
            }
        }
    } else if (p->codec == QUARN_VENC_CODEC_HEVC) {
        const bool tenBit = p->bitDepth10 != 0;
        const bool valuesFirst = p->tuning != nullptr && p->tuning->qpTableEnable != 0;
        for (uint32_t i = 0; i < kHevcTables && i < count; ++i) {
            if (uint8_t* table = TableBytes(tables[i])) {
                WriteHevcTable(table, i < kHevcIntraTables ? kHevcIntraRow : kHevcInterRow, tenBit,
                               valuesFirst);
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (tables[i] != 0) {
            QuarnCache_CleanRange(tables[i], QUARN_VENC_COST_TABLE_BYTES);
        }
    }
}

void QuarnVencWorkerRestart(QuarnVencSession* s) {
    VencWorkerContext* w = s->pWorker;
    assert_loop(w != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    VencSharedParam* p = &s->param;
    // Step 1: the applied configuration, refreshed in full.
    QuarnVencApplyDynamicConfig(&s->dynCfg, &w->runConfig, p, &s->input, 1);
    VencRunConfig local = w->runConfig;
    if (p->rawConfigUsed != 0) {
        UseRawRates(s->settings, &w->runConfig);
        UseRawRates(s->settings, &local);
    }
    // Step 2: a new sequence.
    VencFrameDecision* d = &w->decision;
    w->eosVariant = 0;
    w->dxFlags = 0;
    w->dxNotifyPending = 0;
    d->tasksQueued = 0;
    d->framesCommitted = 0;
    d->frameNumber = QUARN_VENC_RESTART_FRAME;
    if (w->inputDesc != nullptr) {
        w->inputDesc->inputAddr = 0;
    }
    d->idr = 1;
    d->is_ref = 1;
    d->idr_pic_id_reset = 1;
    d->frame_type = QUARN_VENC_FRAME_I;
    d->frameDrop = 0;
    d->eosFlag = 0;
    d->temporal_id = 0;
    // No long-term reference marked (low half 0xFFFF) or used; without LTR mode nothing changes it.
    d->ltrInfo = 0xFFFFu;
    d->dynCfgGate = 1;
    d->paramCopyByte = static_cast<uint8_t>(local.runSyncSeqHeader);
    if (p->codec == QUARN_VENC_CODEC_H264) {
        d->frame_num = 0;
        d->idr_pic_id = 0;
        d->prev_was_ref = 0;
        d->mmco_count = 0;
        d->ref_mod_count = 0;
    }
    // Step 3: the reference layer, rate control, statistics and (on request) the hardware layer.
    if (w->me != nullptr) {
        QuarnVencMeRestart(p, &local, w->me);
        QuarnVencAlignLayeredPeriod(p, w->me, &local);
    }
    if (p->rcFrameMode != 0 && w->rc != nullptr) {
        QuarnRCInit(p, &local, w->rc);
    }
    if (w->stats != nullptr) {
        QuarnRCResetTables(p, w->stats);
    }
    if (p->halResetPending == 1 && w->hal != nullptr) {
        QuarnVencHalReset(p, 0, w->hal);
        p->halResetPending = 0;
    }
    // Step 4.
    w->runConfig.runChangeMask &= ~QUARN_VENC_DYN_IDR;
    w->runConfig.runSyncHold = 0;
    w->subState = QUARN_VENC_WORKER_VPP_FEEDBACK;
    w->feedbackEnd = 0;
    // Steps 5 and 6.
    RecountPending(&s->input);
    QuarnVencWorkerLoadQpTables(w);
}

void QuarnVencSwapPairSet(VencSharedParam* p) {
    const uint32_t slot = p->pairSlot & 1u;
    const auto active = [p, slot](VencPairWin window) {
        return p->pairWinAddr[static_cast<uint32_t>(window) + slot];
    };
    p->winP1b5Addr = active(VencPairWin::P1b5);
    p->winP2b0Addr = active(VencPairWin::P2b0);
    p->winP4b2Addr = active(VencPairWin::P4b2);
    p->winP4b3Addr = active(VencPairWin::P4b3);
    p->winP4b4Addr = active(VencPairWin::P4b4);
    p->winP4b0Addr = active(VencPairWin::P4b0);
    p->winP4b1Addr = active(VencPairWin::P4b1);
    p->winP2b1Addr = active(VencPairWin::P2b1);
    p->winP1b0Addr = active(VencPairWin::P1b0);
    p->winP1b9Addr = active(VencPairWin::P1b9);
    p->winP1b8Addr = active(VencPairWin::P1b8);
    p->winP3b0Addr = active(VencPairWin::P3b0);
    p->winP3b1Addr = active(VencPairWin::P3b1);
    // The search windows: the first core's are kept as copies, the second core has its own.
    const uint32_t first =
        static_cast<uint32_t>(slot == 0 ? VencPairWin::SearchCopy : VencPairWin::SearchSecond);
    for (uint32_t i = 0; i < 2 * QUARN_VENC_SEARCH_WINDOWS; ++i) {
        const uint32_t address = p->pairWinAddr[first + i];
        if (address != 0) {
            p->searchWindowAddr[i] = address;
        }
    }
    p->pairSlot = slot ^ 1u;
}
