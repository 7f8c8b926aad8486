// Messages and event notifications to the host: the one writer of the HFI message queue.
#pragma once

#include <cstdint>

#include "quarn_host_driver.h"

// Writes one message into the message queue, waiting for room while the queue is full. Raises the host
// interrupt afterwards when the host asked for one and interruptAllowed is set.
void QuarnHostDriver_PostEventEx(QuarnHostDriver* driver, const uint32_t* packet, bool interruptAllowed);

// Keeps a copy of the message in the binding of its session (word 2), then writes it.
void QuarnHostDriver_SendSessionMsg(QuarnHostDriver* driver, const uint32_t* message);

// Builds and writes an event notification; the host is interrupted only in host mode 1. A payload is at
// most 4 bytes.
void QuarnHostDriver_PostEvent(QuarnHostDriver* driver, uint32_t sessionId, uint32_t eventId,
                               uint32_t argument1, uint32_t argument2, const void* payload,
                               uint32_t payloadSize);

// Hands an output buffer back to the host unfilled (fill-buffer done, 104 bytes).
void QuarnHostDriver_SendFillBufferDone(QuarnHostDriver* driver, uint32_t sessionId, uint32_t errorCode,
                                        uint32_t streamWord, uint32_t bufferWord, uint32_t word13,
                                        uint32_t extradataBufferWord, uint32_t word4);

// Points the reference at the host-driver task's command event, bit `slot` (no bit for slot 32 and
// above), and clears that bit.
void QuarnHostDriver_BindSessionSignal(QuarnHostDriver* driver, SignalRef* reference, uint32_t slot);
