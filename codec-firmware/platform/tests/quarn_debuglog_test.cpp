// The debug log on the simulated processor, writing into a debug queue that the host peer laid out:
// filtering, the packet and its prefix, the cut of long lines, a full queue, and lines printed where the
// log's mutex cannot be waited for (scheduler locked, interrupt level).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hal_cpu.h"
#include "host_peer.h"
#include "orx.h"
#include "pmx_test_machine.h"
#include "pmx_thread_info.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_irq.h"
#include "quarn_mem.h"

namespace {

using codecsim::HostPacket;
using codecsim::RunResult;

struct Results {
    int returned[8] = {};
};
Results& Res() {
    static Results results;
    return results;
}

class DebugLog : public ::testing::Test {
protected:
    explicit DebugLog(uint32_t debugWords = 4096)
        : peer(
              run.machine(), [] {}, Config(debugWords)) {
        peer.setup_queues();
        run.machine().lower_line(15); // the queues-ready doorbell: no host driver here to take it
        Res() = Results{};
    }
    static codecsim::HostPeerConfig Config(uint32_t debugWords) {
        codecsim::HostPeerConfig config;
        config.debug_words = debugWords;
        return config;
    }

    // Runs body on a task after the log has found its queue, with the given configuration.
    RunResult RunWithLog(uint32_t mask, std::function<void()> body) {
        static std::function<void()> g_body;
        static uint32_t g_mask;
        g_body = std::move(body);
        g_mask = mask;
        const uint32_t window = peer.config().window_base;
        return run.Run([window] {
            // The host peer rings the doorbell when it reads; the image's interrupt entry takes it.
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_interrupt_handler(0, QuarnIrq_Dispatch);
            QuarnIrq_Init(nullptr);
            HFI_QueueInitBounds(window);
            QuarnDiag_Init();
            QuarnDiag_SetConfig(g_mask, 1u);
            g_body();
        });
    }

    std::string Halt() {
        return run.machine().halt_report().reason + " " + quarn_fatal_record().source + ":" +
               std::to_string(quarn_fatal_record().line);
    }

    std::vector<HostPacket> Lines() {
        peer.drain();
        std::vector<HostPacket> lines;
        for (const HostPacket& packet : peer.take_received()) {
            if (packet.queue == HostPacket::Queue::Debug) {
                lines.push_back(packet);
            }
        }
        return lines;
    }

    pmxtest::FirmwareRun run;
    codecsim::HostPeer peer;
};

TEST_F(DebugLog, FiltersByLevelBeforeFormatting) {
    ASSERT_EQ(RunWithLog(0x8u,
                         [] {
                             Res().returned[0] = QuarnDiag_Printf(0x4u, "%s(%d): high\n", "f", 1);
                             Res().returned[1] = QuarnDiag_Printf(0x8u, "%s(%d): error %d", "f", 2, 7);
                         }),
              RunResult::Idle)
        << Halt();
    EXPECT_EQ(Res().returned[0], -1);
    EXPECT_EQ(Res().returned[1], 13);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = lines[0].text();
    // The kernel's idle task has no thread record.
    EXPECT_EQ(text, "\n<ZRM_E:Unknwn:unkn:--------:-> f(2): error 7");
    EXPECT_EQ(lines[0].word(1), 0x20004u);
    EXPECT_EQ(lines[0].word(2), 0x8u);
    EXPECT_EQ(lines[0].word(3), 32u + 13u + 1u);
    EXPECT_EQ(lines[0].size(), 32u + 13u + 29u);
    EXPECT_EQ(lines[0].word(5), 0u);
}

TEST_F(DebugLog, LongLinesAreCutAndOutOfRangeCodecsPrintNoSession) {
    ASSERT_EQ(RunWithLog(0x3F,
                         [] {
                             auto* info = QuarnMem_New<QuarnThreadInfo>();
                             *info = QuarnThreadInfo{"WrkCr0", 15, 0x1234, 3};
                             QuarnThread_SetData(info);
                             const std::string message(300, 'x');
                             Res().returned[0] = QuarnDiag_Printf(0x1u, "%s", message.c_str());
                             info->codec_index = 7;
                             Res().returned[1] = QuarnDiag_Printf(0x4u, "ok");
                             QuarnThread_SetData(nullptr);
                         }),
              RunResult::Idle)
        << Halt();
    EXPECT_EQ(Res().returned[0], 192);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string text = lines[0].text();
    EXPECT_EQ(text, "\n<ZRM_L:WrkCr0:unkn:--------:-> " + std::string(189, 'x'));
    EXPECT_EQ(lines[0].word(3), 32u + 192u + 1u);
    EXPECT_EQ(lines[1].text(), "\n<ZRM_H:WrkCr0:264d:00001234:3> ok");
    EXPECT_EQ(lines[1].word(5), 1u);
}

// The queue copies whole words past the text's zero: those bytes reach the host and must be zero, not
// what the stack held (here the longer line printed just before).
TEST_F(DebugLog, TheWordsAfterTheTextCarryOnlyZeros) {
    ASSERT_EQ(
        RunWithLog(0x8u,
                   [] {
                       for (const char* text : {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "abc"}) {
                           QuarnDiag_Printf(0x8u, "%s", text);
                       }
                   }),
        RunResult::Idle)
        << Halt();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const HostPacket& line = lines[1];
    ASSERT_EQ(line.size(), 32u + 3u + 29u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.words.data());
    const size_t textEnd = 24 + 32 + 3;
    ASSERT_GT(line.words.size() * 4, textEnd);
    for (size_t i = textEnd; i < line.words.size() * 4; ++i) {
        EXPECT_EQ(bytes[i], 0u) << "byte " << i;
    }
}

class FullDebugQueue : public DebugLog {
protected:
    FullDebugQueue() : DebugLog(64) {}
};

TEST_F(FullDebugQueue, DropsAndCountsLinesButKeepsTheSequence) {
    peer.stop_reading();
    ASSERT_EQ(RunWithLog(0x8u,
                         [] {
                             for (int i = 0; i < 8; ++i) {
                                 Res().returned[i] = QuarnDiag_Printf(0x8u, "line %d of the test", i);
                             }
                         }),
              RunResult::Idle)
        << Halt();
    // 19-word packets: three fit into 63 free words, five are dropped.
    EXPECT_EQ(peer.header_word(2, 5), 5u);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].word(5), 2u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Res().returned[i], 18); // the caller never waits and sees no difference
    }
}

// Where blocking on the mutex is fatal the line still goes out and the firmware runs on.
TEST_F(DebugLog, PrintsUnderTheSchedulerLockAndAtInterruptLevel) {
    ASSERT_EQ(RunWithLog(0x8u,
                         [] {
                             orx_sched_lock();
                             Res().returned[0] = QuarnDiag_Printf(0x8u, "locked");
                             orx_sched_unlock();
                             QuarnIrq_Install(
                                 nullptr, 5,
                                 [](void*) {
                                     codecsim::Machine::current().lower_line(5);
                                     Res().returned[1] = QuarnDiag_Printf(0x8u, "irq");
                                 },
                                 nullptr);
                             QuarnIrq_Enable(nullptr, 5);
                             codecsim::Machine::current().raise_line(5);
                             hal_relax();
                         }),
              RunResult::Idle)
        << Halt();
    EXPECT_FALSE(run.machine().halted()) << quarn_fatal_record().source << ":" << quarn_fatal_record().line;
    EXPECT_EQ(Res().returned[0], 6);
    EXPECT_EQ(Res().returned[1], 3);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text().substr(32), "locked");
    EXPECT_EQ(lines[1].text().substr(32), "irq");
}

} // namespace
