// The scratch buffers: the sizing pass that gives the host the three requirements, and the carving pass
// that cuts the registered buffers into the pipeline's working buffers when the session loads. Both walk
// the same pieces; the sizing gives each piece its own alignment allowance.
#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_hfi_queue.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_session.h"
#include "vbuffer.h"

namespace {

// Works out how much scratch memory a session needs and later hands out addresses inside the
// buffers registered for it. QuarnVencSizeScratch adds the pieces up in three counting arenas
// through Sizer. QuarnVencCarveScratch checks the registered buffers, lays a bump arena over each
// and sends one Carver through the Carve helpers, which store the addresses in the shared
// parameters and the worker's pools. Both passes take their conditions and counts from the small
// helpers below, so the configuration has to be the same in both. The first piece that does not
// fit is remembered and decides the result.
constexpr uint32_t kAuxWorkA = 20480;
constexpr uint32_t kParamSetBuf = QUARN_VENC_PARAM_SET_BUF_SIZE;
constexpr uint32_t kAuxWorkB = 4096;
constexpr uint32_t kCostTable = 128;
constexpr uint32_t kSeqHdrBuf = QUARN_VENC_SEQ_HDR_BUF_SIZE;
constexpr uint32_t kVp8AuxBuf = 3072;
constexpr uint32_t kVp8HeaderArea = 256;

bool IsVpx(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_VP8 || p->codec == QUARN_VENC_CODEC_VP9;
}
// Decides whether the first buffer (type 6) is used at all. When this is false its requirement is
// 0 and the carving accepts it unregistered.
bool UsesSecondOutput(const VencSharedParam* p) {
    return p->pipelineMode == 1 || p->lowLatency != 0;
}
bool HasTileLine(const VencSharedParam* p) {
    return p->tilesEnable != 0 && (p->codec == QUARN_VENC_CODEC_H264 || p->codec == QUARN_VENC_CODEC_VP8);
}
// Only irMode 1 without ROI QP extradata goes without the maps. Every other mode keeps them,
// irMode 0 included, so this does not tell whether refresh is on.
bool HasRefreshMaps(const VencSharedParam* p) {
    return !(p->irMode == 1 && p->roiQpExtradata == 0);
}
// The shift doubles the count for pair processing, so enable_pair_process has to be 0 or 1. With
// pipelineExtra 1, pipelineAux 1 and pairing on: (1 + 1 + 1) << 1 = 6.
uint32_t PipelineFrames(const VencSharedParam* p) {
    return (p->pipelineExtra + p->pipelineAux + 1u) << p->enable_pair_process;
}
// Like PipelineFrames but without pipelineAux: the same example gives (1 + 1) << 1 = 4 instead of
// 6.
uint32_t RefreshSlots(const VencSharedParam* p) {
    return (p->pipelineExtra + 1u) << p->enable_pair_process;
}
// One block holds a 256-byte region, then the auxiliary buffers, then the probability buffers,
// each of those rounded up to 256 bytes. With vp8PartitionCount 2, vp8Partitions 2 and vp8BufUnit
// 300: 256 + 2 * 3072 + 2 * 512 = 7424.
uint32_t Vp8BlockSize(const VencSharedParam* p) {
    return 256 + kVp8AuxBuf * p->vp8PartitionCount +
           256 * QuarnVencCeilDiv(p->vp8BufUnit, 256) * p->vp8Partitions;
}
// One list is reserved in every case, one more for pairing and one for each nonzero run period.
// The periods come from the pending configuration, so a change there between sizing and carving
// changes the count.
uint32_t ReservedFrameLists(const QuarnVencSession* s) {
    const VencRunConfig& pending = s->dynCfg.pending;
    return s->param.enable_pair_process + (pending.runPeriodP != 0 ? 1u : 0u) +
           (pending.runPeriodB != 0 ? 1u : 0u) + 1u;
}
// The reserved lists plus the pipeline's own, which double once for pairing and once more for
// vpssDsRotation. With 4 reserved, pipelineExtra 1 and both switches at 1: 4 + (2 << 2) = 12.
uint32_t FrameLists(const QuarnVencSession* s) {
    const VencSharedParam* p = &s->param;
    return ReservedFrameLists(s) + ((p->pipelineExtra + 1u) << (p->enable_pair_process + p->vpssDsRotation));
}
uint32_t PrimaryLine(const VencSharedParam* p) {
    return p->tuning->lowLatencyRef != 0 ? p->refLineC : p->refLineA;
}

// The sizing pass for one requirement.
struct Sizer {
    // This arena hands out no addresses; its cursor ends up as the requirement's total.
    QuarnVencBumpArena arena = QuarnVencBumpCounting();
    bool pair;
    void Add(uint32_t size, uint32_t count, uint32_t alignment) {
        QuarnVencBumpCount(&arena, {size, count, alignment});
    }
    // A twinned piece: the second core's copy is counted too.
    void Twin(uint32_t size) {
        Add(size, 1, 256);
        if (pair) {
            Add(size, 1, 256);
        }
    }
};

// The carving pass: every piece from its arena; a piece that does not fit ends the carving.
struct Carver {
    VencSharedParam* p;
    bool fits = true;
    uint32_t failedType = 0;

