// The multi-stage task queue on the simulated processor: capacities rounded to powers of two, FIFO use
// across the 32-bit wrap, the stage cursors that gate the stream and pixel engines, the writer bounded by
// the slower of two pixel engines, the lead drain and the cursor reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "memheap.h"
#include "task_log_rig.h"
#include "task_queue.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

// Runs body on a firmware task with a fresh queue of 4-byte elements.
void WithQueue(uint32_t capacity, const std::function<void(TaskQ*)>& body) {
    TaskLogRig rig;
    static const std::function<void(TaskQ*)>* g_body;
    static uint32_t g_capacity;
    g_body = &body;
    g_capacity = capacity;
    ASSERT_EQ(rig.Run([] {
        TaskQ* queue = nullptr;
        const uint32_t before = QuarnHeap_BytesInUse();
        ASSERT_EQ(TaskQCreate(&queue, 4, g_capacity), 1);
        (*g_body)(queue);
        TaskQDestroy(&queue);
        EXPECT_EQ(queue, nullptr);
        EXPECT_EQ(QuarnHeap_BytesInUse(), before);
    }),
              RunResult::Idle)
        << rig.Fatal();
}

uint32_t Put(TaskQ* queue, uint32_t value) {
    return static_cast<uint32_t>(TaskQPut(queue, &value));
}
uint32_t PutStaged(TaskQ* queue, uint32_t value) {
    return static_cast<uint32_t>(TaskQPutStaged(queue, &value));
}

struct CapacityCase {
    uint32_t asked;
    uint32_t kept;
};

class TaskQCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(TaskQCapacity, TakesExactlyTheRoundedCapacityOfPuts) {
    const CapacityCase c = GetParam();
    WithQueue(c.asked, [&](TaskQ* queue) {
        EXPECT_EQ(queue->capacity, c.kept);
        for (uint32_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ(Put(queue, i), 1u) << i;
        }
        EXPECT_EQ(Put(queue, 99), 0u);
        uint32_t value = 0;
        for (uint32_t i = 0; i < c.kept; ++i) {
            ASSERT_EQ(TaskQGet(queue, &value), 1);
            EXPECT_EQ(value, i);
        }
        EXPECT_TRUE(TaskQIsEmpty(queue));
        EXPECT_EQ(TaskQGet(queue, &value), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Rounding, TaskQCapacity,
                         testing::Values(CapacityCase{32, 32}, CapacityCase{33, 64}, CapacityCase{3, 4},
                                         CapacityCase{1, 1}));

TEST(TaskQ, FifoKeepsWorkingAcrossTheCounterWrap) {
    WithQueue(8, [](TaskQ* queue) {
        queue->writeIndex = 0xFFFFFFFEu;
        TaskQResetCursors(queue);
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_EQ(Put(queue, 10 + i), 1u);
        }
        EXPECT_EQ(queue->writeIndex, 2u);
        EXPECT_EQ(queue->writeIndex - queue->readCursor, 4u); // four elements held
        uint32_t value = 0;
        ASSERT_EQ(TaskQPeek(queue, &value), 1);
        EXPECT_EQ(value, 10u);
        TaskQAdvance(queue);
        for (uint32_t expected = 11; expected < 14; ++expected) {
            ASSERT_EQ(TaskQGet(queue, &value), 1);
            EXPECT_EQ(value, expected);
        }
        EXPECT_TRUE(TaskQIsEmpty(queue));
    });
}

TEST(TaskQ, WrapAwareOrderOfPixelCursors) {
    WithQueue(4, [](TaskQ* queue) {
        queue->pixelCursor[0] = 0xFFFFFFFFu;
        queue->pixelCursor[1] = 1; // core 1 ahead across the wrap
        EXPECT_EQ(TaskQLeadingPixelCursor(queue), 1u);
        EXPECT_EQ(TaskQSlowerPixelCursor(queue), 0xFFFFFFFFu);
        queue->pixelCursor[1] = 0xFFFFFFFFu;
        EXPECT_EQ(TaskQLeadingPixelCursor(queue), 0xFFFFFFFFu);
        EXPECT_EQ(TaskQSlowerPixelCursor(queue), 0xFFFFFFFFu);
        EXPECT_TRUE(TaskQIsAtOrAhead(5, 5));
        EXPECT_FALSE(TaskQIsAtOrAhead(4, 5));
    });
}

TEST(TaskQ, StreamEngineWaitsForTheColocatedStageAndPixelEnginesForBothStages) {
    WithQueue(8, [](TaskQ* queue) {
        uint32_t value = 0;
        ASSERT_EQ(PutStaged(queue, 0xA0), 1u);
        ASSERT_EQ(PutStaged(queue, 0xA1), 1u);
        EXPECT_TRUE(TaskQVspIsEmpty(queue)); // written, but no co-located buffer yet
        EXPECT_EQ(TaskQPeekVsp(queue, &value), 0);
        ASSERT_EQ(TaskQPeekColStage(queue, &value), 1);
        EXPECT_EQ(value, 0xA0u);
        TaskQAdvanceColStage(queue);
        ASSERT_EQ(TaskQPeekVsp(queue, &value), 1);
        EXPECT_EQ(value, 0xA0u);
        TaskQAdvanceVsp(queue);
        EXPECT_TRUE(TaskQVspIsEmpty(queue)); // 0xA1 has no co-located buffer

        // The stream engine has passed picture 0 but the output-buffer stage has not.
        EXPECT_TRUE(TaskQVppIsEmpty(queue));
        EXPECT_EQ(TaskQPeekVpp(queue, &value, 0), 0);
        TaskQAdvanceYuvStage(queue);
        EXPECT_FALSE(TaskQVppIsEmpty(queue));
        ASSERT_EQ(TaskQPeekVpp(queue, &value, 0), 1);
        EXPECT_EQ(value, 0xA0u);
        TaskQAdvanceVpp(queue, 0);
        TaskQVppShare(queue, 0);
        EXPECT_EQ(queue->pixelCursor[1], 1u);

        // And the other way round: output buffer attached, stream engine not yet run.
        TaskQAdvanceYuvStage(queue);
        EXPECT_TRUE(TaskQVppIsEmpty(queue));
        TaskQAdvanceColStage(queue);
        TaskQAdvanceVsp(queue);
        EXPECT_FALSE(TaskQVppIsEmpty(queue));
    });
}

TEST(TaskQ, WithBothCoresTheSlowerPixelEngineBoundsTheWriter) {
    WithQueue(4, [](TaskQ* queue) {
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_EQ(PutStaged(queue, i), 1u);
        }
        queue->colCursor = queue->vspCursor = queue->yuvCursor = 4;
        queue->pixelCursor[1] = 3; // core 1 has caught up, core 0 is four pictures behind
        EXPECT_EQ(PutStaged(queue, 4), 0u);
        // Core 0 catches up to the leading cursor: three slots become free.
        TaskQVppCatchUp(queue, 0);
        EXPECT_EQ(queue->pixelCursor[0], 3u);
        for (uint32_t i = 4; i < 7; ++i) {
            EXPECT_EQ(PutStaged(queue, i), 1u) << i;
        }
        EXPECT_EQ(PutStaged(queue, 7), 0u);
        // Core 0 reads with its own cursor, not the leading one.
        queue->pixelCursor[0] = 3;
        queue->pixelCursor[1] = 4;
        uint32_t value = 0;
        ASSERT_EQ(TaskQPeekVpp(queue, &value, 0), 0); // leading cursor 4 = yuv cursor: nothing ready
        queue->yuvCursor = queue->vspCursor = queue->colCursor = 5;
        ASSERT_EQ(TaskQPeekVpp(queue, &value, 0), 1);
        EXPECT_EQ(value, 3u);
    });
}

TEST(TaskQ, LeadDrainTakesWhatNoPixelEngineFinishedThenResetEmptiesEveryStage) {
    WithQueue(8, [](TaskQ* queue) {
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(PutStaged(queue, 0x50 + i), 1u);
        }
        queue->pixelCursor[0] = 1;
        queue->pixelCursor[1] = 2;
        std::vector<uint32_t> drained;
        uint32_t value = 0;
        while (TaskQGetVppLead(queue, &value) == 1) {
            drained.push_back(value);
        }
        EXPECT_EQ(drained, (std::vector<uint32_t>{0x52, 0x53, 0x54}));
        TaskQResetCursors(queue);
        EXPECT_EQ(TaskQPeek(queue, &value), 0);
        EXPECT_EQ(TaskQPeekColStage(queue, &value), 0);
        EXPECT_EQ(TaskQPeekYuvStage(queue, &value), 0);
        EXPECT_EQ(TaskQPeekVsp(queue, &value), 0);
        EXPECT_EQ(TaskQPeekVpp(queue, &value, 1), 0);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(PutStaged(queue, i), 1u);
        }
        EXPECT_EQ(PutStaged(queue, 8), 0u);
    });
}

TEST(TaskQ, CreationThatTheHeapCannotServeLeavesNothingBehind) {
    TaskLogRig rig;
    ASSERT_EQ(rig.Run([] {
        const uint32_t before = QuarnHeap_BytesInUse();
        TaskQ* queue = reinterpret_cast<TaskQ*>(0x1);
        EXPECT_EQ(TaskQCreate(&queue, 0x100000, 0x800), 0); // 2 GiB of storage
        EXPECT_EQ(queue, nullptr);
        EXPECT_EQ(QuarnHeap_BytesInUse(), before);
        TaskQDestroy(&queue); // a null queue is accepted
    }),
              RunResult::Idle)
        << rig.Fatal();
}

} // namespace
