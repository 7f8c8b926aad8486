// Runs a test body on a firmware task (priority 120, so that it may block on mutexes) with the debug log
// writing into a debug queue that the host peer laid out, and gives back the run's end, the
// fatal record and the debug lines. Free of any test framework so that benchmarks share it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hal_cpu.h"
#include "host_peer.h"
#include "orx.h"
#include "pmx_test_machine.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_irq.h"
#include "quarn_thread.h"

namespace tasklogtest {

inline constexpr uint32_t kTaskPriority = 120;

class TaskLogRig {
public:
    TaskLogRig() : peer_(run_.machine(), [] {}) {
        peer_.setup_queues();
        run_.machine().lower_line(QUARN_IRQ_HOST_DOORBELL_LINE); // no host driver takes the ready doorbell
    }

    // Runs body on a task named "Tester" (of the priority given), with the debug levels of levelMask on,
    // and returns when every task waits or the firmware stopped.
    codecsim::RunResult Run(std::function<void()> body, uint32_t levelMask = QUARN_DBG_ERROR,
                            uint32_t priority = kTaskPriority) {
        static std::function<void()> g_body;
        static uint32_t g_window;
        static uint32_t g_mask;
        static uint32_t g_priority;
        g_body = std::move(body);
        g_mask = levelMask;
        g_priority = priority;
        g_window = peer_.config().window_base;
        return run_.Run([] {
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_interrupt_handler(0, QuarnIrq_Dispatch);
            QuarnIrq_Init(nullptr);
            HFI_QueueInitBounds(g_window);
            QuarnDiag_Init();
            QuarnDiag_SetConfig(g_mask, QUARN_DBG_MODE_QUEUE);
            static QuarnThread* thread = nullptr;
            const ThreadParams params{"Tester", g_priority, [](void*) { g_body(); }, nullptr, 8192, true};
            (void)QuarnThread_Create(&params, &thread);
        });
    }

    bool Halted() { return run_.machine().halted(); }
    // "source:line" of the check that stopped the firmware, or "" when none did.
    std::string Fatal() const {
        const QuarnFatalRecord& record = quarn_fatal_record();
        return record.valid != 0 ? std::string(record.source) + ":" + std::to_string(record.line) : "";
    }
    std::string FatalSource() const {
        return quarn_fatal_record().valid != 0 ? quarn_fatal_record().source : "";
    }

    // The message part of every debug line received so far (the 32-byte prefix cut off).
    std::vector<std::string> Lines() {
        Collect();
        return lines_;
    }
    // The packets of the message queue received since the last call, as words.
    std::vector<std::vector<uint32_t>> Messages() {
        Collect();
        std::vector<std::vector<uint32_t>> taken;
        taken.swap(messages_);
        return taken;
    }
    // True when some line contains the text.
    bool Logged(const std::string& text) {
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    codecsim::Machine& machine() { return run_.machine(); }
    codecsim::HostPeer& peer() { return peer_; }

private:
    void Collect() {
        peer_.drain();
        for (codecsim::HostPacket& packet : peer_.take_received()) {
            if (packet.queue == codecsim::HostPacket::Queue::Debug) {
                const std::string text = packet.text();
                lines_.push_back(text.size() > QUARN_DBG_PREFIX_SIZE ? text.substr(QUARN_DBG_PREFIX_SIZE)
                                                                     : "");
            } else {
                packet.words.resize(packet.size() / 4);
                messages_.push_back(packet.words);
            }
        }
    }

    pmxtest::FirmwareRun run_;
    codecsim::HostPeer peer_;
    std::vector<std::string> lines_;
    std::vector<std::vector<uint32_t>> messages_;
};

} // namespace tasklogtest
