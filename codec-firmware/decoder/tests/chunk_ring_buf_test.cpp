// Chunk ring buffers on the simulated processor: the byte kept free, wrapping of positions at the end,
// write positions set backwards, reservations, moves that pass the end, and the misuse that stops the
// firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "chunk_ring_buf.h"
#include "hal_memory.h"
#include "memheap.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

// The tests below write offsets such as 1023, 1014 and 1020 as plain numbers worked out from this
// size, so changing it means reworking them too.
constexpr uint32_t kSize = 1024;

// Runs body on a firmware task with an open ring attached to kSize bytes of heap memory.
RunResult WithRing(TaskLogRig& rig, const std::function<void(ChunkRingBuf*, uint32_t)>& body) {
    // The lambda given to the rig captures nothing, so the body reaches it through this static
    // pointer. It is set again on every call and points at the caller's argument, which lives
    // until WithRing returns.
    static const std::function<void(ChunkRingBuf*, uint32_t)>* g_body;
    g_body = &body;
    return rig.Run([] {
        ChunkRingBuf* ring = nullptr;
        // A failed ASSERT leaves only this lambda, so the body and the closing steps are skipped
        // while the run itself can still end as Idle.
        ASSERT_EQ(ChunkRingBufOpen(&ring), 1);
        void* memory = QuarnHeap_Malloc(kSize);
        const uint32_t start = hal_fw_addr(memory);
        ChunkRingBufAttach(ring, kSize, start);
        (*g_body)(ring, start);
        // The order matters: a close is refused and leaves the pointer alone until the reset has
        // detached the memory, and the second close then clears the pointer. The ring does not
        // free the block, so the caller does that last. A body that halts the firmware never gets
        // here.
        EXPECT_EQ(ChunkRingBufClose(&ring), 0); // memory still attached: kept
        EXPECT_NE(ring, nullptr);
        ChunkRingBufReset(ring);
        EXPECT_EQ(ChunkRingBufClose(&ring), 1);
        EXPECT_EQ(ring, nullptr);
        QuarnHeap_Free(memory);
    });
}

TEST(ChunkRingBuf, OneByteStaysFreeSoAFullRingHasReadUnequalWrite) {
    TaskLogRig rig;
    ASSERT_EQ(WithRing(rig,
                       [](ChunkRingBuf* ring, uint32_t start) {
                           EXPECT_TRUE(ChunkRingBufIsEmpty(ring));
                           EXPECT_EQ(ChunkRingBufFreeSpace(ring), 1023u);
                           EXPECT_EQ(ChunkRingBufFreeSize_(ring), 1023u);
                           uint32_t first = 0, end = 0;
                           // Even an empty ring refuses its full size, since only 1023 of the 1024
                           // bytes can be used.
                           EXPECT_EQ(ChunkRingBufReserve(ring, 1024, &first, &end), 0);
                           ASSERT_EQ(ChunkRingBufReserve(ring, 1023, &first, &end), 1);
                           EXPECT_EQ(first, start);
                           EXPECT_EQ(end, start + 1023);
                           EXPECT_EQ(ring->write, start); // a reservation moves nothing
                           ChunkRingBufAdvanceWr(ring, 1023);
                           EXPECT_EQ(ChunkRingBufFreeSpace(ring), 0u);
                           EXPECT_FALSE(ChunkRingBufIsEmpty(ring));
                           EXPECT_EQ(ChunkRingBufReserve(ring, 1, &first, &end), 0);
                           // 1023 bytes written less 1000 read leaves 23 unread, so the free space
                           // is 1023 - 23 = 1000. The rewind then drops those 23.
                           EXPECT_EQ(ChunkRingBufAdvanceRdGet(ring, 1000), start + 1000);
                           EXPECT_EQ(ChunkRingBufFreeSpace(ring), 1000u);
                           ChunkRingBufRewind(ring);
                           EXPECT_TRUE(ChunkRingBufIsEmpty(ring));
                           EXPECT_EQ(ring->read, start);
                       }),
              RunResult::Idle)
        << rig.Fatal();
}

