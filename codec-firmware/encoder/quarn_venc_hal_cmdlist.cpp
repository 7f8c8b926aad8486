// Register command lists, buffer descriptors, the slice command buffer, the hardware-layer context and
// the replay of a frame's pre-processing lists.
#include <cstddef>
#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_venc_hal.h"

namespace {

// Builds lists of register offset and value pairs, replays them into a core's registers, and packs
// headers and commands for the slice command buffer. List-building and direct register writes
// share RegistersOf, ControlWord and RoundedLimit, so a descriptor is encoded the same way on both
// paths. Lack of room is recorded in an overflow flag that stays set, so a builder can run to its
// end and be checked once. Slice entries are opened, filled through a bit writer and then closed,
// in that order. Pool rotation, context reset and the range arithmetic for scaled pictures
// complete the set.
constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

constexpr uint32_t kCoreBase = 0xE0000000u;
constexpr uint32_t kRefreshSeed = 0x0DEADBEEu;

// Registers of the three descriptor groups: control, address, limit control, limit.
struct DescriptorRegisters {
    uint32_t control;
    uint32_t address;
    uint32_t limitControl;
    uint32_t limit;
};

// Ports 0 and 1 have their own group, and every other port value falls through to the third.
// Within a group the limit registers lie 0x80 above their descriptor counterparts, for example
// 0x3A64 and 0x3AE4.
DescriptorRegisters RegistersOf(uint32_t port) {
    if (port == 0) {
        return {0x3A64, 0x3A60, 0x3AE4, 0x3AE0};
    }
    if (port == 1) {
        return {0x3A5C, 0x3A58, 0x3ADC, 0x3AD8};
    }
    return {0x3A54, 0x3A50, 0x3AD4, 0x3AD0};
}

// Packs four 4-bit fields, port lowest and mode highest; higher bits of an argument are dropped.
// Port 1, buffer 7, sub 0, mode 1 gives 0x1071.
uint32_t ControlWord(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode) {
    return (port & 0xF) | (buffer & 0xF) << 4 | (sub & 0xF) << 8 | (mode & 0xF) << 12;
}

// Rounds up to a multiple of 256: 0 stays 0, 1 becomes 256 and 1000 becomes 1024. The size must
// not exceed 0xFFFFFF00, or the 32-bit sum wraps.
uint32_t RoundedLimit(uint32_t size) {
    return (size + 255u) & ~255u;
}

// The standard generator of the C library, kept here so that the refresh order never changes: the
// multiplier and increment of ISO C's example rand(), high bits.
struct RefreshRandom {
    uint32_t state;
    // The state wraps modulo 2^32 by unsigned arithmetic, and bits 16 to 30 are returned, so a
    // result lies between 0 and 32767.
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFFu;
    }
};

// Steps back from the embedded pool to the worker context around it. The pointer must be the
// frameListPool member of a VencWorkerContext; a pool allocated by itself would give a wrong
// address.
VencWorkerContext* WorkerOf(QuarnVencFrameListPool* pool) {
    return reinterpret_cast<VencWorkerContext*>(reinterpret_cast<uint8_t*>(pool) -
                                                offsetof(VencWorkerContext, frameListPool));
}

} // namespace

// --- Lists ------------------------------------------------------------------------------------------------

QuarnVencCmdList QuarnVencCmdListOn(uint32_t bufferAddress, uint32_t bufferBytes) {
    QuarnVencCmdList list = {};
    list.pairs = hal_fw_ptr_as<QuarnVencCmdPair>(bufferAddress);
    // A null buffer gets capacity 0, so the first append sets overflow. With a non-zero capacity
    // it would pass for a counting list and the lost pairs would go unnoticed. Bytes beyond the
    // last whole pair are not used.
    list.capacity = list.pairs != nullptr ? bufferBytes / sizeof(QuarnVencCmdPair) : 0;
    return list;
}

