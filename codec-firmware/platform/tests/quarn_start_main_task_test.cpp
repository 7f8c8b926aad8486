// The start-up routine with recording components: what it creates, with which names and priorities, in
// which order it binds, installs the doorbell, writes the handshake and starts the tasks, and how it
// unwinds when a creation fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal_memory.h"
#include "host_peer.h"
#include "machine.h"
#include "quarn_main_task.h"
#include "quarn_vectors.h"

namespace {

using codecsim::HostPeer;
using codecsim::RunResult;

struct FakeTask {
    std::string name;
};

struct Recording {
    std::vector<std::string> calls;
    int failAt = -1; // index of the creation that fails, -1: none
    int creations = 0;
    FakeTask tasks[10];
};
Recording g_rec;

void Record(const std::string& call) {
    g_rec.calls.push_back(call);
}
std::string Name(void* task) {
    return task == nullptr ? "null" : static_cast<FakeTask*>(task)->name;
}

// A creation: null when it is the one chosen to fail.
void* Create(const std::string& name) {
    const int index = g_rec.creations++;
    if (index == g_rec.failAt) {
        Record("failed " + name);
        return nullptr;
    }
    g_rec.tasks[index].name = name;
    return &g_rec.tasks[index];
}

std::string Register(uint32_t address) {
    return std::to_string(hal_reg_read(address));
}

const QuarnMainComponents kComponents = {
    [] {
        // The interrupt controller is set up before the core controller: line 15 already enabled.
        Record("coreCtrlInit line15=" + std::to_string((hal_reg_read(0xE00DF010) >> 15) & 1));
    },
    [] { Record("coreCtrlDeinit"); },
    [](uint32_t priority, const char* name) -> void* {
        Record("create " + std::string(name) + " " + std::to_string(priority));
        return Create(name);
    },
    [](void* task) {
        Record("start " + Name(task) + " 2010=" + Register(0xE00D2010) + " 2100=" + Register(0xE00D2100));
    },
    [](void* task) { Record("destroy " + Name(task)); },
    [](uint32_t priority) -> void* {
        Record("create HwRset " + std::to_string(priority));
        return Create("HwRset");
    },
    [](void* task) { Record("start " + Name(task)); },
    [](void* task) { Record("destroy " + Name(task)); },
    [](uint32_t priority, const char* name) -> void* {
        Record("create " + std::string(name) + " " + std::to_string(priority));
        return Create(name);
    },
    [](void* task) { Record("start " + Name(task)); },
    [](void* task) { Record("destroy " + Name(task)); },
    [](uint32_t core, void* const (&tasks)[QUARN_RR_TASKS_PER_CORE], void* hwReset) {
        std::string call = "bind " + std::to_string(core);
        for (void* task : tasks) {
            call += " " + Name(task);
        }
        Record(call + " " + Name(hwReset));
    },
    [](void* driver) {
        hal_reg_write(0xE00DF01C, 1u << 15); // acknowledge the doorbell line
        Record("doorbell " + Name(driver));
    },
};

class MainTaskTest : public ::testing::Test {
protected:
    MainTaskTest() { g_rec = Recording{}; }

    static void Reset() {
        QuarnMain_SetComponents(&kComponents);
        QuarnVectors_Reset();
    }

    std::vector<std::string> CallsStartingWith(const std::string& prefix) {
        std::vector<std::string> result;
        for (const std::string& call : g_rec.calls) {
            if (call.rfind(prefix, 0) == 0) {
                result.push_back(call);
            }
        }
        return result;
    }

