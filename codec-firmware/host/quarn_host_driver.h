// The host driver object: the firmware's end of the host interface, shared by the host-driver task and
// every sender of messages, and the task's operations.
#pragma once

#include <cstdint>

#include "quarn_dx_layer.h"
#include "quarn_hfi_packet.h"
#include "quarn_mutex.h"
#include "quarn_session.h"
#include "quarn_signal.h"
#include "quarn_thread.h"

inline constexpr uint32_t QUARN_MAX_SESSIONS = 16;

// Command event: a command may be waiting.
inline constexpr uint32_t QUARN_CMD_EVENT_COMMAND = 0x80000000u;
// Message-space event: the host has read from the message queue.
inline constexpr uint32_t QUARN_MSG_SPACE_EVENT_READ = 0x1000000u;

// Host modes chosen by the system-initialisation command.
inline constexpr uint32_t QUARN_HOST_MODE_INTERRUPT = 1;
inline constexpr uint32_t QUARN_HOST_MODE_HOST_PARSED = 2;

inline constexpr uint32_t QUARN_HOST_DRIVER_STACK = 8192;

// The queue bounds that every queue access checks are kept by the queue primitives (quarn_hfi_queue).
// In host-parsed mode the decoder and encoder host-parsed context records live in dxRecords (the session
// slots stay empty).
struct QuarnHostDriver {
    QuarnThread* thread;
    SignalEvent* commandEvent;
    SignalEvent* messageSpaceEvent;
    HfiQueueHeader* commandQueue;
    HfiQueueHeader* messageQueue;
    QuarnMutex mutex;
    SessionBinding* sessions[QUARN_MAX_SESSIONS];
    uint32_t* replyBuffer;
    uint32_t* packetBuffer;
    uint32_t hostMode;
    QuarnDxRecord* dxRecords[2]; // 0 decoder, 1 encoder
};

// Creates the task (not started), its events and mutex, clears the slots and allocates the packet buffer.
// Every failure stops the firmware.
void QuarnHostDriver_Initialize(QuarnHostDriver* driver, uint32_t priority, const char* name);
void QuarnHostDriver_Start(QuarnHostDriver* driver);
void QuarnHostDriver_Destroy(QuarnHostDriver* driver);

// The handler of the host doorbell line: acknowledges it and sets the driver's two event bits.
void QuarnDoorbell_Isr(void* driver);

// Reads one command into the packet buffer: 1 read, 0 empty, -1 the queue was emptied (event 0xd sent).
int QuarnHostDriver_ReadCommand(QuarnHostDriver* driver, uint32_t* buffer);
// Dispatches the packet in the packet buffer; host-driver task only.
void QuarnHostDriver_ProcessCommand(QuarnHostDriver* driver);
// System-cache set and release (0x10003, 0x10004): size and type errors post an event and are dropped.
void QuarnHostDriver_SetResource(QuarnHostDriver* driver, const uint32_t* packet);
void QuarnHostDriver_ReleaseResource(QuarnHostDriver* driver, const uint32_t* packet);
// Power-collapse preparation (command 0x10002) and the warm resume that follows a collapse.
void QuarnHostDriver_PrepPC(QuarnHostDriver* driver);

// The task body: waits for the queues, serves system initialisation, then the command loop.
void QuarnHostDriver_driverTaskFunction(void* driver);
// Task start-up up to the first command (exposed so that the pieces can be tested on their own).
void QuarnHostDriver_StartUp(QuarnHostDriver* driver);
// Waits for and answers the system-initialisation command.
void QuarnHostDriver_WaitForSysInit(QuarnHostDriver* driver);
// Builds and sends the system-initialisation reply for the host mode already stored.
void QuarnHostDriver_SysInit(QuarnHostDriver* driver);