TEST(ChunkRingBuf, PositionsWrapAtTheEndAndSetWrCountsAcrossIt) {
    TaskLogRig rig;
    ASSERT_EQ(WithRing(rig,
                       [](ChunkRingBuf* ring, uint32_t start) {
                           ChunkRingBufAdvanceWr(ring, 1000);
                           // Offset 1000 + 24 = 1024 is one past the last byte and must come back
                           // as start. Only 23 bytes were free with the read position at start, so
                           // advancing does not check for room.
                           EXPECT_EQ(ChunkRingBufAdvanceWrGet(ring, 24), start); // exactly to the end
                           ChunkRingBufAdvanceWr(ring, 1000);
                           // 1000 + 30 = 1030, less 1024, is offset 6.
                           EXPECT_EQ(ChunkRingBufAdvanceWrGet(ring, 30), start + 6);
                           // Backwards: size - (old - new) bytes, the way round the ring.
                           ring->write = start + 700;
                           EXPECT_EQ(ChunkRingBufSetWr(ring, start + 600), 1024u - 100u);
                           EXPECT_EQ(ring->write, start + 600);
                           EXPECT_EQ(ChunkRingBufSetWr(ring, start + 650), 50u);
                           // Free space when the write position is behind the read position.
                           ring->read = start + 700;
                           // Write is at 650 and read at 700: 700 - 650 - 1 = 49, the one byte
                           // again kept free.
                           EXPECT_EQ(ChunkRingBufFreeSpace(ring), 49u);
                       }),
              RunResult::Idle)
        << rig.Fatal();
}

TEST(ChunkRingBuf, MoveSplitsWhereEitherRangePassesTheEnd) {
    TaskLogRig rig;
    ASSERT_EQ(WithRing(rig,
                       [](ChunkRingBuf* ring, uint32_t start) {
                           auto* bytes = static_cast<uint8_t*>(hal_fw_ptr(start));
                           for (uint32_t i = 0; i < kSize; ++i) {
                               // Multiplying by 7 gives 256 neighbouring bytes distinct values, so
                               // a copy that is off by a few bytes shows up.
                               bytes[i] = static_cast<uint8_t>(i * 7);
                           }
                           // The source passes the end: 1014..1023 then 0..5 go to 100..115.
                           ChunkRingBufMove(ring, start + 100, start + 1014, 16);
                           for (uint32_t i = 0; i < 16; ++i) {
                               // At i = 9 the source is the last byte, 1023; at i = 10 it is byte
                               // 0.
                               const uint32_t from = (1014 + i) % kSize;
                               EXPECT_EQ(bytes[100 + i], static_cast<uint8_t>(from * 7)) << i;
                           }
                           // The destination passes the end: 200..215 go to 1020..1023 and 0..11.
                           ChunkRingBufMove(ring, start + 1020, start + 200, 16);
                           for (uint32_t i = 0; i < 16; ++i) {
                               // Bytes 200..215 still hold the first pattern, as the earlier move
                               // wrote only 100..115. This move overwrites part of that move's
                               // source, so the two cannot be swapped.
                               EXPECT_EQ(bytes[(1020 + i) % kSize], static_cast<uint8_t>((200 + i) * 7)) << i;
                           }
                       }),
              RunResult::Idle)
        << rig.Fatal();
}

TEST(ChunkRingBuf, WriteBehindReadForTheContiguousSizeIsFatal) {
    TaskLogRig rig;
    EXPECT_EQ(WithRing(rig,
                       [](ChunkRingBuf* ring, uint32_t start) {
                           // Write is still at start, so read is now 10 bytes ahead of it, a state
                           // the contiguous size does not accept.
                           ring->read = start + 10;
                           (void)ChunkRingBufFreeSize_(ring);
                       }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalSource(), "video_decoder_utils");
}

TEST(ChunkRingBuf, AttachWithoutMemoryIsFatal) {
    TaskLogRig rig;
    // WithRing would attach real memory, so this test opens its own ring.
    EXPECT_EQ(rig.Run([] {
        ChunkRingBuf* ring = nullptr;
        ASSERT_EQ(ChunkRingBufOpen(&ring), 1);
        // The size is valid and only the address is zero, which alone must stop the firmware.
        ChunkRingBufAttach(ring, 64, 0);
    }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalSource(), "video_decoder_utils");
}

} // namespace
