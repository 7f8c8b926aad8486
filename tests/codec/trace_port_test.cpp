// Debug lines on the hardware trace port: with thread tracing asked for at start-up, the debug setting's
// trace bit switches the port on, and the firmware's tasks' lines arrive as trace records of their task.
#include "host_interface_fixture.h"

#include <string>

#include "quarn_thread_trace.h"
#include "wrapper_registers.h"

namespace e2e {
namespace {

using codecsim::TraceRecord;

constexpr uint32_t kHostDriverEntry = 8;
constexpr uint32_t kModeQueueAndTrace = 3;

class TracePortLines : public HostInterfaceTest {
protected:
    void BootWithTracing(uint32_t config) {
        peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_DRIVER_CONFIG, config);
        BootAndInit();
    }
    void SetDebug(uint32_t mask, uint32_t mode) {
        EXPECT_TRUE(SendWords({24, HFI_CMD_SYS_SET_PROPERTY, 1, 1, mask, mode}).empty());
    }
    static std::string Text(const TraceRecord& record) {
        return std::string(record.payload.begin(), record.payload.end());
    }
    bool AnyContains(const std::vector<TraceRecord>& records, const std::string& text) {
        for (const TraceRecord& record : records) {
            if (Text(record).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(TracePortLines, AHostDriverLineArrivesAsARecordOfItsTask) {
    BootWithTracing(1);
    SetDebug(0x3F, kModeQueueAndTrace);
    (void)trace.capture.take_records();
    EXPECT_EQ(Send(SysInitCommand(1)).size(), 1u); // a repeated initialisation: an error event
    const std::vector<TraceRecord> records = trace.capture.take_records();
    ASSERT_FALSE(records.empty());
    const uint16_t hostDriver = QuarnTrace_GetEntry(kHostDriverEntry)->taskId;
    for (const TraceRecord& record : records) {
        EXPECT_FALSE(record.raw);
        EXPECT_EQ(record.entityType, 1u);
        EXPECT_EQ(record.entityId, 1u);
        EXPECT_EQ(record.prefix, (std::vector<uint8_t>{0x0E, 0, static_cast<uint8_t>(hostDriver & 0xFF),
                                                       static_cast<uint8_t>(hostDriver >> 8)}));
        EXPECT_TRUE(record.guaranteed);
    }
    // The whole line, its prefix naming the task and the message to its end.
    EXPECT_TRUE(AnyContains(records, "\n<ZRM_L:HostDr:unkn:--------:-> Host cmd 0x10001"));
    EXPECT_TRUE(trace.stm.enabled());
    EXPECT_EQ(trace.capture.malformed(), 0u);
}

TEST_F(TracePortLines, SwitchingTheTraceBitOffStopsTheRecordsButNotTheDebugQueue) {
    BootWithTracing(1);
    SetDebug(0x3F, kModeQueueAndTrace);
    SetDebug(0x3F, 1);
    (void)trace.capture.take_records();
    peer.take_received();
    ASSERT_EQ(peer.send(SysInitCommand(1)), RunResult::Idle);
    EXPECT_TRUE(trace.capture.take_records().empty());
    EXPECT_FALSE(Only(HostPacket::Queue::Debug).empty());
}

TEST_F(TracePortLines, WithoutThreadTracingTheTraceBitSendsNothing) {
    BootWithTracing(0);
    SetDebug(0x3F, kModeQueueAndTrace);
    (void)Send(SysInitCommand(1));
    EXPECT_TRUE(trace.capture.records().empty());
    EXPECT_EQ(trace.stimulus.transactions(), 0u);
}

} // namespace
} // namespace e2e
