/*
 * Restarts the simulated core after a power collapse and after a failed check, and expects it to
 * run to idle again. Both tests boot through the shared fixture first; the second also sets the
 * queues up anew before it sends another system init.
 */
#include "host_interface_fixture.h"
#include "quarn_start.h"
#include "wrapper_registers.h"
namespace e2e {
namespace {
class Scratch : public HostInterfaceTest {};
TEST_F(Scratch, RestartAfterCollapse) {
    BootAndInit();
    ASSERT_EQ(peer.send({8, 0x10002}), RunResult::Idle);
    ASSERT_TRUE(peer.power_collapse());
    ASSERT_EQ(peer.run(), RunResult::Idle) << HaltText();
    EXPECT_EQ(SendWords(Ping(0x44)).size(), 1u);
    peer.restart_core();
    EXPECT_EQ(peer.run(), RunResult::Idle) << HaltText();
    std::printf("warm req %d halted %d\n", QuarnStart_WarmBootRequested(), machine.halted());
}
TEST_F(Scratch, RestartAfterFatal) {
    BootAndInit();
    Open(0x40);
    Rec().onOp = [](int, const uint32_t*) { assert_loop(0, 1, "x", "y"); };
    ASSERT_EQ(peer.send({12, 0x211005, 0x40}), RunResult::Halted);
    // Removed before the restart, because this hook fails on whichever operation comes first and
    // would halt the firmware again.
    Rec().onOp = nullptr;
    peer.restart_core();
    EXPECT_EQ(peer.run(), RunResult::Idle) << HaltText();
    peer.setup_queues();
    EXPECT_EQ(peer.run(), RunResult::Idle) << HaltText();
    auto r = Send(SysInitCommand(1));
    EXPECT_EQ(r.size(), 1u) << HaltText();
}
}
}
