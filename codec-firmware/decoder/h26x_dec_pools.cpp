// The H.26x framework's output-buffer queues, pool helpers and the carving of the internal buffers.
#include <cstdint>

#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"

namespace {

// Moves output buffers through two queues guarded by one mutex, looks up pool entries by index or
// tag, and divides the host's internal buffers among rings, regions and pools. The output mode
// decides which of the two queues a picture draws on. The carving takes pieces from the front of
// each buffer in a fixed order, and a piece that does not fit ends it with an
// insufficient-resources code. Once all pieces are placed it sets the forward step's signal.
constexpr const char* kSource = "video_decoder_utils";

// Bit 0 of the mode stands for the first output and bit 1 for the second, while bit 2 does not
// affect the choice, hence the pairs 1 and 5 here and 2 and 6 below.
bool PrimaryOnly(uint32_t outputMode) {
    return outputMode == 1 || outputMode == 5;
}
bool SecondOnly(uint32_t outputMode) {
    return outputMode == 2 || outputMode == 6;
}

// The host's internal buffer as the carving walks it: the next free address and the bytes left. Every
// step is computed without wrap; a request that does not fit fails the carving.
struct Carver {
    // Both ends are 64 bits wide, so a 32-bit address plus a 32-bit size cannot wrap. next never
    // passes end.
    uint64_t next;
    uint64_t end;

    bool Align(uint32_t alignment) {
        // The alignment must be a power of two. With next at 0x1010 and an alignment of 256 the
        // result is 0x1100. The mask is widened before it is inverted, so the upper address bits
        // survive.
        const uint64_t aligned = (next + alignment - 1) & ~uint64_t{alignment - 1};
        if (aligned > end) {
            return false;
        }
        next = aligned;
        return true;
    }
    // n bytes: their address, or false when fewer remain.
    bool Take(uint64_t n, uint32_t* address) {
        // Comparing with the remainder avoids adding n to next, which could overflow for a huge n.
        // A request for 0 bytes succeeds and yields the current address.
        if (n > end - next) {
            return false;
        }
        *address = static_cast<uint32_t>(next);
        next += n;
        return true;
    }
    uint64_t Left() const { return end - next; }
};

Carver CarverOf(uint32_t address, uint32_t size) {
    return Carver{address, uint64_t{address} + size};
}

uint32_t Fail(const char* what) {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): internal buffer too small for %s\n", __func__, __LINE__, what);
    return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
}

} // namespace

int vDec_GetPhyYuvBuf(H26xDecPipeline* pipeline, TaskQ* queue, H26xOutputRecord* record) {
    QuarnMutex_Lock(pipeline->dynMutex);
    const int taken = TaskQGet(queue, record);
    QuarnMutex_Unlock(pipeline->dynMutex);
    if (taken == 0) {
        // Logged after the unlock, which keeps the time under the mutex short.
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tNo phy yuv buffer available\n");
    }
    return taken;
}

int vDec_GetPhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline, H26xOutputRecord* primary,
                       H26xOutputRecord* second) {
    if (SecondOnly(session->outputMode)) {
        return vDec_GetPhyYuvBuf(pipeline, pipeline->yuv2Queue, second);
    }
    if (PrimaryOnly(session->outputMode)) {
        return vDec_GetPhyYuvBuf(pipeline, pipeline->yuvQueue, primary);
    }
    // With both outputs in use the take is all or nothing. The two emptiness checks and the two
    // takes share one lock, so another taker cannot empty the second queue in between and leave a
    // picture with half its buffers.
    QuarnMutex_Lock(pipeline->dynMutex);
    const bool both = !TaskQIsEmpty(pipeline->yuvQueue) && !TaskQIsEmpty(pipeline->yuv2Queue);
    if (both) {
        (void)TaskQGet(pipeline->yuvQueue, primary);
        (void)TaskQGet(pipeline->yuv2Queue, second);
    }
    QuarnMutex_Unlock(pipeline->dynMutex);
    return both ? 1 : 0;
}

