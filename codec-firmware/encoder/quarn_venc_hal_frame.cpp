// The frame programming entry points: building a frame's lists and header commands ahead of the hardware,
// re-programming the headers and QP after an overflow, starting the pre-processing/search job and the
// stream job, and reading their results back.
#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;
// Ceiling of both watchdog values; Watchdog() clamps to it after scaling the cycle estimate.
constexpr uint32_t kWatchdogCap = 250000000u;
constexpr uint32_t kJobMode = 0x11110;

uint32_t Watchdog(uint32_t estimate, uint32_t frameType) {
    const uint64_t value = uint64_t{estimate} * (frameType == QUARN_VENC_FRAME_I ? 17 : 16);
    return value > kWatchdogCap ? kWatchdogCap : static_cast<uint32_t>(value);
}

// A list already in a buffer, to be extended in place.
QuarnVencCmdList Extend(const VencListSlot& slot, uint32_t bufferBytes) {
    // The list is a local view that starts appending behind the recorded pairs. The slot is not
    // updated through it, so the caller has to store list.count back or the added pairs are not
    // replayed.
    QuarnVencCmdList list = QuarnVencCmdListOn(slot.address, bufferBytes);
    list.count = slot.count;
    return list;
}

void Replay(uint32_t core, const VencListSlot& slot) {
    QuarnVencReplayList(core, hal_fw_ptr_as<QuarnVencCmdPair>(slot.address), slot.count);
}

// The cached frame-level list of a frame class: its slots in the parameter block and its reserved buffer.
struct CachedSlot {
    // Both pointers lead into the parameter block, so a list built through them stays recorded for
    // later frames of the same class.
    uint32_t* list;
    uint32_t* count;
    uint32_t reserved;
};

CachedSlot CachedFor(VencSharedParam* p, uint32_t frameClass) {
    const uint32_t pair = p->pairSlot & 1u;
    if (frameClass == QUARN_VENC_FRAME_I) {
        const uint32_t reserved = p->enable_pair_process != 0 && p->gopCode == 12 ? pair : 0;
        return {&p->cachedFrameListI[pair], &p->cachedFrameCountI[pair], reserved};
    }
    if (frameClass == QUARN_VENC_FRAME_P) {
        return {&p->cachedFrameListP[pair], &p->cachedFrameCountP[pair],
                p->enable_pair_process != 0 ? pair + 1 : 1};
    }
    return {&p->cachedFrameListOther, &p->cachedFrameCountOther, 2u + p->enable_pair_process};
}

// Buffers beyond the reserved ones are reused in rotation: 8 buffers with 3 reserved leave 5. The
// comparison keeps the unsigned subtraction from wrapping when the pool holds no more than its
// reserved buffers.
uint32_t RotatingFrameBuffers(const QuarnVencFrameListPool& pool) {
    return pool.count > pool.reservedCount ? pool.count - pool.reservedCount : 0;
}

// Checks two limits: the list must have stayed inside its buffer, and its pair count must be
// strictly below the per-frame maximum even if the buffer had room.
void CheckTotal(const QuarnVencCmdList& list) {
    assert_loop(list.overflow == 0 && list.count < QUARN_VENC_MAX_FRAME_PAIRS ? 1 : 0, __LINE__, kSource,
                nullptr);
}

} // namespace

