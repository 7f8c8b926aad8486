// Driver-layer events: owned events wake their owner once per wait, callback events call back, and
// commands that do not fit the event's kind are refused.
#include <gtest/gtest.h>

#include "pmx.h"
#include "pmx_test_machine.h"
#include "quarn_thread.h"

namespace {

using pmxtest::FirmwareRun;

// Runs event calls as firmware on a simulated machine. In the first two tests a waiter thread
// blocks on g_event and counts its returns in g_wakeups while the body triggers the event; the
// event must exist before the waiter starts, and the counter is reset before each run. The last
// test needs no waiter and checks return codes and header bits directly.
PmxEvent* g_event = nullptr;
int g_wakeups = 0;

// The count rises after each return from the wait, so it gives the number of completed waits. The
// thread never ends; the run goes idle once it blocks again.
void WaitForever(void*) {
    for (;;) {
        PMX_EventWait(g_event);
        ++g_wakeups;
    }
}

QuarnThread* StartWaiter() {
    ThreadParams params{"Waiter", 150, WaitForever, nullptr, 4096, true};
    QuarnThread* thread = nullptr;
    EXPECT_EQ(QuarnThread_Create(&params, &thread), 0);
    return thread;
}

TEST(PmxEvent, TwoTriggersBeforeTheWaitWakeTheOwnerOnce) {
    FirmwareRun run;
    g_wakeups = 0;
    // Starts at -1, a value no count can have, so a body that stopped early cannot pass for a
    // result.
    int after_two = -1;
    EXPECT_EQ(run.Run([&] {
        ASSERT_EQ(PMX_EventCreate(0, &g_event, nullptr), 0);
        StartWaiter(); // runs at once and blocks in its wait
        // Holds the waiter back so that both triggers land before it can run. The unlock lets it
        // run at once, which is why the count can be read straight afterwards.
        orx_sched_lock();
        EXPECT_EQ(PMX_EventControl(g_event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
        EXPECT_EQ(PMX_EventControl(g_event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
        orx_sched_unlock();
        after_two = g_wakeups;
        EXPECT_EQ(PMX_EventControl(g_event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(after_two, 1);
    EXPECT_EQ(g_wakeups, 2);
}

TEST(PmxEvent, TriggerBeforeTheFirstWaitIsNotLost) {
    FirmwareRun run;
    g_wakeups = 0;
    EXPECT_EQ(run.Run([&] {
        ASSERT_EQ(PMX_EventCreate(0, &g_event, nullptr), 0);
        // Nobody waits yet, so the event has to remember the trigger. The waiter's first wait then
        // returns and its second one blocks, giving 1.
        EXPECT_EQ(PMX_EventControl(g_event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
        StartWaiter();
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(g_wakeups, 1);
}

int g_callback_sum = 0;
// Adds the context to the three arguments, so the sum proves that all four arrived: 100 + 1 + 2 +
// 3 = 106.
int Callback(void* context, uintptr_t a, uintptr_t b, uintptr_t c) {
    g_callback_sum = *static_cast<int*>(context) + static_cast<int>(a + b + c);
    return 0;
}

TEST(PmxEvent, KindsAndRefusedCommands) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        PmxEvent* event = nullptr;
        EXPECT_EQ(PMX_EventCreate(0x40, &event, nullptr), -1);
        EXPECT_EQ(PMX_EventCreate(0x80, &event, nullptr), -1);
        EXPECT_EQ(PMX_EventControl(nullptr, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), -1);
        EXPECT_EQ(PMX_EventWait(nullptr), -1);

        ASSERT_EQ(PMX_EventCreate(PMX_EVENT_ATTR_CALLBACK, &event, nullptr), 0);
        EXPECT_EQ(event->header & 0xF, PMX_TYPE_EVENT);
        EXPECT_NE(event->header & PMX_HDR_ALLOCATED, 0u);
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), -1); // no function yet
        static int context = 100;
        event->callback = Callback;
        event->context = &context;
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_TRIGGER, 1, 2, 3), 0);
        EXPECT_EQ(g_callback_sum, 106);
        // Reset and claim belong to owned events and are refused for a callback event, as is the
        // unknown command 0x800.
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_RESET, 0, 0, 0), -1);
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_CLAIM, 0, 0, 0), -1);
        EXPECT_EQ(PMX_EventControl(event, 0x800, 0, 0, 0), -1);
        EXPECT_EQ(PMX_ObjectDestroy(event), 0);

        // An owned event in caller storage: reset forgets a trigger; destroy stamps the header.
        static PmxEvent storage;
        ASSERT_EQ(PMX_EventCreate(0, &event, &storage), 0);
        EXPECT_NE(event->header & PMX_EVENT_ATTR_OWNED, 0u);
        EXPECT_EQ(event->owner, orx_self());
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
        // A claim leaves the trigger standing; the reset after it clears it.
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_CLAIM, 0, 0, 0), 0);
        EXPECT_EQ(event->triggered, 1u);
        EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_RESET, 0, 0, 0), 0);
        EXPECT_EQ(event->triggered, 0u);
        EXPECT_EQ(PMX_ObjectDestroy(event), 0);
        // The header can still be read after the destroy because the storage belongs to the test,
        // not to the heap.
        EXPECT_EQ(storage.header, PMX_HDR_DESTROYED);
        EXPECT_EQ(PMX_ObjectDestroy(nullptr), -1);
    }),
              codecsim::RunResult::Idle);
}

} // namespace
