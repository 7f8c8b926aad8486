/*
 * Builds messages for the host and puts them in the message queue, with every path ending in
 * QuarnHostDriver_PostEventEx. That function serialises senders with the driver's mutex and sleeps
 * until the host makes room, so a message is delayed rather than dropped. Session messages are
 * also saved with their session first, while events skip that step.
 */
#include "quarn_msg.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_wrapper.h"

namespace {

constexpr const char* kSource = "quarn_msg";

// Word 2 of a message is its session id. The first matching slot takes the copy; without a match
// nothing is saved and the message is still sent.
void SaveMessageCopy(QuarnHostDriver* driver, const uint32_t* message) {
    for (SessionBinding* binding : driver->sessions) {
        if (binding != nullptr && binding->sessionId == message[2]) {
            QuarnSession_SaveMessage(binding, message);
            return;
        }
    }
}

} // namespace

// The mutex stays locked while waiting for room, so other senders queue up behind this one. The
// call can sleep and so must not be made from an interrupt handler.
void QuarnHostDriver_PostEventEx(QuarnHostDriver* driver, const uint32_t* packet, bool interruptAllowed) {
    QuarnMutex_Lock(driver->mutex);
    bool peerWantsInterrupt = false;
    for (;;) {
        // Arm the wait before the attempt: a host that reads and rings the doorbell after a failed attempt
        // leaves the bit set, so the wait below returns instead of sleeping for ever.
        QuarnSignal_BindOwner(driver->messageSpaceEvent);
        QuarnSignal_ClearBits(driver->messageSpaceEvent, QUARN_MSG_SPACE_EVENT_READ);
        if (HFI_queueTryWrite(driver->messageQueue, packet, &peerWantsInterrupt) != 0) {
            break;
        }
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: Warning, Message Queue is Full\n", __func__,
                         __LINE__);
        // Raised even when interruptAllowed is false, because the sender cannot go on until the
        // host reads.
        QuarnHostDriver_RaiseHostInterrupt();
        QuarnSignal_WaitBits(driver->messageSpaceEvent, QUARN_MSG_SPACE_EVENT_READ);
    }
    QuarnMutex_Unlock(driver->mutex);
    if (peerWantsInterrupt && interruptAllowed) {
        QuarnHostDriver_RaiseHostInterrupt();
    }
}

void QuarnHostDriver_SendSessionMsg(QuarnHostDriver* driver, const uint32_t* message) {
    SaveMessageCopy(driver, message);
    QuarnHostDriver_PostEventEx(driver, message, true);
}

void QuarnHostDriver_PostEvent(QuarnHostDriver* driver, uint32_t sessionId, uint32_t eventId,
                               uint32_t argument1, uint32_t argument2, const void* payload,
                               uint32_t payloadSize) {
    // The record has room for one payload word.
    if (payloadSize > sizeof(uint32_t)) {
        assert_loop(0, __LINE__, kSource, nullptr);
        return;
    }
    HfiEventPacket event = {};
    event.type = HFI_MSG_EVENT_NOTIFY;
    event.sessionId = sessionId;
    event.eventId = eventId;
    event.argument1 = argument1;
    event.argument2 = argument2;
    if (payload != nullptr && payloadSize != 0) {
        std::memcpy(&event.payload, payload, payloadSize);
        // 24 is the six words before the payload: size, type, session, event and two arguments. A
        // one-word payload makes 28 bytes.
        event.size = 24 + payloadSize;
    } else {
        event.payload = 0;
        event.size = sizeof(HfiEventPacket);
    }
    // Before system initialisation hostMode is 0, so early error events are queued without an
    // interrupt unless the queue is full.
    QuarnHostDriver_PostEventEx(driver, reinterpret_cast<const uint32_t*>(&event),
                                driver->hostMode == QUARN_HOST_MODE_INTERRUPT);
}

void QuarnHostDriver_SendFillBufferDone(QuarnHostDriver* driver, uint32_t sessionId, uint32_t errorCode,
                                        uint32_t streamWord, uint32_t bufferWord, uint32_t word13,
                                        uint32_t extradataBufferWord, uint32_t word4) {
    // Words not set below go out as 0. The array length fixes the size the host sees: 26 words,
    // 104 bytes.
    uint32_t message[26] = {};
    message[0] = sizeof(message);
    message[1] = HFI_MSG_SESSION_FILL_BUFFER_DONE;
    message[2] = sessionId;
    message[3] = streamWord;
    message[4] = word4;
    message[5] = errorCode;
    message[13] = word13;
    message[23] = bufferWord;
    message[24] = extradataBufferWord;
    static_assert(sizeof(message) == 104);
    QuarnHostDriver_SendSessionMsg(driver, message);
}

void QuarnHostDriver_BindSessionSignal(QuarnHostDriver* driver, SignalRef* reference, uint32_t slot) {
    // Slot 3 gives mask 0x8. The 16 session slots use bits 0 to 15, clear of the command bit,
    // which is bit 31. A slot of 32 or more gives an empty mask, since such a shift is undefined.
    const uint32_t mask = slot < 32 ? 1u << slot : 0u;
    QuarnSignal_Bind(reference, driver->commandEvent, mask);
    // Removes a bit left by an earlier user of the slot, so the new one does not wake for it.
    QuarnSignal_ClearBits(driver->commandEvent, mask);
}
