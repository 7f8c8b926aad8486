// Runs a decoder test body on a firmware task with a host driver record whose messages reach the host
// peer's message queue, and gives back the messages and the debug lines the body produced. The body's
// task runs at the host driver's priority, as the command handlers do.
#pragma once

#include <cstdint>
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
#include "quarn_host_driver.h"
#include "quarn_irq.h"
#include "quarn_thread.h"

namespace dectest {

using Words = std::vector<uint32_t>;

class DecoderRig {
public:
    DecoderRig() : peer_(run_.machine(), [] {}) {
        peer_.setup_queues();
        run_.machine().lower_line(QUARN_IRQ_HOST_DOORBELL_LINE);
    }

    // Runs body on a task named "Tester" (priority 140) with a host driver record (Driver()) whose
    // message queue is the peer's; returns when every task waits or the firmware stopped.
    codecsim::RunResult Run(std::function<void()> body, uint32_t levelMask = QUARN_DBG_ERROR) {
        static std::function<void()> g_body;
        static uint32_t g_window;
        static uint32_t g_mask;
        g_body = std::move(body);
        g_mask = levelMask;
        g_window = peer_.config().window_base;
        return run_.Run([] {
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_interrupt_handler(0, QuarnIrq_Dispatch);
            QuarnIrq_Init(nullptr);
            HFI_QueueInitBounds(g_window);
            QuarnDiag_Init();
            QuarnDiag_SetConfig(g_mask, QUARN_DBG_MODE_QUEUE);
            static QuarnThread* thread = nullptr;
            const ThreadParams params{"Tester", 140,
                                      [](void*) {
                                          QuarnHostDriver* driver = Driver();
                                          *driver = QuarnHostDriver{};
                                          (void)QuarnMutex_Create(&driver->mutex);
                                          (void)QuarnSignal_CreateEvent(&driver->messageSpaceEvent, nullptr);
                                          (void)HFI_QueueGetQHdr(HFI_QUEUE_TYPE_MESSAGE, &driver->messageQueue);
                                          driver->hostMode = 1;
                                          g_body();
                                      },
                                      nullptr, 8192, true};
            (void)QuarnThread_Create(&params, &thread);
        });
    }

    static QuarnHostDriver* Driver() {
        static QuarnHostDriver driver;
        return &driver;
    }

    std::string Fatal() const {
        const QuarnFatalRecord& record = quarn_fatal_record();
        return record.valid != 0 ? std::string(record.source) + ":" + std::to_string(record.line) : "";
    }

    // The messages received since the last call, as words.
    std::vector<Words> Messages() {
        Collect();
        std::vector<Words> taken;
        taken.swap(messages_);
        return taken;
    }
    // True when some debug line received so far contains the text.
    bool Logged(const std::string& text) {
        Collect();
        for (const std::string& line : lines_) {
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
                lines_.push_back(packet.text());
            } else {
                packet.words.resize(packet.size() / 4);
                messages_.push_back(packet.words);
            }
        }
    }

    pmxtest::FirmwareRun run_;
    codecsim::HostPeer peer_;
    std::vector<Words> messages_;
    std::vector<std::string> lines_;
};

} // namespace dectest