    uint32_t Take(QuarnVencBumpArena& arena, uint32_t type, uint32_t alignment, uint32_t size) {
        // After the first failure every later call returns 0 and leaves the arena alone. Callers
        // can therefore carve on without checking each address, and failedType keeps the type that
        // failed first.
        if (!fits) {
            return 0;
        }
        const uint32_t address = QuarnVencBumpAlloc(&arena, alignment, size);
        if (address == 0) {
            fits = false;
            failedType = type;
        }
        return address;
    }
    // A twinned piece from SCRATCH_1: with pair processing its pair gets both cores' copies.
    uint32_t Twin(QuarnVencBumpArena& arena, uint32_t size, VencPairWin pairIndex) {
        const uint32_t first = Take(arena, 7, 256, size);
        if (p->enable_pair_process != 0) {
            // The two copies go to neighbouring entries, so each VencPairWin value passed here
            // needs the next index free for the second core.
            p->pairWinAddr[static_cast<uint32_t>(pairIndex)] = first;
            p->pairWinAddr[static_cast<uint32_t>(pairIndex) + 1] = Take(arena, 7, 256, size);
        }
        return first;
    }
};

struct RegisteredBuffer {
    uint32_t address;
    uint32_t size;
    uint32_t type;
    bool needed;
};

// Treats both buffers as half-open ranges, so one that starts exactly where the other ends does
// not overlap. The sums are 64-bit because a 32-bit end could wrap: 0xFFFFF000 + 0x2000 would
// become 0x1000 and hide an overlap.
bool Overlaps(const RegisteredBuffer& a, const RegisteredBuffer& b) {
    return uint64_t{a.address} < uint64_t{b.address} + b.size &&
           uint64_t{b.address} < uint64_t{a.address} + a.size;
}

// Each buffer the carving takes pieces from is registered, lies in host memory and overlaps no other
// (an overlap is reported for the later of the two types).
VencCarveResult CheckRegistered(const RegisteredBuffer (&buffers)[3], uint32_t* failedType) {
    for (uint32_t i = 0; i < 3; ++i) {
        const RegisteredBuffer& b = buffers[i];
        // An unneeded buffer is left out here and again as a partner in the overlap test, so stale
        // values in its slot cannot fail the load.
        if (!b.needed) {
            continue;
        }
        *failedType = b.type;
        if (b.address == 0) {
            return VencCarveResult::NotRegistered;
        }
        if (!HFI_IsSharedMemory(b.address, b.size)) {
            return VencCarveResult::OutsideHost;
        }
        // Comparing only with earlier entries covers each pair once, and those entries have
        // already passed the address and range checks.
        for (uint32_t j = 0; j < i; ++j) {
            if (buffers[j].needed && Overlaps(b, buffers[j])) {
                return VencCarveResult::Overlap;
            }
        }
    }
    *failedType = 0;
    return VencCarveResult::Done;
}

// The Worker's pieces: its scratch buffers and the reference buffers from SCRATCH_2, the co-located
// buffers of the reference entries from SCRATCH_1.
void CarveWorker(QuarnVencSession* s, Carver& c, QuarnVencBumpArena& b, QuarnVencBumpArena& arenaC) {
    VencSharedParam* p = &s->param;
    for (uint32_t& address : p->workerScratchA) {
        address = c.Take(arenaC, 8, 256, p->workerScratchSizeA);
    }
    for (uint32_t& address : p->workerScratchB) {
        address = c.Take(arenaC, 8, 256, p->workerScratchSizeB);
    }
    VencMeContext* me = QuarnVencSessionMe(s);
    // The motion-estimate buffers come straight from the arena, not through Take, so a failure has
    // to be recorded by hand. Testing fits first keeps an earlier failed type. A missing context
    // is reported in the same way as lack of room.
    if (c.fits && (me == nullptr || !QuarnVencMeCarveBuffers(p, me, &arenaC))) {
        c.fits = false;
        c.failedType = 8;
    }
    for (uint32_t i = 0; i < p->reconCount && i < QUARN_VENC_DPB_ENTRIES && me != nullptr; ++i) {
        // An entry and its companion share one co-located buffer, so a single piece is taken for
        // both.
        const uint32_t colocated = c.Take(b, 7, 256, p->win_p2b6_size);
        me->dpb[i].colocatedAddr = colocated;
        me->companions[i].colocatedAddr = colocated;
    }
}

void CarveVpx(QuarnVencSession* s, Carver& c, QuarnVencBumpArena& b) {
    VencSharedParam* p = &s->param;
    // The whole block is a single piece, and the addresses below are offsets into it that must
    // follow the layout of Vp8BlockSize. In the example there, the auxiliary buffers start at 256
    // and 3328 and the probability buffers at 6400 and 6912.
    const uint32_t block = c.Take(b, 7, 256, Vp8BlockSize(p));
    p->vp8RegionAddr = block;
    const uint32_t probStride = 256 * QuarnVencCeilDiv(p->vp8BufUnit, 256);
    for (uint32_t i = 0; i < p->vp8PartitionCount && i < 4; ++i) {
        p->vp8AuxBufs[i] = block + 256 + kVp8AuxBuf * i;
    }
    for (uint32_t i = 0; i < p->vp8Partitions && i < 4; ++i) {
        p->vp8ProbBufs[i] = block + 256 + kVp8AuxBuf * p->vp8PartitionCount + probStride * i;
    }
    // One area more than outputCountActual, which is why the loop below runs up to and including
    // that count.
    const uint32_t headers = c.Take(b, 7, 256, kVp8HeaderArea * (p->outputCountActual + 1));
    QuarnVencRing* queue = s->pReorder != nullptr ? s->pReorder->queue : nullptr;
    if (queue != nullptr && c.fits) {
        // Every slot of the Reorder queue gets its header area; the queue stays empty.
        for (uint32_t i = 0; i <= p->outputCountActual; ++i) {
            auto* entry = static_cast<VencReorderEntry*>(QuarnVencRingWriteSlot(queue));
            const uint32_t area = headers + kVp8HeaderArea * i;
            if (entry == nullptr || area == 0) {
                QuarnVencPostError(s, QUARN_VENC_ERR_NULL_POINTER, 0);
                continue;
            }
            entry->vp8HeaderArea = area;
            // The write index serves only as a cursor over the slots here: it steps by hand, wraps
            // at the capacity and is set back to 0 after the loop.
            queue->writeIndex = queue->writeIndex + 1 >= queue->capacity ? 0 : queue->writeIndex + 1;
        }
        queue->writeIndex = 0;
    }
    p->vp8ProbDefaultsDone = 0;
    p->vp8ProbFlagB = 0;
}

void CarveWindows(Carver& c, QuarnVencBumpArena& b) {
    VencSharedParam* p = c.p;
    for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
        // Each search window in use takes two buffers, at entries 2 * i and 2 * i + 1. A window of
        // size 0 takes none and its address entries are not written.
        if (p->searchWindow[i] != 0) {
            p->searchWindowAddr[2 * i] = c.Take(b, 7, 256, p->searchWindow[i]);
            p->searchWindowAddr[2 * i + 1] = c.Take(b, 7, 256, p->searchWindow[i]);
        }
    }
    if (p->enable_pair_process != 0) {
        const uint32_t copy = static_cast<uint32_t>(VencPairWin::SearchCopy);
        const uint32_t second = static_cast<uint32_t>(VencPairWin::SearchSecond);
        for (uint32_t i = 0; i < 2 * QUARN_VENC_SEARCH_WINDOWS; ++i) {
            // With pairing, the SearchCopy entries repeat the addresses just carved, while the
            // SearchSecond entries below get buffers of their own. That makes two rounds of search
            // windows, as the sizing counts them.
            p->pairWinAddr[copy + i] = p->searchWindowAddr[i];
        }
        for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
            if (p->searchWindow[i] != 0) {
                p->pairWinAddr[second + 2 * i] = c.Take(b, 7, 256, p->searchWindow[i]);
                p->pairWinAddr[second + 2 * i + 1] = c.Take(b, 7, 256, p->searchWindow[i]);
            }
        }
    }
    p->winP2b0Addr = c.Twin(b, p->refLineBase, VencPairWin::P2b0);
    p->winP4b2Addr = c.Twin(b, p->winP4b2Size, VencPairWin::P4b2);
    // P4b3 and P4b4 each get half of winP4b2Size; the sizing counts them together as two halves,
    // and again for the second core.
    p->winP4b3Addr = c.Twin(b, p->winP4b2Size / 2, VencPairWin::P4b3);
    p->winP4b4Addr = c.Twin(b, p->winP4b2Size / 2, VencPairWin::P4b4);
    p->winP4b0Addr = c.Twin(b, p->winP4b0Size, VencPairWin::P4b0);
    p->winP4b1Addr = c.Twin(b, p->winP4b1Size, VencPairWin::P4b1);
    p->winP2b1Addr = c.Twin(b, p->winP2b1Size, VencPairWin::P2b1);
    p->winP3b0Addr = c.Twin(b, PrimaryLine(p), VencPairWin::P3b0);
    if (HasTileLine(p)) {
        p->winP3b1Addr = c.Twin(b, p->tileLineSize, VencPairWin::P3b1);
    }
}

