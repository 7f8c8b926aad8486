// Runs a decoder test body on a firmware task with a host driver record whose messages reach the host
// peer's message queue, and gives back the messages and the debug lines the body produced. The body's
// task runs at the host driver's priority, as the command handlers do.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "quarn_hfi_queue.h"
#include "quarn_host_driver.h"
#include "task_log_rig.h"

namespace dectest {

using Words = std::vector<uint32_t>;

inline constexpr uint32_t kHostDriverPriority = 140;

class DecoderRig : public tasklogtest::TaskLogRig {
public:
    // Runs body on the task with a host driver record (Driver()) whose message queue is the peer's;
    // returns when every task waits or the firmware stopped.
    codecsim::RunResult Run(std::function<void()> body, uint32_t levelMask = QUARN_DBG_ERROR) {
        static std::function<void()> g_body;
        g_body = std::move(body);
        return TaskLogRig::Run(
            [] {
                QuarnHostDriver* driver = Driver();
                *driver = QuarnHostDriver{};
                (void)QuarnMutex_Create(&driver->mutex);
                (void)QuarnSignal_CreateEvent(&driver->messageSpaceEvent, nullptr);
                (void)HFI_QueueGetQHdr(HFI_QUEUE_TYPE_MESSAGE, &driver->messageQueue);
                driver->hostMode = 1;
                g_body();
            },
            levelMask, kHostDriverPriority);
    }

    static QuarnHostDriver* Driver() {
        static QuarnHostDriver driver;
        return &driver;
    }
};

} // namespace dectest
