// Work loops: items run once per queuing, in queue order, on the loop's task; defaults for priority and
// stack; the work-loop area is bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memheap.h"
#include "memory_map.h"
#include "pmx.h"
#include "pmx_test_machine.h"

namespace {

using pmxtest::Events;
using pmxtest::FirmwareRun;

// The work loop that Record and AttachItem use. Each test body must create its loop into this
// before it attaches an item, as the value left by an earlier test belongs to a machine that is
// gone.
PmxWorkLoop* g_loop = nullptr;

void Record(PmxEvent*, void* context) {
    // The loop's thread_memory holds its task's control block, so comparing it with the running
    // task tells where the handler runs. A handler on another task logs "c?" instead of "c", and
    // the final comparison of events fails.
    const bool on_loop_task = orx_self() == static_cast<OrxTcb*>(g_loop->thread_memory);
    Events().push_back(std::string(static_cast<const char*>(context)) + (on_loop_task ? "" : "?"));
}

// Checks with EXPECT rather than ASSERT because GoogleTest's ASSERT macros return without a value
// and cannot be used in a function that returns a pointer. The name is passed as the item's
// context, which Record only reads, hence the const_cast.
PmxEvent* AttachItem(const char* name) {
    PmxEvent* event = nullptr;
    EXPECT_EQ(PMX_EventCreate(PMX_EVENT_ATTR_WORKLOOP, &event, nullptr), 0);
    EXPECT_EQ(PMX_WorkLoopAddItem(g_loop, Record, const_cast<char*>(name), event, nullptr), 0);
    return event;
}

// For events that still have an item: after PMX_WorkLoopRemoveItem the same command returns -1, so
// that case has to call PMX_EventControl directly.
void Trigger(PmxEvent* event) {
    EXPECT_EQ(PMX_EventControl(event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), 0);
}

TEST(PmxWorkLoop, ItemsRunOnceEachInQueueOrderOnTheLoopTask) {
    FirmwareRun run;
    Events().clear();
    // The body runs in the idle task, so the loop's task at priority 150 preempts it whenever an
    // item is queued and the scheduler is unlocked. An ASSERT that fails in here leaves only the
    // lambda; the run itself goes on.
    EXPECT_EQ(run.Run([] {
        ASSERT_EQ(PMX_WorkLoopCreate("Loop", 4096, 150, &g_loop, nullptr), 0);
        PmxEvent* a = AttachItem("a");
        PmxEvent* b = AttachItem("b");
        PmxEvent* c = AttachItem("c");
        // Without the lock each trigger would switch to the loop at once, and c would run twice:
        // c, a, c, b.
        orx_sched_lock(); // queue everything before the loop's task can run
        Trigger(c);
        Trigger(a);
        Trigger(c); // already queued: not queued again
        Trigger(b);
        orx_sched_unlock();
        // The marker lands after c, a and b only if the loop emptied its whole queue during the
        // unlock, before the idle task got to go on.
        Events().push_back("|");
        Trigger(a); // queued anew once it has run
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"c", "a", "b", "|", "a"}));
}

// Runs on a task more urgent than the loop, so that triggered items stay queued until it returns.
void RemoveWhileQueued(PmxEvent*, void*) {
    PmxEvent* a = AttachItem("a");
    PmxEvent* b = AttachItem("b");
    Trigger(a);
    Trigger(b);
    // The first removal finds a still queued and succeeds. The second finds no item on the event
    // and returns -1, so removing twice is refused.
    EXPECT_EQ(PMX_WorkLoopRemoveItem(nullptr, a), 0);
    EXPECT_EQ(PMX_WorkLoopRemoveItem(nullptr, a), -1);
    EXPECT_EQ(PMX_EventControl(a, PMX_EVENT_CMD_TRIGGER, 0, 0, 0), -1); // no item any more
    // One item per event: a second one is refused rather than losing the first.
    EXPECT_EQ(PMX_WorkLoopAddItem(g_loop, Record, const_cast<char*>("x"), b, nullptr), -1);
    // Logged before this handler returns and lets the less urgent loop run, so it must come ahead
    // of b.
    Events().push_back("removed");
}

// Two loops are needed: Driver at 200 outranks Loop at 150, so its handler can trigger items on
// Loop and remove one before Loop gets the processor. The trigger of a succeeded, yet a must be
// missing from the events.
TEST(PmxWorkLoop, RemovingAQueuedItemUnqueuesIt) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        ASSERT_EQ(PMX_WorkLoopCreate("Loop", 4096, 150, &g_loop, nullptr), 0);
        PmxWorkLoop* driver = nullptr;
        ASSERT_EQ(PMX_WorkLoopCreate("Driver", 4096, 200, &driver, nullptr), 0);
        PmxEvent* start = nullptr;
        ASSERT_EQ(PMX_EventCreate(PMX_EVENT_ATTR_WORKLOOP, &start, nullptr), 0);
        ASSERT_EQ(PMX_WorkLoopAddItem(driver, RemoveWhileQueued, nullptr, start, nullptr), 0);
        Trigger(start);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"removed", "b"}));
}