void CarveLists(QuarnVencSession* s, Carver& c, QuarnVencBumpArena& b) {
    VencSharedParam* p = &s->param;
    VencWorkerContext* w = s->pWorker;
    QuarnVencPpListPool& pp = w->ppListPool;
    // One list buffer more than there are pipeline frames, whereas the header buffers below are
    // one per frame.
    pp.count = PipelineFrames(p) + 1;
    for (uint32_t i = 0; i < pp.count && i < QUARN_VENC_PP_LIST_BUFFERS; ++i) {
        pp.buffers[i] = c.Take(b, 7, 8, p->ppCmdListSize);
    }
    for (uint32_t i = 0; i < PipelineFrames(p) && i < QUARN_VENC_HEADER_BUFFERS; ++i) {
        pp.headerBuffers[i] = c.Take(b, 7, 256, p->headerCmdBufSize);
    }
    QuarnVencFrameListPool& frames = w->frameListPool;
    // The reserved lists are part of the total in count, not an addition to it.
    frames.reservedCount = ReservedFrameLists(s);
    frames.count = FrameLists(s);
    for (uint32_t i = 0; i < frames.count && i < QUARN_VENC_FRAME_LIST_BUFFERS; ++i) {
        frames.buffers[i] = c.Take(b, 7, 8, p->frameCmdListSize);
    }
    if (HasRefreshMaps(p)) {
        for (uint32_t i = 0; i < p->irMapCount && i < QUARN_VENC_IR_MAPS; ++i) {
            w->irMaps[i].words[0] = c.Take(b, 7, 256, p->irMapSize);
        }
        // The order table takes two bytes per block, and each unit list below two bytes per unit.
        p->irRandomOrderTable = c.Take(b, 7, 8, p->blockCount * 2);
        for (uint32_t i = 0; i < RefreshSlots(p) && i < QUARN_VENC_IR_UNIT_LISTS; ++i) {
            w->irUnitLists[i] = c.Take(b, 7, 8, p->irUnitsPerFrame * 2);
        }
    }
    for (uint32_t i = 0; i < p->listAuxBufCount && i < QUARN_VENC_COST_TABLES; ++i) {
        frames.costTables[i] = c.Take(b, 7, 256, kCostTable);
    }
}

} // namespace

