// Signals: bits with a wake-up, references, and the embedded event of a thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmx_test_machine.h"
#include "quarn_signal.h"
#include "quarn_thread.h"

namespace {

using pmxtest::Events;
using pmxtest::FirmwareRun;

// Shared by the test bodies and the Waiter thread, which gets no argument. It must be bound before
// that thread starts.
SignalRef g_ref;

// Clear removes only the bits of the reference's mask but returns the whole word as it was: 5 with
// mask 1 gives back 5 and leaves 4, and a second call gives back 4.
TEST(Signal, ClearReturnsThePreviousBits) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        SignalEvent* event = nullptr;
        ASSERT_EQ(QuarnSignal_CreateEvent(&event, nullptr), 0);
        // Without a thread the event is a separate object, not an embedded one, so destroying it
        // also nulls the caller's pointer.
        EXPECT_EQ(event->is_static, 0u);
        QuarnSignal_Bind(&g_ref, event, 0x1);
        EXPECT_EQ(QuarnSignal_SetBits(event, 0x5), 0);
        EXPECT_EQ(QuarnSignal_Clear(&g_ref), 0x5u);
        EXPECT_EQ(QuarnSignal_GetBits(event), 0x4u);
        EXPECT_EQ(QuarnSignal_Clear(&g_ref), 0x4u);
        QuarnSignal_DestroyEvent(&event);
        EXPECT_EQ(event, nullptr);
    }),
              codecsim::RunResult::Idle);
}

TEST(Signal, NullEventsAndObjects) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        // On a null event the calls that report a status return 1, while those that return bits
        // give 0. The wait returns as well instead of blocking.
        EXPECT_EQ(QuarnSignal_SetBits(nullptr, 1), 1);
        EXPECT_EQ(QuarnSignal_GetBits(nullptr), 0u);
        EXPECT_EQ(QuarnSignal_ClearBits(nullptr, 1), 0u);
        EXPECT_EQ(QuarnSignal_WaitBits(nullptr, 1), 0u);
        EXPECT_EQ(QuarnSignal_ClaimEvent(nullptr), 1);
        SignalEvent* none = nullptr;
        QuarnSignal_DestroyEvent(&none);
        QuarnSignal signal{};
        // Here 1 means success, the reverse of QuarnSignal_CreateEvent, which returns 0 when it
        // worked.
        EXPECT_EQ(QuarnSignal_Create(&signal, 0x30), 1);
        EXPECT_NE(signal.event, nullptr);
        EXPECT_EQ(signal.mask, 0x30u);
        QuarnSignal_Destroy(&signal);
        EXPECT_EQ(signal.event, nullptr);
        EXPECT_EQ(signal.mask, 0u);
    }),
              codecsim::RunResult::Idle);
}

TEST(Signal, ClaimKeepsAPendingTriggerAndBindOwnerForgetsIt) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        SignalEvent* event = nullptr;
        ASSERT_EQ(QuarnSignal_CreateEvent(&event, nullptr), 0);
        EXPECT_EQ(QuarnSignal_SetBits(event, 0x1), 0); // triggers the event
        // Both calls make the caller the owner. Claiming keeps a trigger that came earlier, so a
        // wake-up is not lost; BindOwner resets it, yet leaves the signal bits alone.
        EXPECT_EQ(QuarnSignal_ClaimEvent(event), 0);
        EXPECT_EQ(event->event->owner, orx_self());
        EXPECT_EQ(event->event->triggered, 1u);
        EXPECT_EQ(QuarnSignal_BindOwner(event), 0);
        EXPECT_EQ(event->event->owner, orx_self());
        EXPECT_EQ(event->event->triggered, 0u);
        EXPECT_EQ(QuarnSignal_GetBits(event), 0x1u); // the bits are the caller's business
        EXPECT_EQ(QuarnSignal_BindOwner(nullptr), 1);
        QuarnSignal_DestroyEvent(&event);
    }),
              codecsim::RunResult::Idle);
}

// A waiting thread: records the bits it woke with and how often it was switched in meanwhile.
void Waiter(void*) {
    // Blocking and resuming raises the thread's switch-in count, so an unchanged count after the
    // wait means it never slept.
    const uint32_t switches = orx_self()->switch_in_count;
    const uint32_t bits = QuarnSignal_Wait(&g_ref);
    Events().push_back("woke " + std::to_string(bits) +
                       (orx_self()->switch_in_count == switches ? " at once" : " after waiting"));
}

QuarnThread* StartWaiter(QuarnThread** thread) {
    // The last field, false, leaves the thread unstarted despite the helper's name. Tests can
    // therefore set bits first and call QuarnThread_Start themselves.
    ThreadParams params{"Waiter", 150, Waiter, nullptr, 4096, false};
    EXPECT_EQ(QuarnThread_Create(&params, thread), 0);
    SignalEvent* event = nullptr;
    // Passing the thread selects the event embedded in it. The reference is then bound with mask
    // 0x2, the one bit Waiter waits for.
    EXPECT_EQ(QuarnSignal_CreateEvent(&event, *thread), 0);
    QuarnSignal_Bind(&g_ref, event, 0x2);
    return *thread;
}

TEST(Signal, WaitOnASetBitReturnsAtOnce) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        QuarnThread* thread = nullptr;
        StartWaiter(&thread);
        // Set before the thread first runs, so its wait finds the bit already there and must not
        // block.
        QuarnSignal_SetBits(g_ref.event, 0x2);
        QuarnThread_Start(thread);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"woke 2 at once"}));
}

TEST(Signal, WaitBlocksUntilABitOfItsMaskArrives) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        QuarnThread* thread = nullptr;
        StartWaiter(&thread);
        QuarnThread_Start(thread);
        Events().push_back("set 1");
        QuarnSignal_SetBits(g_ref.event, 0x1); // not in the mask: the waiter goes back to sleep
        Events().push_back("set 2");
        QuarnSignal_Set(&g_ref);
    }),
              codecsim::RunResult::Idle);
    // The wait returns all bits present, not just those of its mask: the earlier 1 stayed set and
    // joins the 2 to make 3.
    EXPECT_EQ(Events(), (std::vector<std::string>{"set 1", "set 2", "woke 3 after waiting"}));
}

TEST(Signal, ThreadsEmbeddedEventSurvivesDestroy) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        QuarnThread* thread = nullptr;
        StartWaiter(&thread);
        SignalEvent* event = g_ref.event;
        EXPECT_EQ(event, &thread->event);
        EXPECT_EQ(event->is_static, 1u);
        // Destroying an embedded event leaves the pointer and the event usable, because its
        // storage belongs to the thread and goes with QuarnThread_Destroy.
        QuarnSignal_DestroyEvent(&event);
        EXPECT_EQ(event, &thread->event);
        EXPECT_EQ(QuarnSignal_SetBits(event, 0x8), 0);
        EXPECT_EQ(QuarnSignal_GetBits(event), 0x8u);
        EXPECT_EQ(QuarnThread_Destroy(&thread), 0);
    }),
              codecsim::RunResult::Idle);
}

} // namespace
