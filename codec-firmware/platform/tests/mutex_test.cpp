// Mutexes: null mutexes, recursion, try-lock from another task and priority inheritance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmx_test_machine.h"
#include "quarn_mutex.h"
#include "quarn_thread.h"

namespace {

using pmxtest::Events;
using pmxtest::FirmwareRun;

// Globals, because the thread entries are plain functions and the run bodies capture nothing.
QuarnMutex g_mutex = nullptr;
QuarnThread* g_high = nullptr;

TEST(Mutex, NullMutexCallsDoNothing) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        QuarnMutex_Lock(nullptr);
        QuarnMutex_Unlock(nullptr);
        EXPECT_EQ(QuarnMutex_TryLock(nullptr), 0);
        QuarnMutex_Destroy(nullptr);
    }),
              codecsim::RunResult::Idle);
}

// Runs once for each start of the thread, and gives the mutex back if it got it, so the test body
// can destroy it afterwards.
void TryFromOtherTask(void*) {
    const int taken = QuarnMutex_TryLock(g_mutex);
    Events().push_back("try " + std::to_string(taken));
    if (taken == 1) {
        QuarnMutex_Unlock(g_mutex);
    }
}

TEST(Mutex, RecursiveForTheOwnerRefusedToOthers) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        ASSERT_EQ(QuarnMutex_Create(&g_mutex), 0);
        QuarnMutex_Lock(g_mutex);
        // The owner's try-lock succeeds and adds a second level, which is why two unlocks follow
        // below.
        EXPECT_EQ(QuarnMutex_TryLock(g_mutex), 1);
        // The final true starts the thread on creation. At 150 it runs while the mutex is still
        // held and records "try 0"; the explicit start after both unlocks records "try 1".
        ThreadParams params{"Other", 150, TryFromOtherTask, nullptr, 4096, true};
        QuarnThread* other = nullptr;
        ASSERT_EQ(QuarnThread_Create(&params, &other), 0);
        QuarnMutex_Unlock(g_mutex);
        QuarnMutex_Unlock(g_mutex);
        QuarnThread_Start(other);
        QuarnMutex_Destroy(g_mutex);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"try 0", "try 1"}));
}

// Reads the running task's current priority, so a lent priority shows up here.
std::string Priority(const char* who) {
    return std::string(who) + " " + std::to_string(orx_self()->priority);
}

void High(void*) {
    Events().push_back("high locks");
    QuarnMutex_Lock(g_mutex); // held by the low task: lends it this priority
    Events().push_back("high got it");
    QuarnMutex_Unlock(g_mutex);
}

void Low(void*) {
    QuarnMutex_Lock(g_mutex);
    QuarnThread_Start(g_high); // runs at once and blocks on the mutex
    Events().push_back(Priority("low holding"));
    QuarnMutex_Unlock(g_mutex); // hands over to the high task, which runs at once
    Events().push_back(Priority("low after"));
}

TEST(Mutex, OwnerInheritsTheWaitersPriority) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        ASSERT_EQ(QuarnMutex_Create(&g_mutex), 0);
        // Created without starting, so that Low can take the mutex before High asks for it.
        ThreadParams high{"High", 170, High, nullptr, 4096, false};
        ASSERT_EQ(QuarnThread_Create(&high, &g_high), 0);
        ThreadParams low{"Low", 120, Low, nullptr, 4096, false};
        QuarnThread* low_thread = nullptr;
        ASSERT_EQ(QuarnThread_Create(&low, &low_thread), 0);
        QuarnThread_Start(low_thread);
    }),
              codecsim::RunResult::Idle);
    // Low starts at 120, reports 170 while High waits, and is back at 120 by the time it runs
    // again after the unlock.
    EXPECT_EQ(Events(),
              (std::vector<std::string>{"high locks", "low holding 170", "high got it", "low after 120"}));
}

} // namespace