// Fills three entries, in the order SCRATCH, SCRATCH_1, SCRATCH_2. The pieces are not added in the
// order they are carved; that works because each one brings its own alignment allowance. A piece
// added to one pass needs its match in the other, with the same size, count and alignment.
void QuarnVencSizeScratch(QuarnVencSession* s, VencScratchRequirement* requirements) {
    VencSharedParam* p = &s->param;
    const bool pair = p->enable_pair_process != 0;
    Sizer a{.pair = pair};
    Sizer b{.pair = pair};
    Sizer c{.pair = pair};
    if (UsesSecondOutput(p)) {
        a.Add(p->secondOutputSize, p->secondOutputCount, p->bufAlign);
    }
    b.Twin(p->winP1b5Size);
    if (IsVpx(p)) {
        // The same size as Vp8BlockSize, counted in 256-byte units: 12 * 256 is the 3072 bytes of
        // one auxiliary buffer.
        b.Add(256 +
                  (QuarnVencCeilDiv(p->vp8BufUnit, 256) * p->vp8Partitions + 12 * p->vp8PartitionCount) * 256,
              1, 256);
        b.Add(256, p->outputCountActual + 1, 256);
    }
    b.Twin(p->refLineBase);
    b.Twin(p->winP4b2Size);
    b.Add(p->winP4b2Size / 2, 2, 256);
    if (pair) {
        b.Add(p->winP4b2Size / 2, 2, 256);
    }
    b.Twin(p->winP2b1Size);
    b.Twin(p->winP4b0Size);
    b.Twin(p->winP4b1Size);
    for (uint32_t round = 0; round < (pair ? 2u : 1u); ++round) {
        for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
            b.Add(p->searchWindow[i], 2, 256);
        }
    }
    b.Twin(PrimaryLine(p));
    if (HasTileLine(p)) {
        b.Twin(p->tileLineSize);
    }
    b.Add(kAuxWorkA, 1, 256);
    b.Add(kParamSetBuf, 1, 16);
    b.Add(kAuxWorkB, 1, 16);
    // The co-located buffers, one per reference entry. CarveWorker takes them from this buffer
    // even though the rest of its pieces come from the third.
    b.Add(p->win_p2b6_size, p->reconCount, 256);
    b.Add(p->win_p2b9_size, static_cast<uint32_t>(p->winP2bBufCount), 256);
    b.Add(p->win_p2b8_size, static_cast<uint32_t>(p->winP2bBufCount), 256);
    b.Twin(p->winP1b9Size);
    b.Twin(p->winP1b8Size);
    b.Twin(p->winP1b0Size);
    b.Add(p->ppCmdListSize, PipelineFrames(p) + 1, 8);
    b.Add(p->headerCmdBufSize, PipelineFrames(p), 256);
    b.Add(p->frameCmdListSize, FrameLists(s), 8);
    if (HasRefreshMaps(p)) {
        b.Add(p->irMapSize, p->irMapCount, 256);
        b.Add(p->blockCount * 2, 1, 8);
        b.Add(p->irUnitsPerFrame * 2, RefreshSlots(p), 8);
    }
    b.Add(kCostTable, p->listAuxBufCount, 256);
    c.Add(p->workerScratchSizeA, QUARN_VENC_WORKER_SCRATCH_A, 256);
    c.Add(p->workerScratchSizeB, QUARN_VENC_WORKER_SCRATCH_B, 256);
    QuarnVencMEBufferSize(p, &c.arena);
    const Sizer* sizers[3] = {&a, &b, &c};
    for (uint32_t i = 0; i < 3; ++i) {
        // Without a second output the first requirement is set to 0 outright, whatever the unused
        // arena's cursor holds.
        const uint32_t total = i == 0 && !UsesSecondOutput(p) ? 0 : sizers[i]->arena.cursor;
        requirements[i] = {total, 1, 1};
    }
}

