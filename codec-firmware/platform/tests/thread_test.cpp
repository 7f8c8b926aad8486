// Threads: the entry runs on its own task when started, and destroy gives everything back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memheap.h"
#include "pmx_test_machine.h"
#include "quarn_thread.h"

namespace {

using pmxtest::Events;
using pmxtest::FirmwareRun;

// Expects a C string as argument and logs it with the name of the task it runs on, so one entry in
// the log shows both that the thread ran and where.
void Entry(void* argument) {
    Events().push_back(std::string(static_cast<const char*>(argument)) + " on " + orx_self()->name);
}

TEST(Thread, StartRunsTheEntryOnTheThreadsTaskAndDestroyGivesBack) {
    FirmwareRun run;
    Events().clear();
    uint32_t before = 0;
    uint32_t after = 0;
    // ASSERT_* inside the lambda returns from the lambda alone, so the checks after Run still
    // execute and compare whatever was stored by then.
    EXPECT_EQ(run.Run([&] {
        before = QuarnHeap_BytesInUse();
        static char argument[] = "entry";
        // The last member decides whether creation also starts the thread. With false it stays
        // idle until QuarnThread_Start, which is why "created" is logged before the entry's line.
        ThreadParams params{"Worker", 150, Entry, argument, 2048, false};
        QuarnThread* thread = nullptr;
        ASSERT_EQ(QuarnThread_Create(&params, &thread), 0);
        ASSERT_NE(thread, nullptr);
        Events().push_back("created");
        QuarnThread_Start(thread);
        Events().push_back("started");
        EXPECT_EQ(QuarnThread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
        after = QuarnHeap_BytesInUse();
    }),
              codecsim::RunResult::Idle);
    // The entry's line stands before "started", so the new task had its turn before
    // QuarnThread_Start returned to the caller.
    EXPECT_EQ(Events(), (std::vector<std::string>{"created", "entry on Worker", "started"}));
    EXPECT_EQ(after, before);
}

TEST(Thread, StartNowAndBadParameters) {
    FirmwareRun run;
    Events().clear();
    EXPECT_EQ(run.Run([] {
        static char argument[] = "now";
        ThreadParams params{"Eager", 150, Entry, argument, 2048, true};
        QuarnThread* thread = nullptr;
        ASSERT_EQ(QuarnThread_Create(&params, &thread), 0);
        ThreadParams no_entry{"None", 150, nullptr, nullptr, 2048, true};
        // A non-null start value, so that the null check below proves the refused creation wrote
        // the cell itself. Destroying that null cell then has to answer 0.
        QuarnThread* bad = reinterpret_cast<QuarnThread*>(1);
        EXPECT_EQ(QuarnThread_Create(&no_entry, &bad), 1);
        EXPECT_EQ(bad, nullptr);
        EXPECT_EQ(QuarnThread_Destroy(&bad), 0);
    }),
              codecsim::RunResult::Idle);
    EXPECT_EQ(Events(), (std::vector<std::string>{"now on Eager"}));
}

} // namespace
