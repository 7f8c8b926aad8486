// Round-robin tasks on the simulated processor: priority groups, slot order inside a group, steps that
// keep their bit set, registration rules and the workers' thread records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmx_test_machine.h"
#include "pmx_thread_info.h"
#include "quarn_fatal.h"
#include "quarn_rrtask.h"

namespace {

using codecsim::RunResult;
using pmxtest::Events;
using pmxtest::FirmwareRun;

struct Step {
    const char* name;
    RoundRobinTask* task;
    uint32_t slot;
    int runsBeforeDone; // the step clears its bit after this many runs
    int runs;
    SignalRef alsoWake; // set on the first run when its event is not null
};

void RunStep(void* object) {
    auto* step = static_cast<Step*>(object);
    const QuarnThreadInfo* info = QuarnThread_GetData();
    Events().push_back(std::string(step->name) + "@" + (info != nullptr ? info->name : "none"));
    if (step->runs++ == 0 && step->alsoWake.event != nullptr) {
        QuarnSignal_Set(&step->alsoWake);
    }
    if (step->runs >= step->runsBeforeDone) {
        QuarnSignal_ClearBits(step->task->event, QuarnRRTask_SlotBit(step->slot));
    }
}

// One worker "WrkCr0" with steps registered in the given slots; returns after the worker went idle.
struct Worker {
    RoundRobinTask* task = nullptr;
    TaskClosure closures[QUARN_RR_SLOTS] = {};
    Step steps[QUARN_RR_SLOTS] = {};
    SignalRef refs[QUARN_RR_SLOTS] = {};

    void Create(const char* name = "WrkCr0") {
        static RoundRobinTask storage;
        task = &storage;
        QuarnRRTask_Create(task, 120, name);
        QuarnRRTask_Start(task);
    }
    void Add(uint32_t slot, const char* name, uint32_t group, int runs = 1) {
        steps[slot] = Step{name, task, slot, runs, 0, {}};
        QuarnTaskClosure_Init(&closures[slot], &steps[slot], RunStep);
        EXPECT_EQ(
            QuarnRRTask_RegisterTaskFunction(task, static_cast<int32_t>(slot), &closures[slot], &refs[slot]),
            static_cast<int32_t>(slot));
        QuarnRRTask_AddToGroup(slot, group);
    }
    // Sets several bits at once, so the worker sees them in one snapshot.
    void Wake(uint32_t bits) { QuarnSignal_SetBits(task->event, bits); }
};

Worker& W() {
    static Worker worker;
    return worker;
}

class RoundRobin : public ::testing::Test {
protected:
    void SetUp() override {
        Events().clear();
        W() = Worker{};
    }
    FirmwareRun run;
};

TEST_F(RoundRobin, HighestSlotFirstInsideAGroup) {
    ASSERT_EQ(run.Run([] {
        W().Create();
        W().Add(2, "two", 0);
        W().Add(5, "five", 0);
        W().Wake((1u << 2) | (1u << 5));
    }),
              RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"five@WrkCr0", "two@WrkCr0"}));
}

TEST_F(RoundRobin, LowerGroupsWaitForHigherOnes) {
    ASSERT_EQ(run.Run([] {
        W().Create();
        W().Add(2, "two", 0);
        W().Add(5, "five", 1, 3); // keeps its bit for three runs
        W().Add(4, "four", 0);
        // The first run of "five" gives group 0 work again: it is served before "five" runs again.
        W().steps[5].alsoWake = W().refs[4];
        W().Wake((1u << 2) | (1u << 5));
    }),
              RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"two@WrkCr0", "five@WrkCr0", "four@WrkCr0", "five@WrkCr0",
                                                  "five@WrkCr0"}));
}

TEST_F(RoundRobin, ABitWithoutAClosureIsClearedAndRegistrationRules) {
    static int32_t anySlot = 0;
    static int32_t occupied = 0;
    static int32_t again = 0;
    static uint32_t bitsAfter = 0;
    ASSERT_EQ(run.Run([] {
        W().Create();
        W().Add(0, "zero", 0);
        W().Add(1, "one", 0);
        W().Add(2, "two", 0);
        static TaskClosure other;
        static SignalRef otherRef;
        QuarnTaskClosure_Init(&other, &W().steps[0], RunStep);
        anySlot = QuarnRRTask_RegisterTaskFunction(W().task, QUARN_RR_ANY_SLOT, &other, &otherRef);
        occupied = QuarnRRTask_RegisterTaskFunction(W().task, 1, &other, &otherRef);
        again = QuarnRRTask_RegisterTaskFunction(W().task, 1, &W().closures[1], &W().refs[1]);
        QuarnRRTask_UnregisterTaskFunction(W().task, 3);
        QuarnRRTask_AddToGroup(7, 0);
        W().Wake(1u << 7);
        bitsAfter = QuarnSignal_GetBits(W().task->event);
    }),
              RunResult::Idle);
    EXPECT_EQ(anySlot, 3);
    EXPECT_EQ(occupied, -1);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(bitsAfter & 0xFFFF, 0u);
    EXPECT_TRUE(Events().empty());
}

TEST_F(RoundRobin, RegistrationPointsTheReferenceAtTheSlotBit) {
    static SignalRef ref;
    static uint32_t bitsBefore = 0;
    ASSERT_EQ(run.Run([] {
        W().Create();
        static TaskClosure closure;
        static Step step{"nine", nullptr, 9, 1, 0, {}};
        step.task = W().task;
        QuarnTaskClosure_Init(&closure, &step, RunStep);
        // A stale bit of an empty slot outside every group: dropped, not spun on for ever.
        QuarnSignal_SetBits(W().task->event, 1u << 9);
        (void)QuarnRRTask_RegisterTaskFunction(W().task, 9, &closure, &ref);
        bitsBefore = QuarnSignal_GetBits(W().task->event);
        QuarnRRTask_AddToGroup(9, 5);
        QuarnSignal_Set(&ref);
    }),
              RunResult::Idle);
    EXPECT_EQ(ref.mask, 1u << 9);
    EXPECT_EQ(bitsBefore & (1u << 9), 0u);
    EXPECT_EQ(Events(), std::vector<std::string>{"nine@WrkCr0"});
}

TEST_F(RoundRobin, AWorkerWithAnUnknownNameHasNoThreadRecord) {
    ASSERT_EQ(run.Run([] {
        W().Create("Other1");
        W().Add(0, "zero", 0);
        W().Wake(1u);
    }),
              RunResult::Idle);
    EXPECT_EQ(Events(), std::vector<std::string>{"zero@none"});
}

TEST_F(RoundRobin, SlotsAndGroupsOutOfRangeAreFatal) {
    EXPECT_EQ(run.Run([] { QuarnRRTask_AddToGroup(3, 6); }), RunResult::Halted);
    EXPECT_STREQ(quarn_fatal_record().source, "QuarnRoundRobinTask");
}

TEST_F(RoundRobin, ClosureWithoutObjectDoesNothing) {
    TaskClosure closure;
    QuarnTaskClosure_Init(&closure, nullptr, RunStep);
    QuarnTaskClosure_Run(&closure);
    EXPECT_TRUE(Events().empty());
}

} // namespace
