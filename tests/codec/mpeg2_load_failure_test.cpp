// An MPEG-2 session whose input queue cannot be made at load resources: the host gets the reply 0x1009,
// the session stays LOADED and the firmware goes on serving, so that a later load succeeds. The heap is
// made to fail one request through a link-time wrapper of its allocator (this binary only).
#include "mpeg2_session_fixture.h"
#include "vsys_queue.h"

namespace {

uint32_t g_failSize = 0; // the request size to fail once
bool g_failed = false;

} // namespace

extern "C" void* __real__Z16QuarnHeap_Mallocj(uint32_t size);
extern "C" void* __wrap__Z16QuarnHeap_Mallocj(uint32_t size) {
    if (g_failSize != 0 && size == g_failSize) {
        g_failSize = 0;
        g_failed = true;
        return nullptr;
    }
    return __real__Z16QuarnHeap_Mallocj(size);
}

namespace mpeg2e2e {
namespace {

using LoadFailure = Mpeg2Session;

TEST_F(LoadFailure, AnInputQueueThatCannotBeMadeAnswersLoadResourcesWith0x1009) {
    Open();
    host->set_property(0x20100C, {2, Query().output});
    persist = host->set_buffers(5, kPersistSize, 1)[0];
    g_failSize = sizeof(vsys_queue);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1009u);
    EXPECT_TRUE(g_failed);
    ASSERT_FALSE(machine.halted()) << Halt();
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0u) << "still LOADED, the next load makes the queue";
    host->start();
    EXPECT_EQ(Reply(hfi::START_DONE), 0u);
}

} // namespace
} // namespace mpeg2e2e
