// A detached host-parsed decoder context for suites and benchmarks, run inside a firmware task of the
// simulated processor: its host driver sends to the host peer's message queue, and Settle runs the
// context's forward, SP-stage and reverse tasks, each when its signal is set, as the round-robin tasks do.
#pragma once

#include <cstdint>
#include <vector>

#include "dx_context.h"
#include "quarn_hfi_queue.h"
#include "quarn_mutex.h"
#include "quarn_signal.h"

namespace dxtest {

struct DxLayerRig {
    QuarnHostDriver driver{};
    SignalEvent* event = nullptr;
    DxContext* context = nullptr;

    // False when the host driver's part or the context could not be made.
    bool Open(const DxCodecInitialisers* initialisers) {
        // The host driver finds both of its queues at start-up, as here.
        if (QuarnMutex_Create(&driver.mutex) != 0 ||
            QuarnSignal_CreateEvent(&driver.messageSpaceEvent, nullptr) != 0 ||
            HFI_QueueGetQHdr(HFI_QUEUE_TYPE_COMMAND, &driver.commandQueue) != 1 ||
            HFI_QueueGetQHdr(HFI_QUEUE_TYPE_MESSAGE, &driver.messageQueue) != 1 ||
            QuarnSignal_CreateEvent(&event, nullptr) != 0) {
            return false;
        }
        context = dx_CreateDetachedContext(&driver, event, 1);
        if (context == nullptr) {
            return false;
        }
        context->initialisers = initialisers;
        return true;
    }
    // Routes the packet as the host driver does on hardware that routes both codecs through the layer.
    void Send(const std::vector<uint32_t>& packet) { dx_ProcessCommand(context, nullptr, packet.data()); }
    // Runs the tasks until no signal is left; false when they never settle.
    bool Settle() {
        for (int round = 0; round < 512; ++round) {
            const uint32_t bits = QuarnSignal_GetBits(event);
            if (bits == 0) {
                return true;
            }
            if ((bits & 0x1) != 0) {
                dx_ForwardPathTask(context);
            }
            if ((bits & 0x8) != 0) {
                dx_SpStageTask(context);
            }
            if ((bits & 0x2) != 0) {
                dx_ReversePath(context);
            }
        }
        return false;
    }
};

} // namespace dxtest
