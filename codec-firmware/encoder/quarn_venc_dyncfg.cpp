/*
 * Carries setting changes made during a session over to the frame they are meant for. A change
 * waits in the pending block as a value plus a bit in runChangeMask, some kinds with a due frame;
 * four other kinds wait in rings of value and frame number, so several can be outstanding.
 * QuarnVencApplyDynamicConfig moves what is due into the applied block under the configuration
 * mutex. The queue and stamp functions take no lock themselves, so locking is up to their callers.
 */
#include "quarn_venc_dyncfg.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_input.h"

namespace {

constexpr const char* kSource = "quarn_venc_host_driver";

// The due-frame word of a stamped kind, or null for the other kinds.
uint32_t* DueWord(VencRunConfig* run, uint32_t bit) {
    // The pointer leads into the run block passed in, so writing through it stamps that block.
    // Queued kinds and those applied without a due frame, such as the performance mode, fall to
    // null.
    switch (bit) {
    case QUARN_VENC_DYN_FRAME_RATE:
        return &run->dueFrameRate;
    case QUARN_VENC_DYN_PERIOD:
        return &run->duePeriod;
    case QUARN_VENC_DYN_IDR:
        return &run->dueIdr;
    case QUARN_VENC_DYN_BITRATE:
        return &run->dueBitrate;
    case QUARN_VENC_DYN_PEAK:
        return &run->duePeak;
    case QUARN_VENC_DYN_VBV:
        return &run->dueVbv;
    case QUARN_VENC_DYN_SEQ_HEADER:
        return &run->dueSeqHeader;
    case QUARN_VENC_DYN_ME_WORD:
        return &run->dueMeWord;
    default:
        return nullptr;
    }
}

void CreateQueue(QuarnVencRing* ring) {
    const uint32_t created =
        QuarnVencRingCreate(ring, sizeof(VencDynCfgEntry), QUARN_VENC_DYN_QUEUE_ENTRIES, nullptr, 0, 0);
    // A ring that could not be created stops here, so later code can use the four queues without
    // checking them.
    assert_loop(created == 1 ? 1 : 0, __LINE__, kSource, nullptr);
}

// Applying one kind: the pending bit is set, and (stamped kinds) its frame is due.
struct Applier {
    VencRunConfig* pending;
    VencRunConfig* applied;
    // Read once per pass, so every kind is compared with the same frame number.
    uint32_t current;
    bool applyNow;

    bool Pending(uint32_t bit) const { return (pending->runChangeMask & bit) != 0; }
    // Only for kinds that DueWord knows, since its result is dereferenced unchecked. A change due
    // at frame 10 waits at frame 9 and is taken at 10, or at 12 if no pass ran in between.
    // applyNow skips the comparison.
    bool Due(uint32_t bit) { return Pending(bit) && (applyNow || *DueWord(pending, bit) <= current); }
    // Moves the bit from pending to applied. The applied mask is ORed, so bits set there earlier
    // and not yet consumed survive.
    void Take(uint32_t bit) {
        applied->runChangeMask |= bit;
        pending->runChangeMask &= ~bit;
    }
    // A queued kind: the last due entry's value, when some entry was due.
    bool TakeQueued(QuarnVencRing* queue, uint32_t bit, uint32_t* value) {
        if (!Pending(bit)) {
            return false;
        }
        // A negative result means no entry is due yet; otherwise it is the number of entries still
        // queued. applyNow plays no part here: queued kinds always wait for their frame.
        const int32_t left = QuarnVencRingTakeDue(queue, current, value);
        if (left < 0) {
            return false;
        }
        applied->runChangeMask |= bit;
        // The pending bit stays while later entries wait, or the next pass would skip the queue.
        // With entries for frames 5, 7 and 9 at frame 7, the value for 7 is taken, one entry is
        // left and the bit remains.
        if (left == 0) {
            pending->runChangeMask &= ~bit;
        }
        return true;
    }
};

} // namespace