// One row of the table: the priority and stack size passed to PMX_WorkLoopCreate, then the values
// the created task must end up with.
struct DefaultCase {
    uint32_t priority;
    uint32_t stack;
    uint32_t expected_priority;
    uint32_t expected_stack;
};

class PmxWorkLoopDefaults : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(PmxWorkLoopDefaults, PriorityAndStackSize) {
    const DefaultCase c = GetParam();
    FirmwareRun run;
    uint32_t priority = 0;
    uint32_t header_priority = 0;
    uint32_t stack = 0;
    // The results are copied into locals captured by reference, so that they can be compared after
    // the run, when the firmware is no longer executing.
    EXPECT_EQ(run.Run([&] {
        PmxWorkLoop* loop = nullptr;
        ASSERT_EQ(PMX_WorkLoopCreate("Loop", c.stack, c.priority, &loop, nullptr), 0);
        const auto* task = static_cast<const OrxTcb*>(loop->thread_memory);
        priority = task->priority;
        stack = task->stack_size;
        // The object header carries its own copy of the priority in an eight-bit field. It must
        // hold the value after defaulting, not the one asked for, so it is checked against the
        // same expectation as the task.
        header_priority = (loop->header >> PMX_HDR_PRIORITY_SHIFT) & 0xFF;
        EXPECT_EQ(loop->state, 0);
        EXPECT_EQ(loop->header & PMX_HDR_TYPE_MASK, PMX_TYPE_WORKLOOP);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(priority, c.expected_priority);
    EXPECT_EQ(header_priority, c.expected_priority);
    EXPECT_EQ(stack, c.expected_stack);
}

// Priorities 0 and 251 lie just outside the accepted range and become 100, while 1 and 250 are its
// ends and are kept. A stack size of 0 becomes 16384; the others, down to 1024, are taken as
// given.
INSTANTIATE_TEST_SUITE_P(Table, PmxWorkLoopDefaults,
                         ::testing::Values(DefaultCase{0, 0, 100, 16384}, DefaultCase{251, 4096, 100, 4096},
                                           DefaultCase{250, 2048, 250, 2048}, DefaultCase{1, 1024, 1, 1024}));

PmxSync* g_item_lock = nullptr;

void RecordLockHolder(PmxEvent*, void*) {
    // The owner must be the running task and the count exactly 1, so a lock taken twice around the
    // handler would fail as well as one not taken.
    const bool held = g_item_lock->section.owner == orx_self() && g_item_lock->section.count == 1;
    Events().push_back(held ? "handler holds the item's lock" : "handler runs unlocked");
}

TEST(PmxWorkLoop, AnItemsSyncObjectIsHeldAroundItsHandler) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        ASSERT_EQ(PMX_WorkLoopCreate("Loop", 4096, 150, &g_loop, nullptr), 0);
        ASSERT_EQ(PMX_SyncCreate(PMX_SYNC_ATTR_CRITSECT, &g_item_lock, nullptr), 0);
        PmxEvent* event = nullptr;
        ASSERT_EQ(PMX_EventCreate(PMX_EVENT_ATTR_WORKLOOP, &event, nullptr), 0);
        ASSERT_EQ(PMX_WorkLoopAddItem(g_loop, RecordLockHolder, nullptr, event, g_item_lock), 0);
        Trigger(event);
        // The loop is more urgent than the idle task, so the handler has already run when Trigger
        // returns, and the count must be back to 0.
        Events().push_back(g_item_lock->section.count == 0 ? "released after" : "still held");
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"handler holds the item's lock", "released after"}));
}

