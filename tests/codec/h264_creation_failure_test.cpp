// An H.264 session whose creation fails part-way: every part made before the failure is freed again
// before the host driver stops on the failed creation. The heap is made to fail one allocation by
// wrapping its allocator at link time (this binary only).
#include <cstdint>

#include "h264_session_fixture.h"
#include "memheap.h"

namespace {

struct FailPlan {
    uint32_t size = 0;  // the request size to fail
    uint32_t skip = 0;  // requests of that size to serve first
    bool failed = false;
};
FailPlan g_plan;

} // namespace

extern "C" void* __real__Z16QuarnHeap_Mallocj(uint32_t size);
extern "C" void* __wrap__Z16QuarnHeap_Mallocj(uint32_t size) {
    if (g_plan.size != 0 && size == g_plan.size) {
        if (g_plan.skip == 0) {
            g_plan = FailPlan{};
            g_plan.failed = true;
            return nullptr;
        }
        --g_plan.skip;
    }
    return __real__Z16QuarnHeap_Mallocj(size);
}

namespace h264e2e {
namespace {

using CreationFailure = H264SessionTest;

TEST_F(CreationFailure, FailingAtTheSecondOutputQueueFreesEverythingMadeBefore) {
    const uint32_t before = quarn_system_heap.bytes_in_use;
    // The storage of the output-buffer queues: 32 records of 20 bytes; the second is the YUV2 queue's.
    g_plan = FailPlan{32 * 20, 1, false};
    EXPECT_EQ(host->send({20, hfi::SESSION_INIT, kSessionId, 2, 2}), RunResult::Halted);
    EXPECT_TRUE(g_plan.failed);
    EXPECT_EQ(quarn_fatal_record().source, std::string("quarn_session_commands"));
    // What is left is the binding the host driver made for the session.
    EXPECT_EQ(quarn_system_heap.bytes_in_use, before + sizeof(SessionBinding));
    peer.drain();
    EXPECT_TRUE(host->logged("Failed in the creation of yuv2 dqueue."));
}

} // namespace
} // namespace h264e2e
