// The host driver object: the firmware's end of the host interface, shared by the host-driver task and
// every sender of messages.
#pragma once

#include <cstdint>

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

// The queue bounds that every queue access checks are kept by the queue primitives (quarn_hfi_queue).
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
};