void QuarnVencDynCfgCreate(VencDynConfig* config) {
    QuarnMutex_Create(&config->hDynCfgMutex);
    assert_loop(config->hDynCfgMutex != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    CreateQueue(&config->syncFrameQueue);
    CreateQueue(&config->hierPLayerQueue);
    CreateQueue(&config->basePriorityQueue);
    CreateQueue(&config->flipQueue);
}

// Takes no lock before destroying the mutex, so no other task may still be using the
// configuration.
void QuarnVencDynCfgDestroy(VencDynConfig* config) {
    QuarnMutex_Destroy(config->hDynCfgMutex);
    config->hDynCfgMutex = nullptr;
    QuarnVencRingDestroy(&config->syncFrameQueue);
    QuarnVencRingDestroy(&config->hierPLayerQueue);
    QuarnVencRingDestroy(&config->basePriorityQueue);
    QuarnVencRingDestroy(&config->flipQueue);
}

// Stores a value for a frame, replacing the newest entry if it has the same frame number: two
// requests for frame 8 leave one entry with the second value. The kind's pending bit is not set
// here; without it the apply pass never looks at the queue.
VencDynCfgEntry* QuarnVenc_Queue_DynCfg(QuarnVencRing* queue, uint32_t value, uint32_t frameNumber) {
    auto* newest = static_cast<VencDynCfgEntry*>(QuarnVencRingPeekNewest(queue));
    if (newest != nullptr && newest->frameNumber == frameNumber) {
        newest->value = value;
        return newest;
    }
    auto* slot = static_cast<VencDynCfgEntry*>(QuarnVencRingWriteSlot(queue));
    // A full ring gives no slot. The oldest entry is then dropped to make room, so the latest
    // request wins; if there is still no slot, nothing is stored and the caller gets null.
    if (slot == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Venc: Dynamic Queue is full, over write the oldest one!\n",
                         "QuarnVenc_Queue_DynCfg", __LINE__);
        QuarnDiag_Printf(QUARN_DBG_FATAL, "\n");
        (void)QuarnVencRingPop(queue);
        slot = static_cast<VencDynCfgEntry*>(QuarnVencRingWriteSlot(queue));
        if (slot == nullptr) {
            return nullptr;
        }
    }
    slot->value = value;
    slot->frameNumber = frameNumber;
    return static_cast<VencDynCfgEntry*>(QuarnVencRingCommit(queue));
}

// Marks a kind as pending and, where it has a due word, sets its frame; the value itself is the
// caller's to write. There is one due word per kind, so a bitrate stamped for frame 10 and then
// for 20 is applied once, at 20.
void QuarnVencDynStamp(VencRunConfig* pending, uint32_t bit, uint32_t frameIndex) {
    pending->runChangeMask |= bit;
    if (uint32_t* due = DueWord(pending, bit)) {
        *due = frameIndex;
    }
}

