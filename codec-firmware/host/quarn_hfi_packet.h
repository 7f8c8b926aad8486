// Layouts shared with the host driver: the HFI queue table, queue headers and packet framing.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest packet either side exchanges, and the size of the firmware's command and reply buffers.
inline constexpr uint32_t HFI_MAX_PACKET_WORDS = 1024;
inline constexpr uint32_t HFI_MAX_PACKET_BYTES = HFI_MAX_PACKET_WORDS * 4;

// Queue types (low byte of the header's type word).
inline constexpr uint32_t HFI_QUEUE_TYPE_COMMAND = 0; // host to firmware
inline constexpr uint32_t HFI_QUEUE_TYPE_MESSAGE = 1; // firmware to host
inline constexpr uint32_t HFI_QUEUE_TYPE_DEBUG = 2;   // firmware to host
inline constexpr uint32_t HFI_QUEUE_TYPE_COUNT = 3;

// Queue table at the address in wrapper register 0xE00D2054. The firmware reads words 2 and 4 only.
struct HfiQueueTable {
    uint32_t word0;
    uint32_t word1;
    uint32_t headerOffset; // byte offset of the first header from the table's start
    uint32_t word3;
    uint32_t queueCount; // number of headers, contiguous from headerOffset
};
static_assert(sizeof(HfiQueueTable) == 20);
static_assert(offsetof(HfiQueueTable, headerOffset) == 8);
static_assert(offsetof(HfiQueueTable, queueCount) == 16);

// One queue header, fourteen words, initialised by the host. Indices count 32-bit words from `start`.
struct HfiQueueHeader {
    uint32_t status;
    uint32_t start; // firmware address of the queue's first word
    uint32_t type;  // low byte: HFI_QUEUE_TYPE_*
    uint32_t size;  // queue length in 32-bit words
    uint32_t reserved4;
    uint32_t dropCount; // debug packets dropped by the firmware because the queue was full
    uint32_t reserved6;
    uint32_t reserved7;
    uint32_t readRequest;  // 1: the reader wants an interrupt when a packet is added
    uint32_t writeRequest; // 1: the writer wants an interrupt when room is freed
    uint32_t reserved10;
    uint32_t reserved11;
    uint32_t readIndex;
    uint32_t writeIndex;
};
static_assert(sizeof(HfiQueueHeader) == 56);
static_assert(offsetof(HfiQueueHeader, start) == 4);
static_assert(offsetof(HfiQueueHeader, type) == 8);
static_assert(offsetof(HfiQueueHeader, size) == 12);
static_assert(offsetof(HfiQueueHeader, dropCount) == 20);
static_assert(offsetof(HfiQueueHeader, readRequest) == 32);
static_assert(offsetof(HfiQueueHeader, writeRequest) == 36);
static_assert(offsetof(HfiQueueHeader, readIndex) == 48);
static_assert(offsetof(HfiQueueHeader, writeIndex) == 52);

// Every packet starts with its size in bytes and its type; session packets carry the session id next.
struct HfiPacket {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
};
static_assert(sizeof(HfiPacket) == 12);

// Event notification (message type 0x21001).
inline constexpr uint32_t HFI_MSG_EVENT_NOTIFY = 0x21001;
inline constexpr uint32_t HFI_EVENT_SYS_ERROR = 1;
inline constexpr uint32_t HFI_EVENT_SESSION_ERROR = 2;
inline constexpr uint32_t HFI_SYSTEM_SESSION_ID = 0xFFFFFFFFu;

struct HfiEventPacket {
    uint32_t size; // 28 without payload, 24 + payload bytes with one
    uint32_t type;
    uint32_t sessionId;
    uint32_t eventId;
    uint32_t argument1; // events 1 and 2: the HFI error code
    uint32_t argument2;
    uint32_t payload; // the payload's first word, or 0
};
static_assert(sizeof(HfiEventPacket) == 28);
static_assert(offsetof(HfiEventPacket, eventId) == 12);
static_assert(offsetof(HfiEventPacket, payload) == 24);

// HFI error codes used by the host interface.
inline constexpr uint32_t HFI_ERR_SYS_NO_SYSCACHE = 0x2;
inline constexpr uint32_t HFI_ERR_SESSION_MAX_REACHED = 0x5;
inline constexpr uint32_t HFI_ERR_SESSION_UNSUPPORTED = 0x6;
inline constexpr uint32_t HFI_ERR_SYS_UNSUPPORTED_RESOURCE = 0xb;
inline constexpr uint32_t HFI_ERR_SYS_UNSUPPORTED_COMMAND = 0xc;
inline constexpr uint32_t HFI_ERR_SYS_BAD_PACKET_SIZE = 0xd;
inline constexpr uint32_t HFI_ERR_SYS_UNSUPPORTED_PROPERTY = 0xe;
inline constexpr uint32_t HFI_ERR_SYS_NOT_INITIALISED = 0xf;
inline constexpr uint32_t HFI_ERR_SYS_INIT_REPEATED = 0x10;
inline constexpr uint32_t HFI_ERR_SESSION_INVALID_ID = 0x1004;
inline constexpr uint32_t HFI_ERR_SESSION_BAD_PACKET_SIZE = 0x100e;

// Message types sent by the host interface.
inline constexpr uint32_t HFI_MSG_SYS_INIT_DONE = 0x20001;
inline constexpr uint32_t HFI_MSG_SYS_DEBUG = 0x20004;
inline constexpr uint32_t HFI_MSG_SESSION_INIT_DONE = 0x20006;
inline constexpr uint32_t HFI_MSG_SESSION_END_DONE = 0x20007;
inline constexpr uint32_t HFI_MSG_SYS_PROPERTY_INFO = 0x2000A;
inline constexpr uint32_t HFI_MSG_SYS_PING_ACK = 0x220002;
inline constexpr uint32_t HFI_MSG_SESSION_ABORT_DONE = 0x220004;
inline constexpr uint32_t HFI_MSG_SESSION_FILL_BUFFER_DONE = 0x221008;

// System commands handled by the host interface.
inline constexpr uint32_t HFI_CMD_SYS_SET_PROPERTY = 0x10005;
inline constexpr uint32_t HFI_CMD_SYS_GET_PROPERTY = 0x10006;