// A null pair pointer with a non-zero limit makes appends count without storing. The same builder
// function can thus be measured against a capacity before a real buffer is filled.
QuarnVencCmdList QuarnVencCmdListCounting(uint32_t limit) {
    return QuarnVencCmdList{nullptr, 0, limit, 0};
}

// A pair that does not fit is dropped and overflow is set; count stays at the capacity. Nothing
// here clears the flag, so one check after the last append covers the whole list.
void QuarnVencCmdAppend(uint32_t offset, uint32_t value, QuarnVencCmdList* list) {
    if (list->count >= list->capacity) {
        list->overflow = 1;
        return;
    }
    if (list->pairs != nullptr) {
        QuarnVencCmdPair* pair = &list->pairs[list->count];
        // The line touch: at the start of a 32-byte line its first word is read and written back with
        // only bit 0 kept before the line is filled; the pair overwrites it at once.
        uint32_t* word = &pair->offset;
        if ((hal_fw_addr(word) & 31u) == 0) {
            *word &= 1u;
        }
        pair->offset = offset;
        pair->value = value;
    }
    ++list->count;
}

// Searches from the end, because a replay writes the pairs in order and the last one for an offset
// is what the register keeps. The offset must be in the list: a miss raises the assertion.
uint32_t QuarnVencCmdLookup(uint32_t offset, const QuarnVencCmdPair* list, uint32_t count) {
    // The index runs from count down to 1 and is used less one, so the unsigned counter never
    // wraps, even for an empty list.
    for (uint32_t i = count; i > 0; --i) {
        if (list[i - 1].offset == offset) {
            return list[i - 1].value;
        }
    }
    assert_loop(0, __LINE__, kSource, nullptr);
    return 0;
}

// The buffers of a port share one register pair, so the control word naming the buffer goes
// immediately before its address. Another descriptor of the same port must not come between the
// two.
void QuarnVencCmdBufDesc(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                         QuarnVencCmdList* list) {
    const DescriptorRegisters r = RegistersOf(port);
    QuarnVencCmdAppend(r.control, ControlWord(port, buffer, sub, mode) & 0xFFFFu, list);
    QuarnVencCmdAppend(r.address, address, list);
}

void QuarnVencCmdBufLimit(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t limit,
                          QuarnVencCmdList* list) {
    const DescriptorRegisters r = RegistersOf(port);
    QuarnVencCmdAppend(r.limitControl, ControlWord(port, buffer, sub, mode), list);
    QuarnVencCmdAppend(r.limit, limit, list);
}

