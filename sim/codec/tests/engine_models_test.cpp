// The engine models of a core driven straight through its registers: the unit masks, the window latch
// rule, run records with their ends (done, watchdog, late completion, cancel), the header engine's
// elements and FIFO status, and the host peer's checks of windows and system-cache ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_register_block.h"
#include "downscaler.h"
#include "host_peer.h"
#include "machine.h"

namespace {

using codecsim::CoreRegisterBlock;
using codecsim::EngineRun;
using codecsim::Machine;

class EngineModels : public ::testing::Test {
protected:
    void Write(uint32_t offset, uint32_t value) { core.write(offset, value); }
    uint32_t Read(uint32_t offset) { return core.read(offset); }
    // Lets virtual time pass, running the models' completions.
    void Pass(uint64_t ns) {
        machine.clock().advance(ns);
        machine.clock().run_due();
    }
    void Window(uint32_t idRegister, uint32_t id, uint32_t base, uint32_t size) {
        Write(idRegister, id);
        Write(idRegister - 4, base);
        Write(idRegister + 0x80, id);
        Write(idRegister + 0x80 - 4, size);
    }

    Machine machine;
    CoreRegisterBlock core{machine, 0};
};

TEST_F(EngineModels, ASourceReachesTheSummaryOnlyThroughItsMasks) {
    core.complete_cce(0x10);
    core.complete_vpp();
    EXPECT_EQ(core.summary(), 0u); // reset: everything masked
    Write(0x880, ~0x110u);
    EXPECT_EQ(core.summary(), 0x1u);
    Write(0x2034, ~1u);
    EXPECT_EQ(core.summary(), 0x1u); // 0x1004 still masks the pixel engine
    Write(0x1004, ~8u);
    EXPECT_EQ(core.summary(), 0x11u);
    // The header engine's stop bit alone does not raise the copy-engine interrupt.
    Write(0x87C, 0x10);
    core.raise_cce(0x2);
    EXPECT_EQ(core.summary() & 1u, 0u);
}

// 1 written to 0x2800 starts a downscaler run of its own; with 0x2810 bit 0 set it enables the downscaler
// inline with the pixel engine, which then completes it with each run (0x28A0). Inline without the enable
// is a violation of the pixel-engine run.
TEST_F(EngineModels, TheDownscalerRunsAloneOrInlineWithThePixelEngine) {
    Write(0x2800, 1);
    ASSERT_EQ(core.runs().size(), 1u);
    EXPECT_EQ(core.runs()[0].unit, "VPSS");
    Pass(codecsim::Downscaler::DEFAULT_LATENCY_NS);
    EXPECT_EQ(core.word(0x28A0) & 1u, 1u);

    core.clear_runs();
    Write(0x28A4, 1); // the status cleared
    Write(0x2800, 0);
    Write(0x2810, 1);
    Write(0x1404, 1);
    ASSERT_EQ(core.runs().size(), 1u);
    EXPECT_EQ(
        core.runs()[0].violations,
        std::vector<std::string>{"downscaler programmed inline (0x2810 bit 0) but not enabled (0x2800)"});
    Pass(codecsim::PixelEngine::DEFAULT_LATENCY_NS);
    EXPECT_EQ(core.word(0x28A0) & 1u, 0u);

    core.clear_runs();
    Write(0x2800, 1);
    EXPECT_TRUE(core.runs().empty()) << "the enable is no run of its own";
    Write(0x1404, 1);
    ASSERT_EQ(core.runs().size(), 1u);
    EXPECT_EQ(core.runs()[0].unit, "VPP");
    EXPECT_TRUE(core.runs()[0].violations.empty());
    Pass(codecsim::PixelEngine::DEFAULT_LATENCY_NS);
    EXPECT_EQ(core.word(0x28A0) & 1u, 1u);
}

TEST_F(EngineModels, AWindowLatchesOnlyWhenItsTwoIdsAgree) {
    machine.back_region(0x20000000, 0x1000, "buffer");
    Window(0x3A54, 0x1062, 0x20000000, 0x200);
    ASSERT_TRUE(core.windows(codecsim::WindowGroupId::Pixel).find(0x1062).has_value());
    Write(0x3A54, 0x06);
    Write(0x3A50, 0x20000000);
    Write(0x3AD4, 0x16); // another window's id in between
    Write(0x3AD0, 0x100);
    EXPECT_FALSE(core.windows(codecsim::WindowGroupId::Pixel).find(0x06).has_value());
    ASSERT_EQ(core.violations().size(), 1u);
    EXPECT_NE(core.violations()[0].text.find("interleaved"), std::string::npos);
    // Absent windows need no memory.
    Window(0x3A5C, 0x61, 0, codecsim::WINDOW_ABSENT_SIZE);
    EXPECT_EQ(core.violations().size(), 1u);
}

TEST_F(EngineModels, ARunRecordsTheUnitsWritesAndEndsDoneOrByTheWatchdog) {
    Write(0xC04, 0x1234);
    Write(0xC30, 0x80); // stream engine
    ASSERT_EQ(core.runs().size(), 1u);
    EXPECT_EQ(core.runs()[0].reg(0xC04), 0x1234u);
    Pass(codecsim::StreamEngine::DEFAULT_LATENCY_NS);
    EXPECT_EQ(core.runs()[0].end, EngineRun::End::Done);
    EXPECT_EQ(core.word(0xDE0) & 3u, 3u);
    EXPECT_EQ(core.runs()[0].line(), "hw core0 SDE start=0 done=20000 value=0x80");

    // A late pixel-engine run: its watchdog fires first, the completion still comes and is recorded late.
    core.pixel_engine().set_completion_delay(100'000);
    Write(0x1404, 1);
    core.fire_unit_watchdog(codecsim::CoreUnit::Vpp);
    Pass(200'000);
    ASSERT_EQ(core.runs().size(), 2u);
    EXPECT_EQ(core.runs()[1].end, EngineRun::End::Watchdog);
    EXPECT_TRUE(core.runs()[1].lateCompletion);
    EXPECT_NE(core.word(0x3BA4), 0u); // MISRs left

    // 0x410 = 2 cancels a stream-engine run; a hang leaves it running.
    Write(0xC30, 0x40);
    Write(0x410, 2);
    Pass(100'000);
    EXPECT_EQ(core.runs()[2].end, EngineRun::End::Cancelled);
    core.stream_engine().set_hang(true);
    Write(0xC30, 0x40);
    Pass(100'000);
    EXPECT_NE(core.runs()[3].line().find("done=hang"), std::string::npos);
    Write(0xC30, 0x40);
    EXPECT_NE(core.violations().back().text.find("in progress"), std::string::npos);
}

TEST_F(EngineModels, TheHeaderEngineReadsElementsAndReportsItsFifos) {
    machine.back_region(0x20000000, 0x1000, "stream");
    const uint8_t bytes[] = {0x00, 0x00, 0x03, 0x01, 0x80}; // an emulation-prevention byte inside
    machine.preset(0x20000000, bytes);
    Window(0x3A64, 0x1030, 0x20000000, 0x1000);
    Write(0x814, 0xC00);
    Write(0x818, 0);
    Write(0x81C, sizeof bytes);
    Write(0x824, 1);
    Write(0x824, 0);
    Write(0x800, 24);         // u(24): 00 00 01 once the 03 is removed
    Write(0x800, 0x01000000); // ue(v) of 1 -> 0
    EXPECT_EQ((Read(0x874) >> 11) & 0x1F, 2u);
    EXPECT_EQ(Read(0x804), 1u);
    EXPECT_EQ(Read(0x804), 0u);
    EXPECT_EQ(Read(0x830), 25u);
    EXPECT_EQ(Read(0x834), 8u);
    EXPECT_EQ(Read(0x874) & 5u, 5u);
    (void)Read(0x804); // popping empty is a violation
    ASSERT_FALSE(core.violations().empty());
    EXPECT_NE(core.violations().back().text.find("popped empty"), std::string::npos);
    // Stop: bit 1 after the delay.
    Write(0x82C, 1);
    Write(0x82C, 0);
    EXPECT_EQ(core.word(0x878) & 2u, 0u);
    Pass(codecsim::HeaderEngine::STOP_DELAY_NS);
    EXPECT_EQ(core.word(0x878) & 2u, 2u);
}

TEST(HostPeerChecks, WindowsInTheSharedWindowMustLieInAHostBuffer) {
    Machine machine;
    codecsim::HostPeer peer(machine, [] {});
    peer.add_buffer(0x40080000, 0x10000);
    EXPECT_FALSE(peer.check_window(0x40080000, 0x10000).has_value());
    EXPECT_TRUE(peer.check_window(0x40008000, 0x100).has_value());  // the queues, not a buffer
    EXPECT_FALSE(peer.check_window(0x20000000, 0x100).has_value()); // the firmware's own memory
    EXPECT_FALSE(peer.llc_granted(3));
    peer.queue_command({36, 0x10003, 0, 2, 2, 0x100, 3, 0x100, 5});
    EXPECT_TRUE(peer.llc_granted(3));
    EXPECT_TRUE(peer.llc_granted(5));
    peer.queue_command({16, 0x10004, 2, 0});
    EXPECT_FALSE(peer.llc_granted(3));
}

} // namespace