void QuarnVencApplyDynamicConfig(VencDynConfig* config, VencRunConfig* applied, VencSharedParam* param,
                                 VencInputBookkeeping* input, uint32_t applyNow) {
    const uint32_t current = QuarnVencInputFrameNumber(input, 0);
    QuarnMutex_Lock(config->hDynCfgMutex);
    VencRunConfig* pending = &config->pending;
    Applier a = {pending, applied, current, applyNow != 0};

    if (a.Pending(QUARN_VENC_DYN_PERF_MODE)) {
        applied->runPerfMode = pending->runPerfMode;
        a.Take(QUARN_VENC_DYN_PERF_MODE);
    }
    // This one goes to the shared parameters and not to the applied block, so the bit is cleared
    // directly and never appears in the applied mask.
    if (a.Pending(QUARN_VENC_DYN_DUAL_CORE)) {
        param->pairProcessActive = static_cast<uint8_t>(pending->runDualCore & 0xFF);
        pending->runChangeMask &= ~QUARN_VENC_DYN_DUAL_CORE;
    }
    if (a.Due(QUARN_VENC_DYN_BITRATE)) {
        for (uint32_t i = 0; i < QUARN_VENC_LAYERS; ++i) {
            applied->runLayerBitrate[i] = pending->runLayerBitrate[i];
        }
        a.Take(QUARN_VENC_DYN_BITRATE);
    }
    if (a.Due(QUARN_VENC_DYN_PEAK)) {
        applied->runPeakBitrate = pending->runPeakBitrate;
        a.Take(QUARN_VENC_DYN_PEAK);
    }
    if (a.Due(QUARN_VENC_DYN_VBV)) {
        applied->runVbvSize = pending->runVbvSize;
        a.Take(QUARN_VENC_DYN_VBV);
    }
    if (a.Due(QUARN_VENC_DYN_FRAME_RATE)) {
        applied->runFrameRateQ16 = pending->runFrameRateQ16;
        a.Take(QUARN_VENC_DYN_FRAME_RATE);
    }
    if (a.Due(QUARN_VENC_DYN_PERIOD)) {
        applied->runPeriodP = pending->runPeriodP;
        applied->runPeriodB = pending->runPeriodB;
        // With picture order count type 2, output order equals decoding order, which rules out
        // reordered B pictures, so they are turned into P pictures. Periods of P 2 and B 1 become
        // 3 and 0. Long-term references do the same below; if both hold, the second fold adds 0.
        if (param->picOrderCntType == 2) {
            applied->runPeriodP += applied->runPeriodB;
            applied->runPeriodB = 0;
        }
        if (param->ltrMode != 0) {
            applied->runPeriodP += applied->runPeriodB;
            applied->runPeriodB = 0;
        }
        a.Take(QUARN_VENC_DYN_PERIOD);
        if (param->rawConfigUsed == 0) {
            param->gopLength =
                param->imageMode != 0 ? 0xFFFFFFFFu : applied->runPeriodP + applied->runPeriodB + 1;
        }
    }
    if (a.Due(QUARN_VENC_DYN_IDR)) {
        applied->runIdrPeriod = pending->runIdrPeriod;
        a.Take(QUARN_VENC_DYN_IDR);
    }
    if (a.Due(QUARN_VENC_DYN_SEQ_HEADER)) {
        applied->runSyncSeqHeader = pending->runSyncSeqHeader;
        a.Take(QUARN_VENC_DYN_SEQ_HEADER);
    }
    // Shared by the four queued kinds. For sync frames the value is ignored and only the bit in
    // the applied mask counts.
    uint32_t value = 0;
    (void)a.TakeQueued(&config->syncFrameQueue, QUARN_VENC_DYN_SYNC_FRAME, &value);
    if (a.TakeQueued(&config->hierPLayerQueue, QUARN_VENC_DYN_HIER_P, &value)) {
        applied->runHierPLayers = static_cast<uint8_t>(value & 0xFF);
    }
    if (a.Due(QUARN_VENC_DYN_ME_WORD)) {
        applied->runMeWord = pending->runMeWord;
        a.Take(QUARN_VENC_DYN_ME_WORD);
    }
    if (a.TakeQueued(&config->basePriorityQueue, QUARN_VENC_DYN_BASE_PRIORITY, &value)) {
        applied->runBasePriority = value;
    }
    if (a.Pending(QUARN_VENC_DYN_BLUR)) {
        applied->runBlurWidth = pending->runBlurWidth;
        applied->runBlurHeight = pending->runBlurHeight;
        a.Take(QUARN_VENC_DYN_BLUR);
    }
    if (a.TakeQueued(&config->flipQueue, QUARN_VENC_DYN_FLIP, &value)) {
        applied->runFlipCode = value;
    }
    QuarnMutex_Unlock(config->hDynCfgMutex);
}