// Appends four pairs: control, address, limit control, limit. The address must be a multiple of
// 256, and the limit is the size rounded up to 256, so a size of 1000 is bounded at 1024.
void QuarnVencCmdBuffer(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                        uint32_t size, QuarnVencCmdList* list) {
    assert_loop((address & 0xFFu) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    QuarnVencCmdBufDesc(port, buffer, sub, mode, address, list);
    QuarnVencCmdBufLimit(port, buffer, sub, mode, RoundedLimit(size), list);
}

// Unlike QuarnVencCmdBuffer this does not assert alignment, so the caller must pass an address it
// has already aligned.
void QuarnVencCmdBufferNoLimit(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                               QuarnVencCmdList* list) {
    QuarnVencCmdBufDesc(port, buffer, sub, mode, address, list);
    QuarnVencCmdBufLimit(port, buffer, sub, mode, QUARN_VENC_UNBOUNDED_LIMIT, list);
}

// The mask keeps the offset inside the core's own window and relies on the stride being a power of
// two. An offset beyond the stride wraps within the window and does not reach the next core.
uint32_t QuarnVencCoreReg(uint32_t core, uint32_t offset) {
    return kCoreBase + core * QUARN_VENC_CORE_STRIDE + (offset & (QUARN_VENC_CORE_STRIDE - 1));
}

void QuarnVencWriteReg(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(QuarnVencCoreReg(core, offset), value);
}

uint32_t QuarnVencReadReg(uint32_t core, uint32_t offset) {
    return hal_reg_read(QuarnVencCoreReg(core, offset));
}

// Direct counterpart of QuarnVencCmdBufDesc: same registers, same words and same order, but the
// writes reach the core at once.
void QuarnVencHwBufDesc(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                        uint32_t address) {
    const DescriptorRegisters r = RegistersOf(port);
    QuarnVencWriteReg(core, r.control, ControlWord(port, buffer, sub, mode) & 0xFFFFu);
    QuarnVencWriteReg(core, r.address, address);
}

void QuarnVencHwBufLimit(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                         uint32_t limit) {
    const DescriptorRegisters r = RegistersOf(port);
    QuarnVencWriteReg(core, r.limitControl, ControlWord(port, buffer, sub, mode));
    QuarnVencWriteReg(core, r.limit, limit);
}

void QuarnVencHwBuffer(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                       uint32_t address, uint32_t size) {
    assert_loop((address & 0xFFu) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    QuarnVencHwBufDesc(core, port, buffer, sub, mode, address);
    QuarnVencHwBufLimit(core, port, buffer, sub, mode, RoundedLimit(size));
}

void QuarnVencHwBufferNoLimit(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                              uint32_t address) {
    QuarnVencHwBufDesc(core, port, buffer, sub, mode, address);
    QuarnVencHwBufLimit(core, port, buffer, sub, mode, QUARN_VENC_UNBOUNDED_LIMIT);
}

// Order is kept, so where an offset occurs twice the later pair wins. A null list is skipped
// whatever its count.
void QuarnVencReplayList(uint32_t core, const QuarnVencCmdPair* pairs, uint32_t count) {
    if (pairs == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        QuarnVencWriteReg(core, pairs[i].offset, pairs[i].value);
    }
}

// --- Slice command buffer ---------------------------------------------------------------------------------

bool writeSlcCmd(QuarnVencSlcBuffer* b, uint32_t word) {
    // The position is rounded down to a whole word, and the last word that fits starts 4 bytes
    // before the end. The first failure is logged and sets overflow; later calls then fail
    // silently, even if the offset has been moved back.
    const uint32_t at = b->offset & ~3u;
    if (b->overflow != 0 || at + 4 > QUARN_VENC_SLICE_CMD_BYTES) {
        if (b->overflow == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): the slice command buffer overflowed at offset %d\n",
                             "writeSlcCmd", __LINE__, static_cast<int>(at));
            QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
        }
        b->overflow = 1;
        return false;
    }
    std::memcpy(b->base + at, &word, sizeof word);
    b->offset = at + 4;
    return true;
}

// Pads the header so that it and one 4-byte word make a multiple of 16 bytes. For 100 bits, 13
// bytes grow to 28, which are written as 7 words. The padding is put into the caller's array,
// which therefore needs room for up to 15 bytes more than the header.
void QuarnVencSlcCmdPutHeader(QuarnVencSlcBuffer* b, uint32_t bits, uint32_t fillOnes, uint8_t* bytes) {
    uint32_t n = (bits + 7) / 8;
    while ((n + 4) % 16 != 0) {
        bytes[n++] = fillOnes != 0 ? 0xFF : 0x00;
    }
    assert_loop((n + 4) % 16 == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    for (uint32_t i = 0; i < n / 4; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + 4 * i, sizeof word);
        // Words already stored stay in the buffer when a later one fails; the overflow flag tells
        // the caller that the header is incomplete.
        if (!writeSlcCmd(b, word)) {
            return;
        }
    }
}