// Leaves the records queued, to be removed later by vDec_ConsumePhyYuvBufs. Both functions touch
// yuvQueue in every mode and yuv2Queue in all modes but 1 and 5, so they stay in step with each
// other.
int vDec_PeekPhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline, H26xOutputRecord* primary,
                        H26xOutputRecord* second) {
    QuarnMutex_Lock(pipeline->dynMutex);
    int found = TaskQPeek(pipeline->yuvQueue, primary);
    if (found == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tNo phy yuv buffer available\n");
    } else if (!PrimaryOnly(session->outputMode) && TaskQPeek(pipeline->yuv2Queue, second) == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tNo phy yuv2 buffer available\n");
        found = 0;
    }
    QuarnMutex_Unlock(pipeline->dynMutex);
    return found;
}

// Advances without looking, so it must follow a successful peek under the same output mode, with
// no other taker in between, since the lock is released after the peek.
void vDec_ConsumePhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline) {
    QuarnMutex_Lock(pipeline->dynMutex);
    TaskQAdvance(pipeline->yuvQueue);
    if (!PrimaryOnly(session->outputMode)) {
        TaskQAdvance(pipeline->yuv2Queue);
    }
    QuarnMutex_Unlock(pipeline->dynMutex);
}

void VBUF_FreeDynBuf(H26xDecPipeline* pipeline, TaskQ* queue, const H26xOutputRecord* record) {
    if (record == nullptr) {
        return;
    }
    QUARN_ASSERT(record->zero == 0, kSource);
    QuarnMutex_Lock(pipeline->dynMutex);
    const int queued = TaskQPut(queue, record);
    QuarnMutex_Unlock(pipeline->dynMutex);
    // A full queue would mean that the buffer is lost to the decoder, so this is treated as fatal
    // and not as a condition to retry.
    if (queued == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tDyn_yuv_queue might be Full.\n", __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
}

bool vDec_GetColMvBuf(H26xDecPipeline* pipeline, VbufHandle** handle) {
    uint32_t data = 0;
    *handle = nullptr;
    // The pool is missing when no co-located size was set at attach time. The handle then stays
    // null and the call fails just as it does with an exhausted pool.
    if (pipeline->colocPool != nullptr) {
        VBUF_New(pipeline->colocPool, handle, &data);
    }
    if (*handle == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tNo colmv buffer available\n");
        return false;
    }
    return true;
}

// Entries sit in several blocks but are numbered straight through. With blocks of 8 and 8 entries,
// n = 10 becomes entry 2 of the second block. An index past the last block gives nullptr.
VbufHandle* vDec_PoolEntryAt(VbufPool* pool, uint32_t n) {
    for (uint32_t block = 0; block < pool->tableBlocks; ++block) {
        if (n < pool->table[block].count) {
            return &pool->table[block].entries[n];
        }
        n -= pool->table[block].count;
    }
    return nullptr;
}

void vDec_PoolClearTags(VbufPool* pool) {
    QuarnMutex_Lock(pool->mutex);
    for (uint32_t i = 0; i < pool->capacity; ++i) {
        // The result is used unchecked, so the pool's capacity must not exceed the entries its
        // blocks hold together.
        vDec_PoolEntryAt(pool, i)->tag = VDEC_POOL_NO_TAG;
    }
    QuarnMutex_Unlock(pool->mutex);
}

// The lowest-numbered entry wins when several carry the tag. The caller receives an added
// reference and has to release it.
VbufHandle* vDec_PoolFindByTag(VbufPool* pool, uint32_t tag) {
    QuarnMutex_Lock(pool->mutex);
    VbufHandle* found = nullptr;
    for (uint32_t i = 0; i < pool->capacity && found == nullptr; ++i) {
        VbufHandle* handle = vDec_PoolEntryAt(pool, i);
        if (handle->tag == tag) {
            found = handle;
        }
    }
    QuarnMutex_Unlock(pool->mutex);
    if (found != nullptr) {
        (void)VBUF_AddRef(found);
    }
    return found;
}

VbufHandle* vDec_PoolFirstAddRef(VbufPool* pool) {
    VbufHandle* first = vDec_PoolEntryAt(pool, 0);
    if (first != nullptr) {
        (void)VBUF_AddRef(first);
    }
    return first;
}

bool vDec_IsProtectionKnown(uint32_t protection, uint32_t address) {
    return address == 0 || protection != 0x7FFFFFFFu;
}

uint32_t vDec_AttachInternalBuffers(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr, kSource);
    // The scratch buffer is optional and holds just the two bin rings, whereas the carving below
    // fails without scratch1.
    if (session->scratchAddress != 0) {
        Carver scratch = CarverOf(session->scratchAddress, session->scratchSize);
        uint32_t header = 0, residue = 0;
        if (!scratch.Align(256) || !scratch.Take(session->binHeaderSize, &header) ||
            !scratch.Take(session->binResidueSize, &residue)) {
            return Fail("bins");
        }
        if (session->binHeaderSize != 0) {
            ChunkRingBufAttach(pipeline->binHeader, session->binHeaderSize, header);
        }
        if (session->binResidueSize != 0) {
            ChunkRingBufAttach(pipeline->binResidue, session->binResidueSize, residue);
        }
    }
    Carver carver = CarverOf(session->scratch1Address, session->scratch1Size);
    uint32_t vsp = 0, vpp = 0;
    if (session->scratch1Address == 0 || !carver.Align(256) || !carver.Take(session->vspRingSize, &vsp) ||
        !carver.Take(session->vppRingSize, &vpp)) {
        return Fail("command rings");
    }
    if (session->vspRingSize != 0) {
        ChunkRingBufAttach(pipeline->vspRing, session->vspRingSize, vsp);
    }
    if (session->vppRingSize != 0) {
        ChunkRingBufAttach(pipeline->vppRing, session->vppRingSize, vpp);
    }
    for (uint32_t core = 0; core < 2; ++core) {
        // activeCores 0 means the first core alone, 1 the second alone, and other values both. A
        // core that is not used takes no space, and its region addresses keep their old values.
        const bool used = core == 0 ? session->activeCores != 1 : session->activeCores != 0;
        if (!used) {
            continue;
        }
        for (uint32_t region = 0; region < H26X_CORE_REGIONS; ++region) {
            if (!carver.Take(session->coreRegionSize[region], &pipeline->coreRegions[core][region])) {
                return Fail("per-core regions");
            }
        }
    }
    pipeline->sharedStart = static_cast<uint32_t>(carver.next);
    for (uint32_t i = 0; i < 2 * H26X_SHARED_REGION_SIZES; ++i) {
        // Each size serves two neighbouring regions: entries 0 and 1 use size 0, entries 2 and 3
        // use size 1.
        if (!carver.Take(session->sharedRegionSize[i / 2], &pipeline->sharedRegions[i])) {
            return Fail("shared regions");
        }
    }
    if (!carver.Align(512)) {
        return Fail("co-located buffers");
    }
    if (session->colocSize != 0) {
        uint32_t base = 0;
        // The product is formed in 64 bits, so a large count and size cannot wrap to a small
        // request that would seem to fit.
        if (!carver.Take(uint64_t{session->colocCount} * session->colocSize, &base)) {
            return Fail("co-located buffers");
        }
        // The pool is rebuilt on each attach because its count and buffer size are fixed at
        // creation and may differ now. The hardware picture pool below is kept and only reset, so
        // it must already exist.
        VBUF_DestroyPool(&pipeline->colocPool);
        if (VBUF_CreatePool(session->colocCount, session->colocSize, &pipeline->colocPool, VBUF_POOL_EXTERNAL) == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in colloc_manager.\n", __func__, __LINE__);
            return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
        }
        VBUF_AttachBufs(pipeline->colocPool, session->colocCount, session->colocSize, &base, 0);
    }
    uint32_t records = 0;
    if (!carver.Take(uint64_t{session->hwPicCount} * session->hwPicSize, &records)) {
        return Fail("hardware picture records");
    }
    VBUF_ResetPool(pipeline->hwPicPool);
    VBUF_AttachBufs(pipeline->hwPicPool, session->hwPicCount, session->hwPicSize, &records, 0);
    if (session->usesLineBuffers != 0) {
        // Twice the line figure, rounded up to 256 bytes: a figure of 1000 gives 2000 and then
        // 2048 for each of the two buffers.
        const uint64_t lineBytes = (uint64_t{2} * session->lineFigure + 255) & ~uint64_t{255};
        if (!carver.Take(lineBytes, &pipeline->lineBuffers[0]) || !carver.Take(lineBytes, &pipeline->lineBuffers[1])) {
            return Fail("line buffers");
        }
    }
    (void)QuarnSignal_Set(&control->signals[kStepForward]);
    return 0;
}