    codecsim::Machine machine;
    HostPeer peer{machine, Reset};
};

TEST_F(MainTaskTest, CreatesBindsInstallsAndStartsInItsOrder) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    const std::vector<std::string> expected = {
        "coreCtrlInit line15=1",
        "create WrkCr0 120",
        "create RrdCr0 130",
        "create SdeCr0 160",
        "create VppCr0 170",
        "create WrkCr1 120",
        "create RrdCr1 130",
        "create SdeCr1 160",
        "create VppCr1 170",
        "create HwRset 180",
        "create HostDr 140",
        "bind 0 WrkCr0 RrdCr0 SdeCr0 VppCr0 HwRset",
        "bind 1 WrkCr1 RrdCr1 SdeCr1 VppCr1 HwRset",
        // The handshake words are written before the first task starts.
        "start WrkCr0 2010=1 2100=3",
        "start RrdCr0 2010=1 2100=3",
        "start SdeCr0 2010=1 2100=3",
        "start VppCr0 2010=1 2100=3",
        "start WrkCr1 2010=1 2100=3",
        "start RrdCr1 2010=1 2100=3",
        "start SdeCr1 2010=1 2100=3",
        "start VppCr1 2010=1 2100=3",
        "start HwRset",
        "start HostDr",
    };
    EXPECT_EQ(g_rec.calls, expected);
    // The doorbell line reaches its handler with the host driver as argument.
    peer.ring_doorbell();
    ASSERT_EQ(peer.run(), RunResult::Idle);
    EXPECT_EQ(CallsStartingWith("doorbell"), std::vector<std::string>{"doorbell HostDr"});
    EXPECT_EQ(Name(QuarnMain_Tasks().hostDriver), "HostDr");
    EXPECT_EQ(Name(QuarnMain_Tasks().rr[1][static_cast<uint32_t>(QuarnRRKind::PixelEngine)]), "VppCr1");
}

TEST_F(MainTaskTest, TeardownDeinitialisesTheCoreControllerAndDestroysEveryTask) {
    ASSERT_EQ(peer.release(), RunResult::Idle);
    g_rec.calls.clear();
    QuarnMain_Teardown();
    ASSERT_FALSE(g_rec.calls.empty());
    EXPECT_EQ(g_rec.calls[0], "coreCtrlDeinit");
    std::vector<std::string> destroyed = CallsStartingWith("destroy");
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<std::string>{"destroy HostDr", "destroy HwRset", "destroy RrdCr0",
                                                   "destroy RrdCr1", "destroy SdeCr0", "destroy SdeCr1",
                                                   "destroy VppCr0", "destroy VppCr1", "destroy WrkCr0",
                                                   "destroy WrkCr1"}));
    EXPECT_EQ(QuarnMain_Tasks().hostDriver, nullptr);
}

class MainTaskFailure : public MainTaskTest, public ::testing::WithParamInterface<int> {};

TEST_P(MainTaskFailure, DestroysWhatWasCreatedAndStartsNothing) {
    g_rec.failAt = GetParam();
    // What follows a start-up hook that gave up is the kernel's (its idle body stops calling the idle
    // hook); only the unwinding is the routine's.
    (void)peer.release();
    std::vector<std::string> created;
    for (int i = 0; i < GetParam(); ++i) {
        created.push_back("destroy " + g_rec.tasks[i].name);
    }
    std::vector<std::string> destroyed = CallsStartingWith("destroy");
    std::sort(created.begin(), created.end());
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, created);
    EXPECT_TRUE(CallsStartingWith("start").empty());
    EXPECT_TRUE(CallsStartingWith("bind").empty());
    EXPECT_TRUE(peer.wrapper().values_written(codecsim::WRAPPER_DOORBELL_READY).empty());
    const QuarnMainTasks& tasks = QuarnMain_Tasks();
    EXPECT_EQ(tasks.hostDriver, nullptr);
    EXPECT_EQ(tasks.hwReset, nullptr);
    for (const auto& core : tasks.rr) {
        for (void* task : core) {
            EXPECT_EQ(task, nullptr);
        }
    }
}

// The first, a middle and the last round-robin task, the hardware-reset task and the host driver.
INSTANTIATE_TEST_SUITE_P(Creations, MainTaskFailure, ::testing::Values(0, 5, 7, 8, 9));

} // namespace