// Starts the writer 4 bytes past the current word, leaving a gap for the length that is known only
// at the end. With the offset at 0x40 the payload begins at 0x44. The buffer offset itself does
// not move until QuarnVencSlcEndEntry.
void QuarnVencSlcBeginEntry(const QuarnVencSlcBuffer* b, QuarnVencBitWriter* w, uint8_t emulationPrevention) {
    const uint32_t data = (b->offset & ~3u) + 4;
    // The comparison keeps the unsigned subtraction from wrapping near the end of the buffer. An
    // overflowed buffer likewise gives the writer no room.
    const uint32_t room = data < QUARN_VENC_SLICE_CMD_BYTES ? QUARN_VENC_SLICE_CMD_BYTES - data : 0;
    QuarnVencBitWriterInit(w, b->base + data, b->overflow != 0 ? 0 : room, emulationPrevention);
}

// Pads the payload until it and the length word fill a multiple of 16 bytes, flushes it and moves
// the buffer offset past it. A payload of 20 bytes gets 8 more and advances the offset by 28.
void QuarnVencSlcCmdCloseHeader(QuarnVencSlcBuffer* b, QuarnVencBitWriter* w, uint32_t fillOnes) {
    // Padding goes in as whole bytes, so the payload must already end on a byte boundary;
    // otherwise the 16-byte condition could not be met exactly.
    assert_loop(w->accBits % 32 == 0 && w->bitsOut % 8 == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    // The padding is not part of any unit: it is never escaped.
    w->emulationPrevention = 0;
    // Bytes still held in the accumulator count as well as those already put out, since the flush
    // comes after the loop.
    while ((w->bitsOut / 8 + static_cast<uint32_t>(w->accBits) / 8 + 4) % 16 != 0) {
        QuarnVencPutBits(w, fillOnes != 0 ? 0xFF : 0x00, 8);
    }
    QuarnVencBitWriterFlush(w);
    assert_loop((w->bitsOut + 32) % 128 == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    if (!QuarnVencBitWriterFits(w)) {
        b->overflow = 1;
        return;
    }
    b->offset += (w->bitsOut / 32) * 4;
}

// The length word lands in the gap left by QuarnVencSlcBeginEntry and moves the offset to the
// payload, which the close then steps over. Fit is tested first, so no length is written for a
// payload that was cut short. The padding is not added to lengthBits.
void QuarnVencSlcEndEntry(QuarnVencSlcBuffer* b, QuarnVencBitWriter* w, uint32_t lengthBits) {
    if (!QuarnVencBitWriterFits(w)) {
        b->overflow = 1;
        return;
    }
    if (writeSlcCmd(b, lengthBits)) {
        QuarnVencSlcCmdCloseHeader(b, w, 0);
    }
}

// --- Context ----------------------------------------------------------------------------------------------

QuarnVencHalCtx* QuarnVencHalCreate(VencSharedParam*, QuarnVencFrameListPool* frameListPool,
                                    QuarnVencPpListPool* ppListPool, VencIrMapRecord* irMapRecords) {
    auto* ctx = static_cast<QuarnVencHalCtx*>(QuarnMem_Alloc(sizeof(QuarnVencHalCtx)));
    if (ctx == nullptr) {
        return nullptr;
    }
    std::memset(ctx, 0, sizeof *ctx);
    // The pools and records remain the caller's: only their addresses are kept, and
    // QuarnVencHalDestroy frees the context alone.
    ctx->frameListPool = frameListPool;
    ctx->ppListPool = ppListPool;
    ctx->irMapRecords = irMapRecords;
    ctx->irPosition = -1;
    return ctx;
}

// Fills the table with 0 to n-1 and then only swaps entries, so each index appears exactly once.
// The seed is fixed, so equal n gives the same order on every call. The table must hold n 16-bit
// entries.
void QuarnVencShuffleRefreshOrder(uint32_t n, uint16_t* table) {
    if (table == nullptr || n == 0) {
        return;
    }
    RefreshRandom random{kRefreshSeed};
    for (uint32_t i = 0; i < n; ++i) {
        table[i] = static_cast<uint16_t>(i);
    }
    // Forward pass: entry i is swapped with one at i to n-1. For n = 1 neither pass does anything.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const uint32_t j = i + random.next() % (n - i);
        const uint16_t t = table[i];
        table[i] = table[j];
        table[j] = t;
    }
    // Backward pass: entry i is swapped with one at 0 to i. It draws on from the same generator
    // state, so swapping the two passes would change the order.
    for (uint32_t i = n - 1; i >= 1; --i) {
        const uint32_t j = i - random.next() % (i + 1);
        const uint16_t t = table[i];
        table[i] = table[j];
        table[j] = t;
    }
    // The range is in bytes, two per entry, and is cleaned after the last swap so that memory
    // holds the final order.
    QuarnCache_CleanRange(table, n * 2);
}

void QuarnVencHalReset(VencSharedParam* p, uint32_t, QuarnVencHalCtx* ctx) {
    ctx->frameListPool->rotateIndex = 0;
    std::memset(ctx->cropRect, 0, sizeof ctx->cropRect);
    ctx->scaleStepX = 0;
    ctx->scaleStepY = 0;
    ctx->scaleFlags = 0;
    // The worker context is reached through the pool pointer, so the context must have been
    // created with the pool embedded in that worker.
    VencWorkerContext* worker = WorkerOf(ctx->frameListPool);
    for (uint32_t i = 0; i < QUARN_VENC_IR_UNIT_LISTS; ++i) {
        ctx->irUnitLists[i] = hal_fw_ptr_as<uint16_t>(worker->irUnitLists[i]);
    }
    ctx->irRandomOrder = hal_fw_ptr_as<uint16_t>(p->irRandomOrderTable);
    // With no map size the reset ends here, and irPosition and irMapIndex keep their values.
    if (p->irMapSize == 0) {
        return;
    }
    // One map is cleared when pipelineExtra is 0 and two when it is 1, up to the size of the
    // record array. Records without an address are passed over.
    for (uint32_t i = 0; i <= p->pipelineExtra && i < QUARN_VENC_IR_MAPS; ++i) {
        if (void* map = hal_fw_ptr(ctx->irMapRecords[i].words[0])) {
            std::memset(map, 0, p->irMapSize);
        }
    }
    if (p->irMode == 5) {
        QuarnVencShuffleRefreshOrder(p->blockCount, ctx->irRandomOrder);
    }
    // Every slot of a frame is set to 0xFFFF, so no unit from before the reset remains. The second
    // list is touched only when pipelineExtra is set.
    for (uint32_t i = 0; i < p->irUnitsPerFrame; ++i) {
        if (ctx->irUnitLists[0] != nullptr) {
            ctx->irUnitLists[0][i] = 0xFFFF;
        }
        if (p->pipelineExtra != 0 && ctx->irUnitLists[1] != nullptr) {
            ctx->irUnitLists[1][i] = 0xFFFF;
        }
    }
    ctx->irPosition = -1;
    worker->irMapIndex = 0;
}

void QuarnVencHalDestroy(QuarnVencHalCtx* ctx) {
    assert_loop(ctx != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    QuarnMem_Free(ctx);
}

// --- Pool rotation ----------------------------------------------------------------------------------------

uint32_t QuarnVencFramePoolRotating(const QuarnVencFrameListPool* pool) {
    // Rotating buffers come first and reserved ones last. With count 6 and reservedCount 2,
    // indices 0 to 3 rotate and 4 and 5 are reserved. The comparison avoids an unsigned wrap, and
    // a pool with nothing to rotate fails the assertion. The index is not advanced here.
    const uint32_t rotating = pool->count > pool->reservedCount ? pool->count - pool->reservedCount : 0;
    assert_loop(rotating != 0 && pool->rotateIndex < rotating ? 1 : 0, __LINE__, kSource, nullptr);
    return pool->buffers[pool->rotateIndex];
}

// The caller passes the number of rotating buffers, which must match count less reservedCount.
// With 4 of them the index goes 0, 1, 2, 3, 0.
void QuarnVencFramePoolAdvance(QuarnVencFrameListPool* pool, uint32_t rotating) {
    pool->rotateIndex = static_cast<uint8_t>((pool->rotateIndex + 1) % 256);
    if (pool->rotateIndex >= rotating) {
        pool->rotateIndex = 0;
    }
}

uint32_t QuarnVencFramePoolReserved(const QuarnVencFrameListPool* pool, uint32_t index) {
    assert_loop(index < pool->reservedCount && pool->reservedCount <= pool->count ? 1 : 0, __LINE__, kSource,
                nullptr);
    return pool->buffers[pool->count - pool->reservedCount + index];
}

// --- Replay -----------------------------------------------------------------------------------------------

void QuarnVencHalWriteCmdList(VencSharedParam* p, VencFrameTask* task, uint32_t core) {
    // The static list goes first, then the frame's own list, then the output buffers, so the more
    // specific setting wins where a register is written twice.
    QuarnVencReplayList(core, hal_fw_ptr_as<QuarnVencCmdPair>(p->staticPpList), p->staticPpCount);
    // With vpssDsRotation set, the frame's list is replayed for the second job alone.
    if (p->vpssDsRotation == 0 || task->secondJob != 0) {
        QuarnVencReplayList(core, hal_fw_ptr_as<QuarnVencCmdPair>(task->ppList.address), task->ppList.count);
    }
    const bool vpx = p->codec == QUARN_VENC_CODEC_VP8 || p->codec == QUARN_VENC_CODEC_VP9;
    // These codecs split the output in two: buffer 6 takes the first partition and buffer 7 the
    // rest. Both start addresses must be multiples of 256, so firstPartitionSize must be one too,
    // and it must not exceed bitstreamBufSize.
    if (vpx) {
        QuarnVencHwBuffer(core, 1, 6, 0, 0, task->bitstreamAddr, p->firstPartitionSize);
        QuarnVencHwBuffer(core, 1, 7, 0, 0, task->bitstreamAddr + p->firstPartitionSize,
                          p->bitstreamBufSize - p->firstPartitionSize);
    } else {
        QuarnVencHwBuffer(core, 1, 6, 0, 0, task->bitstreamAddr,
                          p->sliceDelivery != 0 ? QUARN_VENC_SLICE_DELIVERY_LIMIT : p->bitstreamBufSize);
    }
    if (task->secondOutputUsed != 0) {
        QuarnVencHwBuffer(core, 1, 7, 0, 1, task->secondOutputAddr, p->secondOutputSize);
    }
}

// --- Arithmetic helpers -----------------------------------------------------------------------------------

uint32_t QuarnVencCeilLog2Blocks(uint32_t a, uint32_t b, uint32_t n) {
    // Rounded-up base-2 logarithm of the whole blocks in an a by b area; partial blocks are
    // dropped. For 1920, 1080 and 64 that is 30 * 16 = 480 blocks, between 256 and 512, so the
    // result is 9. Products of 0 and 1 give 0.
    const uint64_t product = uint64_t{a / n} * (b / n);
    uint32_t k = 0;
    while (k < 63 && (uint64_t{1} << (k + 1)) <= product) {
        ++k;
    }
    return (uint64_t{1} << k) < product ? k + 1 : k;
}

int16_t QuarnVencScaleRangeQ18(int32_t a, int32_t b, uint32_t step, int32_t* lo, int32_t* hi) {
    // The factor is step + 1 with 18 fraction bits, so 262143 means 1.0; then 16 to 31 maps to 18
    // to 33. A range that starts at b + 1 begins exactly one after the hi computed for b, so
    // neighbouring blocks neither overlap nor leave a gap. The products need 64 bits.
    const int64_t s = int64_t{step} + 1;
    if (a > 0) {
        *lo = static_cast<int32_t>(((int64_t{a} - 1) * s >> 18) + 3);
        if (*lo < 0) {
            *lo = 0;
        }
    } else {
        *lo = 0;
    }
    *hi = static_cast<int32_t>((int64_t{b} * s >> 18) + 2);
    return static_cast<int16_t>(*hi - *lo + 1);
}

// Doubles a range with the same joining rule: 0 to 7 gives 0 to 16, and 8 to 15 gives 17 to 32.
int16_t QuarnVencScaleRange2x(int32_t a, int32_t b, int32_t* lo, int32_t* hi) {
    *lo = a > 0 ? 2 * a + 1 : 0;
    if (*lo < 0) {
        *lo = 0;
    }
    *hi = 2 * b + 2;
    return static_cast<int16_t>(*hi - *lo + 1);
}

int16_t QuarnVencScaleRangeBlock(int32_t a, int32_t b, int32_t* lo, int32_t* hi, uint32_t blockSize,
                                 uint32_t factor, uint32_t offset) {
    // Here factor covers a whole block, so the shift divides by 32 or 16 to reach one sample;
    // every size other than 32 uses the shift for 16. With a 32 block, factor 32 * 2^18 and offset
    // 2^18, a = 32 gives 34.
    const uint32_t s = blockSize == 32 ? 5 : 4;
    *lo = a > 0 ? static_cast<int32_t>((((int64_t{a} * factor) >> s) - offset) >> 18) + 3 : 0;
    *hi = static_cast<int32_t>(((int64_t{b} * factor) >> s) >> 18) + 2;
    return static_cast<int16_t>(*hi - *lo + 1);
}

// Tells whether the partial block at the picture's edge has samples left: 2 is set when luma is
// empty and 1 when chroma is. Start and length pass through the optional doubling, then the
// scaling, then the cut at limit. Size 65 with block 64, neither halved nor scaled, leaves 1 luma
// sample and no chroma, so the result is 1.
uint32_t QuarnVencEdgeBlockEmptyFlags(int32_t limit, int32_t size, uint32_t blockSize, uint32_t halve,
                                      uint32_t scaled, uint32_t factor, uint32_t step) {
    const int32_t r = size % static_cast<int32_t>(blockSize);
    if (r == 0) {
        return 0;
    }
    int32_t lumaStart = size - r;
    int32_t lumaLength = r;
    int32_t chromaStart = (size - r) / 2;
    int32_t chromaLength = r / 2;
    int32_t lo = 0;
    int32_t hi = 0;
    if (halve != 0) {
        lumaLength = QuarnVencScaleRange2x(lumaStart, size - 1, &lo, &hi);
        lumaStart = lo;
        chromaLength = QuarnVencScaleRange2x(chromaStart, chromaStart + chromaLength - 1, &lo, &hi);
        chromaStart = lo;
    }
    if (scaled == 0) {
        return (lumaLength < 1 ? 2u : 0u) + (chromaLength < 1 ? 1u : 0u);
    }
    (void)QuarnVencScaleRangeBlock(lumaStart, lumaStart + lumaLength - 1, &lo, &hi, blockSize, factor, step);
    lumaLength = QuarnVencScaleRangeQ18(lumaStart, lumaStart + lumaLength - 1, step, &lo, &hi);
    // A start at or past the limit makes the length zero or negative, which the final test reads
    // as empty. With step 262143, size 65 and limit 66, luma starts at 66 with length 1 and is cut
    // to 0.
    if (lo + lumaLength > limit) {
        lumaLength = limit - lo;
    }
    (void)QuarnVencScaleRangeBlock(chromaStart, chromaStart + chromaLength - 1, &lo, &hi, blockSize / 2,
                                   factor, step);
    chromaLength = QuarnVencScaleRangeQ18(chromaStart, chromaStart + chromaLength - 1, step, &lo, &hi);
    if (lo + chromaLength > limit / 2) {
        chromaLength = limit / 2 - lo;
    }
    return (lumaLength < 1 ? 2u : 0u) | (chromaLength < 1 ? 1u : 0u);
}