// Prepares the register lists of one frame without touching the hardware; QuarnVencHalStartVpp
// replays them later from the slots filled in here. The block builders receive only the session,
// so the offsets stored through p have to be in place before they run.
void QuarnVencHalProgramFrame(QuarnVencSession* session, VencFrameDecision* decision, VencSharedParam* p) {
    VencWorkerContext* w = session->pWorker;
    QuarnVencFrameListPool& pool = w->frameListPool;
    const uint32_t frameClass = decision->frame_type;
    p->rcOffsetCurrent[0] = p->rcOffsetCurrent[1] = 0;
    if (frameClass == QUARN_VENC_FRAME_I) {
        p->rcOffsetPrevious[0] = p->rcOffsetPrevious[1] = 0;
    }
    const VencTuning& t = *p->tuning;
    // The current offsets stay zero unless all of these hold: the mode is on, the frame is a P
    // frame with offsetFlag 1, and the input is exactly 160x80.
    if (t.reg142cMode != 0 && frameClass == QUARN_VENC_FRAME_P && decision->offsetFlag == 1 &&
        p->vpssInWidth == 160 && p->vpssInHeight == 80) {
        p->rcOffsetCurrent[0] = t.reg142cX;
        p->rcOffsetCurrent[1] = t.reg142cY;
    }
    const CachedSlot cached = CachedFor(p, frameClass);
    // A zero address marks a list not built yet. It is built once into a reserved buffer, outside
    // the rotation, and later frames of the class reuse it. A setting the session-level list
    // depends on therefore takes effect only after the slot has been zeroed again.
    if (*cached.list == 0) {
        const uint32_t buffer = QuarnVencFramePoolReserved(&pool, cached.reserved);
        QuarnVencCmdList list = QuarnVencCmdListOn(buffer, p->frameCmdListSize);
        (void)QuarnVencHalBuildSessionLevelList(session, &list);
        assert_loop(list.overflow == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        *cached.list = buffer;
        *cached.count = list.count;
    }
    decision->cachedList = {*cached.list, *cached.count};
    // This buffer belongs to the rotation and is claimed only by the advance further down, so
    // nothing else may take a rotating buffer until this list is complete.
    const uint32_t buffer = QuarnVencFramePoolRotating(&pool);
    QuarnVencCmdList list = QuarnVencCmdListOn(buffer, p->frameCmdListSize);
    (void)QuarnVencHalBlock2800(session, &list);
    (void)QuarnVencHalBlock2400(session, &list);
    (void)QuarnVencHalBlock1800(session, &list);
    (void)QuarnVencHalBlock1C00(session, &list);
    (void)QuarnVencHalBlock2000(session, &list);
    (void)QuarnVencHalBlock1400(session, &list);
    (void)QuarnVencHalBlock3800(session, &list);
    CheckTotal(list);
    // With vpssDsRotation set, the frame runs as two jobs. QuarnVencHalStartVpp replays dynListA
    // for the first and dynListB for the second, so the encoding list goes to B and leaves A to
    // QuarnVencHalProgramStream.
    if (p->vpssDsRotation != 0) {
        decision->dynListB = {buffer, list.count};
    } else {
        decision->dynListA = {buffer, list.count};
    }
    QuarnVencFramePoolAdvance(&pool, RotatingFrameBuffers(pool));
    // The history moves on only after the builders have run, since otherwise previous and current
    // would be equal for every frame.
    p->rcOffsetPrevious[0] = p->rcOffsetCurrent[0];
    p->rcOffsetPrevious[1] = p->rcOffsetCurrent[1];
}

// Builds the stream job's lists and the frame's header commands. The last pool buffer holds the
// static list, built once, and the ones before it rotate together with the header buffers: with a
// count of 4, buffers 0 to 2 rotate and buffer 3 is static.
bool QuarnVencHalProgramPreproc(QuarnVencSession* session, VencFrameDecision* decision, VencSharedParam* p) {
    QuarnVencPpListPool& pool = session->pWorker->ppListPool;
    // At least two buffers are needed, one for the static list and one to rotate.
    assert_loop(pool.count >= 2 && pool.count <= QUARN_VENC_PP_LIST_BUFFERS ? 1 : 0, __LINE__, kSource,
                nullptr);
    const bool mode2 = p->pipelineMode == 2;
    if (p->staticPpList == 0) {
        const uint32_t buffer = pool.buffers[pool.count - 1];
        QuarnVencCmdList list = QuarnVencCmdListOn(buffer, p->ppCmdListSize);
        if (mode2) {
            (void)QuarnVencHalBuildStaticPpList2(session, &list);
        } else {
            (void)QuarnVencHalBuildStaticPpList(session, &list);
        }
        assert_loop(list.overflow == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        p->staticPpList = buffer;
        p->staticPpCount = list.count;
    }
    const uint32_t i = pool.rotateIndex;
    // The index selects both a list buffer and a header buffer, so it must be within both arrays
    // and must not reach the static list's buffer.
    assert_loop(i < pool.count - 1 && i < QUARN_VENC_HEADER_BUFFERS ? 1 : 0, __LINE__, kSource, nullptr);
    const uint32_t headerBuffer = pool.headerBuffers[i];
    QuarnVencSlcBuffer header = {hal_fw_ptr_as<uint8_t>(headerBuffer), 0, 0};
    // The headers are written by the CPU, and their length sets how much of the cache is cleaned
    // so that the hardware finds them in memory. The same length goes into hdrCmd.
    const uint32_t length = QuarnVencHalBuildHeaderCmds(session, &header);
    pool.headerLengths[i] = length;
    (void)QuarnCache_CleanInvalidateRange(headerBuffer, length);
    QuarnVencCmdList list = QuarnVencCmdListOn(pool.buffers[i], p->ppCmdListSize);
    if (mode2) {
        (void)QuarnVencHalBuildFramePpList2(session, &list, decision, headerBuffer);
    } else {
        (void)QuarnVencHalBuildFramePpList(session, &list, decision, headerBuffer);
    }
    assert_loop(list.overflow == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    decision->ppList = {pool.buffers[i], list.count};
    decision->hdrCmd = {headerBuffer, length};
    // Remembers where the slice header entry starts; QuarnVencHalWriteFrameHeaders begins at the
    // task's field of this name when it rewrites the entry.
    decision->sliceStartOffset = decision->header_cmd_pos;
    pool.rotateIndex = static_cast<uint8_t>((pool.rotateIndex + 1) % 256);
    // Wraps before the static buffer: with a count of 4 the index runs 0, 1, 2, 0.
    if (pool.rotateIndex >= pool.count - 1) {
        pool.rotateIndex = 0;
    }
    decision->headerError = header.overflow;
    // The slots are already filled and the pool has already moved on, so returning false undoes
    // nothing; the caller learns of the failure from the result, headerError and the posted error.
    if (header.overflow != 0) {
        // The frame's headers do not fit the part of the buffer the bitstream engine reads: nothing was
        // written past it, and the frame cannot be started.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): frame headers of %d bytes do not fit the header buffer\n",
                         __func__, __LINE__, static_cast<int>(length));
        QuarnVencPostError(session, QUARN_VENC_ERR_TOO_SMALL, QUARN_VENC_SLICE_CMD_BYTES);
        return false;
    }
    return true;
}

// Builds the list that scales or stores the picture instead of encoding it. It draws from the same
// rotation as QuarnVencHalProgramFrame, so a frame that needs both takes two rotating buffers.
void QuarnVencHalProgramStream(QuarnVencSession* session, VencFrameDecision* decision) {
    QuarnVencFrameListPool& pool = session->pWorker->frameListPool;
    const uint32_t buffer = QuarnVencFramePoolRotating(&pool);
    QuarnVencCmdList list = QuarnVencCmdListOn(buffer, session->param.frameCmdListSize);
    (void)QuarnVencHalBuildStreamScalerList(session, &list);
    (void)QuarnVencHalBuildStreamMemoryList(session, &list);
    CheckTotal(list);
    decision->dynListA = {buffer, list.count};
    QuarnVencFramePoolAdvance(&pool, RotatingFrameBuffers(pool));
}

// Rewrites the slice header entry for the QP now in the task and returns the offset reached in the
// command buffer. A missing buffer, a header that does not fit or a codec without a rewrite path
// returns the starting offset unchanged. A headerBuffer of 0 selects the task's own buffer.
uint32_t QuarnVencHalWriteFrameHeaders(VencFrameTask* task, VencSharedParam* p, uint32_t headerBuffer) {
    const uint32_t base = headerBuffer != 0 ? headerBuffer : task->hdrCmd.address;
    QuarnVencSlcBuffer b = {hal_fw_ptr_as<uint8_t>(base), task->sliceStartOffset, 0};
    if (b.base == nullptr) {
        return b.offset;
    }
    if (p->codec == QUARN_VENC_CODEC_VP8) {
        VencVp8Block* vp8 = QuarnVencTaskVp8(task);
        const uint32_t bits = vp8->headerBits;
        uint8_t* header = hal_fw_ptr_as<uint8_t>(vp8->headerBuf);
        // Entries start on a 4-byte boundary with one command word ahead of the payload: an offset
        // of 70 gives 68, and the payload goes to 72.
        const uint32_t at = b.offset & ~3u;
        // The bits are rounded up to whole bytes, so 100 bits take 13, and 16 further bytes must
        // also fit in the command area.
        if (header == nullptr || at + 4 + (bits + 7) / 8 + 16 > QUARN_VENC_SLICE_CMD_BYTES) {
            return b.offset;
        }
        uint8_t* entry = b.base + at + 4;
        // memmove rather than memcpy, as it stays correct if the stored header and the entry
        // overlap.
        std::memmove(entry, header, (bits + 7) / 8);
        if (writeSlcCmd(&b, bits)) {
            QuarnVencSlcCmdPutHeader(&b, bits, 0, entry);
        }
        return b.offset;
    }
    if (p->codec != QUARN_VENC_CODEC_H264 && p->codec != QUARN_VENC_CODEC_HEVC) {
        return b.offset;
    }
    QuarnVencBitWriter w;
    static_assert(sizeof(QuarnVencBitWriter) <= QUARN_VENC_SLICE_HEADER_SNAPSHOT);
    // Works on a copy of the saved writer, which leaves the snapshot in the task intact so that
    // the header can be rewritten again with another QP. The assertion above keeps this copy from
    // reading past the snapshot area.
    std::memcpy(&w, task->sliceHeaderWriter, sizeof w);
    // The entry is written at the task's offset: the part of the header before slice_qp_delta moves there
    // when it is not where the snapshot left it.
    uint8_t* data = b.base + (b.offset & ~3u) + 4;
    const uint32_t prefix = static_cast<uint32_t>(w.cursor - w.start);
    // The comparison comes first because the subtraction is unsigned: an offset beyond the command
    // area would otherwise yield a huge room instead of 0.
    const uint32_t room = QUARN_VENC_SLICE_CMD_BYTES > (b.offset & ~3u) + 4
                              ? QUARN_VENC_SLICE_CMD_BYTES - (b.offset & ~3u) - 4
                              : 0;
    if (prefix > room || w.start == nullptr) {
        return b.offset;
    }
    // Start and cursor have to move together, because the writer continues at the cursor and the
    // prefix length is the distance between them.
    if (w.start != data) {
        std::memmove(data, w.start, prefix);
        w.start = data;
        w.cursor = data + prefix;
    }
    // The saved capacity belonged to the old position, so it is replaced by the space left behind
    // the new one.
    w.capacity = room;
    if (p->codec == QUARN_VENC_CODEC_H264) {
        // The tail takes its QP from the same task field that QuarnVencHalProgramFrameQp programs
        // into the registers; both must see the same value or the header and the coded data
        // disagree.
        QuarnVencH264WriteSliceTail(p, task->head.lead.qp, &w);
    } else {
        QuarnVencHevcWriteSliceTail(p, task->head.lead.qp, task->slice_sao_luma, task->slice_sao_chroma, &w);
    }
    // The alignment bits are taken off, so the entry is closed with the length of the real header
    // bits only.
    QuarnVencSlcEndEntry(&b, &w, w.bitsOut - w.alignBits);
    return b.offset;
}

// Changes the QP of lists already built by appending pairs, not by editing the old ones; in replay
// the later write to a register wins. Each call adds five pairs to dynListA and one to ppList, so
// repeated calls use up buffer space, which the overflow checks guard.
void QuarnVencHalProgramFrameQp(VencFrameTask* task, VencSharedParam* p) {
    const uint32_t qp = task->head.lead.qp;
    const VencTuning& t = *p->tuning;
    QuarnVencCmdList list = Extend(task->dynListA, p->frameCmdListSize);
    const QuarnVencCmdPair* pairs = list.pairs;
    QuarnVencCmdAppend(0x1C24, qp, &list);
    // The upper QP limit depends on codec and bit depth: 127 for VP8, 63 for 10-bit and 51
    // otherwise.
    const uint32_t cap = p->codec == QUARN_VENC_CODEC_VP8 ? 127 : p->bitDepth10 != 0 ? 63 : 51;
    const uint32_t maxQp = qp + t.qpMaxDelta > cap ? cap : qp + t.qpMaxDelta;
    // Compared before subtracting so that the unsigned value stops at 0: a QP of 5 with a delta of
    // 8 gives 0.
    const uint32_t minQp = qp > t.qpMinDelta ? qp - t.qpMinDelta : 0;
    const uint32_t limits = QuarnVencCmdLookup(0x1C48, pairs, list.count);
    // Replaces bits 0 to 15 and 24 to 27 and keeps the rest of the recorded value. With QP 30 and
    // both deltas 10, the limits 40 and 20 give 0x01001428 when the kept bits are zero.
    QuarnVencCmdAppend(0x1C48, (limits & ~0x0F00FFFFu) | maxQp | minQp << 8 | 1u << 24, &list);
    // Copies the QP into all four bytes, one per segment: 30 becomes 0x1E1E1E1E. This needs a QP
    // that fits in a byte.
    uint32_t segments = qp * 0x01010101u;
    if (p->pq_enable != 0) {
        const auto clamp = [minQp, maxQp](int32_t v) {
            return static_cast<uint32_t>(Clamp(v, static_cast<int32_t>(minQp), static_cast<int32_t>(maxQp)));
        };
        const int32_t q = static_cast<int32_t>(qp);
        // Spreads the four segments around the frame QP within the limits just computed. QP 30
        // with limits 20 and 40 gives 26, 29, 32 and 35, packed as 0x23201D1A. The clamp is signed
        // because q - 4 can be negative.
        segments = clamp(q - 4) | clamp(q - 1) << 8 | clamp(q + 2) << 16 | clamp(q + 5) << 24;
    }
    QuarnVencCmdAppend(0x1C5C, segments, &list);
    const uint8_t* table = hal_fw_ptr_as<uint8_t>(task->qpTable);
    // 10-bit HEVC allows a QP above 51, but the cost lookup then uses entry 51. Without a table
    // the cost is 0.
    const uint32_t index = p->codec == QUARN_VENC_CODEC_HEVC && p->bitDepth10 != 0 && qp > 51 ? 51 : qp;
    const uint32_t cost = table != nullptr ? table[index & 0xFF] : 0;
    const uint32_t v1410 = QuarnVencCmdLookup(0x1410, pairs, list.count);
    // Only the 8-bit cost field in bits 3 to 10 changes; the other bits come from the value
    // already in the list, since a replayed pair overwrites the whole register.
    QuarnVencCmdAppend(0x1410, (v1410 & ~Field(0xFF, 10, 3)) | Field(cost, 10, 3), &list);
    const uint32_t v1414 = QuarnVencCmdLookup(0x1414, pairs, list.count);
    QuarnVencCmdAppend(0x1414, (v1414 & ~Field(0xFF, 12, 5)) | Field(qp, 12, 5), &list);
    assert_loop(list.overflow == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    // Makes the appended pairs part of the list that the start function replays.
    task->dynListA.count = list.count;
    QuarnVencCmdList pp = Extend(task->ppList, p->ppCmdListSize);
    if (p->codec == QUARN_VENC_CODEC_H264) {
        const uint32_t v = QuarnVencCmdLookup(0x0E24, pp.pairs, pp.count);
        QuarnVencCmdAppend(0x0E24, (v & ~0x3Fu) | (qp & 0x3F), &pp);
    } else if (p->codec == QUARN_VENC_CODEC_HEVC) {
        const uint32_t v = QuarnVencCmdLookup(0x0E30, pp.pairs, pp.count);
        QuarnVencCmdAppend(0x0E30, (v & ~0x3Fu) | (qp & 0x3F), &pp);
    } else if (p->codec == QUARN_VENC_CODEC_VP8) {
        // This register takes the state of the VP8 coder rather than a QP: range in bits 0 to 7,
        // started from 8, the pending flag at 12, the bit position from 13 and the outstanding
        // count from 18.
        const VencVp8HandOver& c = QuarnVencTaskVp8(task)->handOver;
        QuarnVencCmdAppend(0x0E28,
                           (c.range & 0xFF) | (c.started & 7) << 8 | (c.firstBitPending & 1) << 12 |
                               (c.bitPosition & 0x1F) << 13 | c.outstanding << 18,
                           &pp);
    } else {
        assert_loop(0, __LINE__, kSource, nullptr);
    }
    assert_loop(pp.overflow == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    task->ppList.count = pp.count;
}

// Loads one search or scaling job into a core and starts it. The lists are replayed first, then
// the buffer addresses and job mode are written, and the start registers come last so that the
// core does not begin with the preceding job's setup.
void QuarnVencHalStartVpp(VencSharedParam* p, VencFrameTask* task, const void*, uint32_t core,
                          uint32_t flags) {
    const VencTuning& t = *p->tuning;
    const bool ds = p->vpssDsRotation != 0;
    const bool secondJob = task->secondJob != 0;
    if (!ds) {
        // The cached list goes first, so a register present in both lists ends up with the
        // per-frame value.
        Replay(core, task->cachedList);
        Replay(core, task->dynListA);
    } else if (secondJob) {
        Replay(core, task->cachedList);
        Replay(core, task->dynListB);
    } else {
        Replay(core, task->dynListA);
    }
    uint32_t a;
    // For a grid, the second output wins whenever there are several partitions, even in pipeline
    // mode 2; with a single partition, mode 2 writes straight to the bitstream buffer.
    if (p->heicGridEnable != 0) {
        a = p->pipelineMode == 1 || p->partitionCount > 1 ? task->secondOutputAddr
            : p->pipelineMode == 2                        ? task->bitstreamAddr
                                                          : 0;
    } else if (p->pipelineMode != 1 && task->secondOutputUsed == 0) {
        a = task->bitstreamAddr;
    } else {
        // The first of two jobs writes to the bitstream address; the encoding job uses the second
        // output.
        a = !ds || secondJob ? task->secondOutputAddr : task->bitstreamAddr;
    }
    // The clear covers the entire bitstream buffer and has to finish before the start below, or it
    // could erase what the hardware has written.
    if (task->bitstreamAddr != 0 && p->sliceDelivery != 0) {
        if (void* out = hal_fw_ptr(task->bitstreamAddr)) {
            std::memset(out, 0, p->bitstreamBufSize);
        }
    }
    if (p->codec == QUARN_VENC_CODEC_HEVC) {
        // HEVC divides the area in two, with the tail at the end: a size of 1000 and a reserve of
        // 200 give 800 bytes at a and 200 at a + 800. QuarnVencHalStartVsp repeats this split when
        // it reads the data and must stay in step with it.
        const uint32_t tail = p->secondOutputReserve;
        const uint32_t body = p->secondOutputSize > tail ? p->secondOutputSize - tail : 0;
        QuarnVencHwBuffer(core, 2, 11, 0, 0, a, body);
        QuarnVencHwBuffer(core, 2, 10, 0, 0, a + body, tail);
    } else {
        QuarnVencHwBuffer(core, 2, 11, 0, 0, a, p->secondOutputSize);
    }
    if (p->heicGridEnable != 0) {
        const uint32_t width = p->plane0Stride != 0 ? p->plane0Stride : p->outputWidth;
        const uint32_t height = p->plane0Height != 0 ? p->plane0Height : p->outputHeight;
        // Rounds up so that a partly covered tile at the right edge counts. An output width of
        // 1280 with 512-wide tiles gives 3 per row, so partition 4 lies in row 1, column 1, at x
        // 512 and y 512 for 512-high tiles. The zero tests avoid a division by zero.
        const uint32_t perRow = width != 0 ? (p->outputWidth + width - 1) / width : 1;
        const uint32_t row = perRow != 0 ? task->partitionIndex / perRow : 0;
        const uint32_t column = perRow != 0 ? task->partitionIndex % perRow : 0;
        const uint32_t x = column * width;
        const uint32_t y = row * height;
        const uint32_t stride = p->vpssStride0;
        const uint32_t luma = task->head.sourceBase + p->lumaOffset + y * stride + x;
        // Chroma has half as many rows but the same horizontal byte offset. At x 512, y 512 and
        // stride 1280 the luma offset is 655,872 and the chroma offset 328,192, each before the
        // plane offset.
        const uint32_t chroma = task->head.sourceBase + p->chromaOffset + x + (y * stride) / 2;
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "DEBUG_HEIC: Partition_index %d Xoffset %d Yoffset %d luma_addr %x chroma_addr %x\n",
                         static_cast<int>(task->partitionIndex), static_cast<int>(x), static_cast<int>(y),
                         static_cast<unsigned>(luma), static_cast<unsigned>(chroma));
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\n");
        QuarnVencHwBuffer(core, 6, 6, 0, 1, luma, p->lumaPlaneSize);
        QuarnVencHwBuffer(core, 6, 7, 0, 1, chroma, p->chromaPlaneSize);
    }
    if (t.streamOnlyFrame != 0 || (ds && !secondJob)) {
        // Binds the same region under both values of the fifth argument.
        const auto twice = [core](uint32_t port, uint32_t buffer, uint32_t address, uint32_t size) {
            QuarnVencHwBuffer(core, port, buffer, 0, 0, address, size);
            QuarnVencHwBuffer(core, port, buffer, 0, 1, address, size);
        };
        const uint32_t b = task->bitstreamAddr;
        const uint32_t frame = p->reconSize;
        const uint32_t luma = p->reconLumaSize;
        const uint32_t motion = p->reconMvSize;
        // The picture is laid out from the bitstream address as luma, the rest of the frame, then
        // two motion areas if enabled. With sizes 1000 for luma, 1500 for the frame and 50 for
        // motion, they start at 0, 1000, 1500 and 1550.
        twice(6, 2, b, luma);
        twice(6, 3, b + luma, frame - luma);
        if (p->kprsConfig[1] != 0) {
            twice(7, 2, b + frame, motion);
            twice(7, 3, b + frame + motion, motion);
        }
        if (t.refBufferSets > 1) {
            // The second set keeps the order of the first, but each region is four times as large,
            // so its inner offsets scale by four as well.
            const uint32_t second = b + p->reconSetSize;
            twice(6, 4, second, 4 * luma);
            twice(6, 5, second + 4 * luma, 4 * (frame - luma));
            if (p->kprsConfig[1] != 0) {
                twice(7, 4, second + 4 * frame, 4 * motion);
                twice(7, 5, second + 4 * (frame + motion), 4 * motion);
            }
        }
    }
    QuarnVencWriteReg(core, 0x38D0, kJobMode | (task->head.lead.frameType != QUARN_VENC_FRAME_I ? 1u : 0u));
    // Leaves with the registers loaded but nothing started and no watchdog set.
    if ((flags & QUARN_VENC_START_PROGRAM_ONLY) != 0) {
        return;
    }
    // Says whether this job encodes. A job that only scales or stores the picture writes 0x2800
    // and leaves the search start alone.
    const bool active = ds ? secondJob : t.streamOnlyFrame == 0;
    const auto start = [p, active](uint32_t c) {
        QuarnVencWriteReg(c, 0x2800, 1);
        if (active) {
            // In this mode the stream engine runs along with the search, so it is triggered here,
            // ahead of the search, through the same register that ends QuarnVencHalStartVsp.
            if (p->pipelineMode == 2) {
                QuarnVencWriteReg(c, 0x0C30, 0);
            }
            QuarnVencWriteReg(c, 0x1404, 1);
        }
    };
    start(core);
    if ((flags & QUARN_VENC_START_PAIR) != 0) {
        // Flips the low bit to reach the other core of the pair, 0 and 1 or 2 and 3. Only its
        // start registers are written here, so its lists must have been loaded beforehand.
        start(core ^ 1u);
    }
    QuarnCoreCtrl_SetVppWatchdog(core, Watchdog(p->mbCycleEstimate, task->head.lead.frameType));
}

// Starts the separate stream job on the data the search job left behind. The static list is
// replayed before the frame's own, and the write to 0x0C30 comes last because it starts the
// engine.
void QuarnVencHalStartVsp(VencSharedParam* p, VencVspTask* task, uint32_t core) {
    QuarnVencReplayList(core, hal_fw_ptr_as<QuarnVencCmdPair>(p->staticPpList), p->staticPpCount);
    Replay(core, task->ppList);
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    // HEVC has a second part only if its byte count is nonzero; for the others a partition count
    // outside 1 to 8 is treated as 1.
    const uint32_t partitions =
        hevc ? (task->sliceBytes[1] != 0 ? 2u : 1u)
             : (p->vp8PartitionCount != 0 && p->vp8PartitionCount <= 8 ? p->vp8PartitionCount : 1u);
    for (uint32_t i = 0; i < partitions; ++i) {
        QuarnVencWriteReg(core, 0x0CA0 + 4 * i, task->sliceBytes[i]);
    }
    QuarnVencWriteReg(core, 0x0C48, 0);
    if (hevc) {
        QuarnVencWriteReg(core, 0x0C4C, 0);
    } else {
        uint32_t sum = 0;
        for (uint32_t i = 1; i < partitions; ++i) {
            // Each partition begins on a 16-byte boundary after the one before it: sizes of 100,
            // 50 and 30 give offsets 0, 112 and 176. HEVC needs no such offsets, as its second
            // part has a buffer of its own.
            sum += (task->sliceBytes[i - 1] + 15) & ~15u;
            QuarnVencWriteReg(core, 0x0C48 + 4 * i, sum);
        }
    }
    // Must name the area the search job wrote to, which is the second output in pipeline mode 1.
    const uint32_t work = p->pipelineMode == 1 ? task->secondOutputAddr : task->bitstreamAddr;
    if (hevc) {
        const uint32_t tail = p->secondOutputReserve;
        const uint32_t body = p->secondOutputSize > tail ? p->secondOutputSize - tail : 0;
        QuarnVencHwBuffer(core, 1, 7, 0, 1, work, body);
        QuarnVencHwBuffer(core, 1, 8, 0, 1, work + body, tail);
    } else {
        // All eight buffers share one base address; the offsets written above separate the
        // partitions.
        for (uint32_t buffer = 7; buffer <= 14; ++buffer) {
            QuarnVencHwBuffer(core, 1, buffer, 0, 1, work, p->secondOutputSize);
        }
    }
    if (p->codec == QUARN_VENC_CODEC_VP8 || p->codec == QUARN_VENC_CODEC_VP9) {
        // The output is split so that the first partition has a fixed area and the rest follows
        // it. Buffer 7 here differs from the input binding above in its fifth argument.
        QuarnVencHwBuffer(core, 1, 6, 0, 0, task->bitstreamAddr, p->firstPartitionSize);
        QuarnVencHwBuffer(core, 1, 7, 0, 0, task->bitstreamAddr + p->firstPartitionSize,
                          p->bitstreamBufSize - p->firstPartitionSize);
    } else {
        assert_loop(task->bitstreamAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
        QuarnVencHwBuffer(core, 1, 6, 0, 0, task->bitstreamAddr, p->bitstreamBufSize);
    }
    QuarnCoreCtrl_SetSdeWatchdog(core, Watchdog(p->mbCycleEstimateCopy, task->head.lead.frameType));
    QuarnVencWriteReg(core, 0x0C30, 0);
}

namespace {

// The stream size from the slice list: the end of its last slice.
uint32_t SliceListSize(uint32_t core, uint32_t table) {
    // The table holds an offset and a size for each slice, 8 bytes together. With three slices,
    // the last at 900 and 150 long, the result is 1050. A count of zero would make the index wrap,
    // hence the check.
    const uint32_t n = QuarnVencReadReg(core, 0x0DA4);
    assert_loop(n != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint32_t* pairs = hal_fw_ptr_as<uint32_t>(table);
    if (pairs == nullptr) {
        return 0;
    }
    // The hardware filled the table in memory, so stale cache lines have to go before the CPU
    // reads it.
    QuarnCache_InvalidateRange(table, n * 8);
    return pairs[2 * (n - 1)] + pairs[2 * (n - 1) + 1];
}

uint32_t CounterSize(uint32_t core, const VencSharedParam* p) {
    if (p->codec != QUARN_VENC_CODEC_HEVC && p->sliceModeLive != 2) {
        // Bit 31 is not part of the bit count; the remainder is rounded up to whole bytes.
        return ((QuarnVencReadReg(core, 0x0D90) & 0x7FFFFFFFu) + 7) / 8;
    }
    // Adds three bit counters and a byte counter in 64 bits to avoid wrapping. Counters of 1000, 0
    // and 13 bits with 20 bytes make 1173 bits, which is 147 bytes.
    const uint64_t bits = uint64_t{QuarnVencReadReg(core, 0x0D80)} + QuarnVencReadReg(core, 0x0D88) +
                          QuarnVencReadReg(core, 0x0D84) + 8 * uint64_t{QuarnVencReadReg(core, 0x0D98)};
    return static_cast<uint32_t>((bits + 7) / 8);
}

} // namespace

void QuarnVencHalReadSearchStats(VencVppResult* r, VencSharedParam* p, uint32_t core,
                                 const VencFrameTask* task) {
    const VencTuning& t = *p->tuning;
    // A job that only stored a picture has a fixed size and no search statistics; the other result
    // fields are left as they were.
    if (t.streamOnlyFrame != 0) {
        r->size = p->imageRegionSize;
        return;
    }
    r->estimate[0] = QuarnVencReadReg(core, 0x1550);
    r->estimate[1] = QuarnVencReadReg(core, 0x1554);
    r->partitionBits[0] = 0;
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    const uint32_t partitions = hevc ? 2 : 8;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < partitions; ++i) {
        r->partitionBits[i] = QuarnVencReadReg(core, 0x14CC + 4 * i);
        // For HEVC the second count is recorded but not added. The other codecs round each of the
        // eight partitions up separately, so two of 9 bits count as 4 bytes.
        if (!hevc || i == 0) {
            bytes += (r->partitionBits[i] + 7) / 8;
        }
    }
    const bool sliceList = t.sliceInfoNeeded != 0;
    if (p->pipelineMode != 2) {
        r->size = bytes;
        if (p->sliceDelivery != 0) {
            r->size += QuarnVencReadReg(core, 0x0DAC);
        } else if (sliceList) {
            // Replaces the partition sum rather than adding to it.
            r->size = SliceListSize(core, task->sliceSizeTable);
        }
    } else {
        r->streamBits[0] = QuarnVencReadReg(core, 0x0D80);
        r->streamBits[1] = QuarnVencReadReg(core, 0x0D84);
        r->streamBits[2] = QuarnVencReadReg(core, 0x0D88);
        r->streamBytes = QuarnVencReadReg(core, 0x0D98);
        if (p->sliceDelivery != 0) {
            const uint32_t position = QuarnVencReadReg(core, 0x0DA8);
            const uint32_t written = QuarnVencReadReg(core, 0x0DAC);
            p->streamState.position = position;
            p->streamState.written = written;
            QuarnVencWriteReg(core, 0x0DB4, 1);
            // The amount written is rounded up to 128 bytes unless streaming is off: 300 bytes
            // with a buffer offset of 1024 give 1408, or 1324 without rounding.
            r->size = p->streamingOffLive == 0 ? ((written + 127) & ~127u) + p->streamState.bufferOffset
                                               : written + p->streamState.bufferOffset;
            QuarnDiag_Printf(QUARN_DBG_LOW, "Frame size2: %d! \n", static_cast<int>(r->size));
        } else if (sliceList) {
            r->size = SliceListSize(core, task->sliceSizeTable);
        } else {
            r->size = CounterSize(core, p);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Frame size1: %d! \n", static_cast<int>(r->size));
        }
        if (p->pq_enable != 0) {
            for (uint32_t i = 0; i < 4; ++i) {
                r->streamPq[i] = QuarnVencReadReg(core, 0x0DC8 + 4 * i);
            }
        }
    }
    for (uint32_t i = 0; i < 12; ++i) {
        r->frameStats[i] = QuarnVencReadReg(core, 0x1500 + 4 * i);
    }
    r->frameStats[12] = QuarnVencReadReg(core, 0x1534);
    // The order matters and does not follow the addresses: entries 8 and 9 are the sum and count
    // from which the average QP is computed below.
    const uint32_t words[10] = {0x1538, 0x153C, 0x1544, 0x1548, 0x154C,
                                0x1558, 0x1C68, 0x1C64, 0x155C, 0x1560};
    for (uint32_t i = 0; i < 10; ++i) {
        r->statsWords[i] = QuarnVencReadReg(core, words[i]);
    }
    if (p->codec != QUARN_VENC_CODEC_VP8) {
        const uint32_t sum = r->statsWords[8];
        const uint32_t count = r->statsWords[9];
        // Adding half the count rounds the average to the nearest integer: a sum of 1030 over 40
        // gives 26. A zero count gives 0, and VP8 leaves the field untouched.
        r->frameQp =
            count != 0 ? static_cast<uint32_t>((static_cast<float>(sum) + static_cast<float>(count) / 2.0f) /
                                               static_cast<float>(count))
                       : 0;
    }
    if (p->pq_enable != 0) {
        r->searchPq[0] = QuarnVencReadReg(core, 0x1C6C);
        r->searchPq[1] = QuarnVencReadReg(core, 0x1C70);
    }
    for (uint32_t i = 0; i < 7; ++i) {
        r->ebdWords[i] = QuarnVencReadReg(core, 0x3B10 + 4 * i);
    }
}

void QuarnVencHalReadBitstreamSize(VencVspResult* r, VencSharedParam* p, uint32_t core,
                                   const VencVspTask* task) {
    // The last two counters are stored in the opposite order to streamBits in the search result,
    // so the two arrays cannot be indexed alike.
    r->bits[0] = QuarnVencReadReg(core, 0x0D80);
    r->bits[1] = QuarnVencReadReg(core, 0x0D88);
    r->bits[2] = QuarnVencReadReg(core, 0x0D84);
    if (p->pq_enable != 0) {
        for (uint32_t i = 0; i < 4; ++i) {
            r->streamPq[i] = QuarnVencReadReg(core, 0x0DC8 + 4 * i);
        }
    }
    if (p->tuning->sliceInfoNeeded != 0) {
        r->size = SliceListSize(core, task->sliceSizeTable);
    } else {
        r->size = CounterSize(core, p);
    }
}