// Returns before any address is stored if a registered buffer is refused. With TooSmall, pieces
// carved before the failure keep their addresses, so the stored fields count only after Done.
VencCarveResult QuarnVencCarveScratch(QuarnVencSession* s, uint32_t* failedType) {
    VencSharedParam* p = &s->param;
    const VencInternalBufferSlot& scratch =
        s->internalBufs[static_cast<uint32_t>(VencInternalBuffer::Scratch)];
    const VencInternalBufferSlot& scratch1 =
        s->internalBufs[static_cast<uint32_t>(VencInternalBuffer::Scratch1)];
    const VencInternalBufferSlot& scratch2 =
        s->internalBufs[static_cast<uint32_t>(VencInternalBuffer::Scratch2)];
    // The second and third buffers are needed in every configuration, the first only when there
    // are second outputs to place in it.
    const RegisteredBuffer registered[3] = {
        {scratch.address, scratch.size, 6, UsesSecondOutput(p) && p->secondOutputCount != 0},
        {scratch1.address, scratch1.size, 7, true},
        {scratch2.address, scratch2.size, 8, true},
    };
    const VencCarveResult checked = CheckRegistered(registered, failedType);
    if (checked != VencCarveResult::Done) {
        return checked;
    }
    QuarnVencBumpArena a = {scratch.address, scratch.size};
    QuarnVencBumpArena b = {scratch1.address, scratch1.size};
    QuarnVencBumpArena c = {scratch2.address, scratch2.size};
    Carver carver{p};
    CarveWorker(s, carver, b, c);
    p->winP1b5Addr = carver.Twin(b, p->winP1b5Size, VencPairWin::P1b5);
    if (UsesSecondOutput(p) && p->secondOutputCount != 0) {
        uint32_t addresses[QUARN_VENC_EXTRA_POOL_BUFFERS] = {};
        const uint32_t count = p->secondOutputCount;
        for (uint32_t i = 0; i < count && i < QUARN_VENC_EXTRA_POOL_BUFFERS; ++i) {
            addresses[i] = carver.Take(a, 6, p->bufAlign, p->secondOutputSize);
        }
        // The pool is attached only when every address is valid and the count fits the local
        // array, since VBUF_Attach is given count as the number of addresses.
        if (carver.fits && s->hExtraPool != nullptr && count <= QUARN_VENC_EXTRA_POOL_BUFFERS) {
            VBUF_Attach(s->hExtraPool, count, p->secondOutputSize, addresses, 0);
        }
    }
    if (IsVpx(p)) {
        CarveVpx(s, carver, b);
    }
    CarveWindows(carver, b);
    p->auxWorkBufA = carver.Take(b, 7, 256, kAuxWorkA);
    p->paramSetBuf = carver.Take(b, 7, 16, kParamSetBuf);
    p->auxWorkBufB = carver.Take(b, 7, 16, kAuxWorkB);
    // The count is signed, so zero or a negative value carves nothing.
    for (int32_t i = 0; i < p->winP2bBufCount && i < static_cast<int32_t>(QUARN_VENC_WIN_P2B_BUFS); ++i) {
        p->winP2b9Addrs[i] = carver.Take(b, 7, 256, p->win_p2b9_size);
    }
    for (int32_t i = 0; i < p->winP2bBufCount && i < static_cast<int32_t>(QUARN_VENC_WIN_P2B_BUFS); ++i) {
        p->winP2b8Addrs[i] = carver.Take(b, 7, 256, p->win_p2b8_size);
    }
    p->winP1b9Addr = carver.Twin(b, p->winP1b9Size, VencPairWin::P1b9);
    p->winP1b8Addr = carver.Twin(b, p->winP1b8Size, VencPairWin::P1b8);
    p->winP1b0Addr = carver.Twin(b, p->winP1b0Size, VencPairWin::P1b0);
    CarveLists(s, carver, b);
    p->seqHdrBuf = carver.Take(b, 7, 256, kSeqHdrBuf);
    // One check at the end is enough because Carver keeps the first failure through all the
    // helpers.
    if (!carver.fits) {
        *failedType = carver.failedType;
        return VencCarveResult::TooSmall;
    }
    return VencCarveResult::Done;
}
