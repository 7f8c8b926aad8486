// Thread tracing as the host switches it: a non-zero driver configuration word at start-up makes the
// firmware's tasks register for tracing, and the debug configuration's trace bit switches the trace port.
#include "host_interface_fixture.h"

#include <string>

#include "quarn_thread_trace.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

// RecordSwitch gets no context argument, so its calls are logged in this global, which outlives a
// single test; BootWithDriverConfig empties it first.
std::vector<std::string> g_switches;

int RefuseRegister(QuarnTraceCell* cell, uint32_t, uint32_t) {
    *cell = nullptr;
    return 1;
}
void NoUnregister(QuarnTraceCell*) {}
void NoWrite(QuarnTraceCell*, uint32_t, const char*, uint32_t) {}
void RecordSwitch(bool on) {
    g_switches.push_back(on ? "on" : "off");
}
// Initialised by position: the callbacks must stay in the member order of QuarnTraceClient.
const QuarnTraceClient kClient{RefuseRegister, NoUnregister, NoWrite, RecordSwitch};

constexpr uint32_t kHostDriverEntry = 8;
constexpr uint32_t kHwResetEntry = 9;

class ThreadTracing : public HostInterfaceTest {
protected:
    // The configuration word has to be written before the boot, since it is looked at during
    // start-up. The client must be in place before the first SetDebugMode, or its switch would go
    // unrecorded.
    void BootWithDriverConfig(uint32_t config) {
        g_switches.clear();
        peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_DRIVER_CONFIG, config);
        BootAndInit();
        QuarnTrace_SetClient(&kClient);
    }
    // Six words of 4 bytes give the packet size 24; the mode is the last word, and no reply is
    // expected.
    void SetDebugMode(uint32_t mode) {
        EXPECT_TRUE(SendWords({24, HFI_CMD_SYS_SET_PROPERTY, 1, 1, 0, mode}).empty());
    }
};

TEST_F(ThreadTracing, TasksRegisterOnlyWhenTheHostAskedForTracing) {
    BootWithDriverConfig(0);
    EXPECT_FALSE(QuarnTrace_IsEnabled());
    EXPECT_EQ(QuarnTrace_GetEntry(kHostDriverEntry)->task, nullptr);
    EXPECT_EQ(QuarnTrace_GetEntry(kHwResetEntry)->task, nullptr);
}

TEST_F(ThreadTracing, WithTracingOnTheTasksOfTheTableRegister) {
    BootWithDriverConfig(1);
    EXPECT_TRUE(QuarnTrace_IsEnabled());
    EXPECT_NE(QuarnTrace_GetEntry(kHostDriverEntry)->task, nullptr);
    EXPECT_NE(QuarnTrace_GetEntry(kHwResetEntry)->task, nullptr);
    // Distinct pointers rule out one task filling both entries.
    EXPECT_NE(QuarnTrace_GetEntry(kHostDriverEntry)->task, QuarnTrace_GetEntry(kHwResetEntry)->task);
}

TEST_F(ThreadTracing, TheDebugModeSwitchesTheTracePortOnAndOffAgain) {
    BootWithDriverConfig(1);
    SetDebugMode(1); // never switched on: nothing to switch off
    // 3 is binary 11 and 1 is binary 01, so only bit 1, the trace bit, changes between these
    // calls.
    SetDebugMode(3);
    SetDebugMode(1);
    SetDebugMode(1);
    // Four calls leave two entries, because only a change of state reaches the client.
    EXPECT_EQ(g_switches, (std::vector<std::string>{"on", "off"}));
}

TEST_F(ThreadTracing, WithoutTracingTheDebugModeLeavesTheTracePortAlone) {
    BootWithDriverConfig(0);
    SetDebugMode(3);
    SetDebugMode(1);
    EXPECT_TRUE(g_switches.empty());
}

} // namespace
} // namespace e2e
