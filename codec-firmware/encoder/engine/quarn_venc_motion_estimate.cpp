/*
 * Creates and frees the motion-estimation context and gives its picture entries their buffers. The
 * buffers are laid out in two passes over an arena: one counts the pieces, the other takes them,
 * and both draw on the same alignment, size and condition helpers. The parameter fields these use
 * must not change between the passes, or the counted room may not fit what is carved.
 */
#include "quarn_venc_motion_estimate.h"

#include <cstring>

#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

constexpr const char* kSource = QUARN_VENC_ME_SOURCE;

uint32_t ReferenceAlignment(const VencSharedParam* p) {
    return p->kprsConfig[1] != 0 ? 4096 : 256;
}

uint32_t ReconBufferSize(const VencSharedParam* p) {
    return p->tuning != nullptr && p->tuning->streamOnlyFrame != 0 ? 256 : p->reconSize;
}

bool HasAuxBuffers(const VencSharedParam* p) {
    return p->imageMode >= 2;
}

} // namespace

VencMeContext* QuarnVencMECreate(const VencSharedParam* p, void* frameDecision) {
    auto* me = static_cast<VencMeContext*>(QuarnMem_Alloc(sizeof(VencMeContext)));
    assert_loop(me != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(me, 0, sizeof(*me));
    for (VencDpbEntry& entry : me->dpb) {
        entry.longTermIndex = -1;
        entry.reconAddr = 0;
    }
    for (VencMeCompanion& companion : me->companions) {
        companion.colocatedAddr = 0;
    }
    const VencTuning* t = p->tuning;
    if (t != nullptr) {
        // The low byte is read as signed, so 0xFE becomes a centre of -2.
        me->defaultCentre[0] = static_cast<int8_t>(t->reg142cX & 0xFF);
        me->defaultCentre[1] = static_cast<int8_t>(t->reg142cY & 0xFF);
        me->adaptiveByte = static_cast<uint8_t>(t->reg142cMode);
    }
    me->adaptiveB = p->adaptiveB;
    me->numB = p->bFrames;
    me->rpsIndex = 0;
    me->previousGopLength = 2;
    // Borrowed: QuarnVencMEDestroy frees the context alone, not this pointer or the carved
    // buffers.
    me->frameDecision = frameDecision;
    return me;
}

void QuarnVencMEDestroy(VencMeContext* me) {
    assert_loop(me != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    QuarnMem_Free(me);
}

void QuarnVencMEBufferSize(VencSharedParam* p, QuarnVencBumpArena* arena) {
    const uint32_t alignment = ReferenceAlignment(p);
    QuarnVencBumpCount(arena, {ReconBufferSize(p), p->reconCount, alignment});
    if (p->vpssDsRotation != 0) {
        QuarnVencBumpCount(arena, {p->dsYuvSize, 1, alignment});
    }
    if (HasAuxBuffers(p)) {
        for (uint32_t j = 0; j < QUARN_VENC_AUX_BUFFERS; ++j) {
            QuarnVencBumpCount(arena, {p->pyramidSize[j], p->reconCount, alignment});
        }
    }
}

bool QuarnVencMeCarveBuffers(VencSharedParam* p, VencMeContext* me, QuarnVencBumpArena* arena) {
    const uint32_t alignment = ReferenceAlignment(p);
    const uint32_t count = p->reconCount;
    // Checked before entryCount and the entries are written, as a larger count would index past
    // dpb.
    if (count > QUARN_VENC_DPB_ENTRIES) {
        return false;
    }
    me->entryCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        // A failure returns at once without undoing anything: pieces carved so far stay in their
        // entries and entryCount stays set.
        me->dpb[i].reconAddr = QuarnVencBumpAlloc(arena, alignment, ReconBufferSize(p));
        if (me->dpb[i].reconAddr == 0) {
            return false;
        }
    }
    if (p->vpssDsRotation != 0) {
        p->dsBase = QuarnVencBumpAlloc(arena, alignment, p->dsYuvSize);
        if (p->dsBase == 0) {
            return false;
        }
    }
    if (HasAuxBuffers(p)) {
        for (uint32_t j = 0; j < QUARN_VENC_AUX_BUFFERS; ++j) {
            // Entries run inside each level, so the pieces come in the order QuarnVencMEBufferSize
            // counts them: level 0 for every entry, then level 1.
            for (uint32_t i = 0; i < count; ++i) {
                me->dpb[i].auxAddr[j] = QuarnVencBumpAlloc(arena, alignment, p->pyramidSize[j]);
                if (me->dpb[i].auxAddr[j] == 0) {
                    return false;
                }
            }
        }
    }
    return true;
}