TEST(PmxWorkLoop, RegisteredLoopTakesTheDefaultsAndDestroyStopsItsTask) {
    FirmwareRun run;
    std::string name;
    uint32_t priority = 0;
    uint32_t stack = 0;
    bool unlinked = false;
    bool heap_back = false;
    EXPECT_EQ(run.Run([&] {
        // Taken before the loop exists, so that the comparison after PMX_WorkLoopDestroy shows
        // whether everything allocated for it came back.
        const uint32_t before = QuarnHeap_BytesInUse();
        PmxWorkLoop* loop = nullptr;
        ASSERT_EQ(PMX_RegisterWorkLoop(140, nullptr, &loop, nullptr), 0);
        auto* task = static_cast<OrxTcb*>(loop->thread_memory);
        name = task->name;
        priority = task->priority;
        stack = task->stack_size;
        EXPECT_EQ(PMX_WorkLoopDestroy(loop), 0);
        // Null links in both directions show that the task is no longer chained to other tasks in
        // the kernel.
        unlinked = task->next == nullptr && task->previous == nullptr;
        heap_back = QuarnHeap_BytesInUse() == before; // loop, its event and its sync object are freed

        // In caller storage, destroying through the object header stamps the header instead.
        static PmxWorkLoop storage;
        // The storage is static because the loop's task and object must not depend on the stack
        // frame of the body.
        ASSERT_EQ(PMX_WorkLoopCreate("Mine", 2048, 150, &loop, &storage), 0);
        EXPECT_EQ(PMX_ObjectDestroy(loop), 0);
        EXPECT_EQ(storage.header, PMX_HDR_DESTROYED);
        EXPECT_EQ(PMX_WorkLoopDestroy(loop), -1);
        EXPECT_EQ(PMX_WorkLoopDestroy(nullptr), -1);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(name, "Workloop");
    EXPECT_EQ(priority, 140u);
    EXPECT_EQ(stack, PMX_WORKLOOP_DEFAULT_STACK);
    EXPECT_TRUE(unlinked);
    EXPECT_TRUE(heap_back);
}

TEST(PmxWorkLoop, ExhaustingTheAreaStopsTheFirmware) {
    FirmwareRun run;
    int created = 0;
    const uint32_t area = FW_WORKLOOP_AREA_END - FW_WORKLOOP_AREA_BASE;
    EXPECT_EQ(run.Run([&] {
        for (;;) {
            PmxWorkLoop* loop = nullptr;
            // Four such stacks leave about 4096 bytes of the area, 1024 for each loop, so four
            // loops fit and a fifth stack does not. The result is not checked because the call
            // that fails never returns.
            PMX_WorkLoopCreate("Big", area / 4 - 1024, 150, &loop, nullptr);
            // Reached only when the creation returned, so the call that halts the firmware is not
            // counted.
            ++created;
        }
    }),
              codecsim::RunResult::Halted);
    EXPECT_EQ(created, 4); // the fifth does not fit; nothing was carved beyond the end
}

} // namespace
