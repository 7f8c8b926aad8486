// The trace client (XTRC): besides the HFI debug queue, debug lines can go to the hardware trace port.
// A global switch and per-entity enables decide what is sent; every writer registers for a stimulus port
// of its own, so packets of different writers never interleave on one port.
//
// Trace packet on a stimulus port: header word {0x30, 0x01, entity type, entity id}, length word
// {prefix + payload length in bits 0-23, padding in bits 24-31}, the padding (zeros), the prefix and the
// payload. The padding places the payload bytes behind the first 16 bytes on a 16-byte boundary. Every
// stimulus store is a burst of two or four words; the first burst carries a marker and a timestamp, a
// flag ends the packet.
#pragma once

#include <cstdint>

#include "vsys_list.h"

// Results of the switch layer.
inline constexpr int XTRC_OK = 0;
inline constexpr int XTRC_UNCHANGED = 1;
inline constexpr int XTRC_NO_ENTITY = 2;
inline constexpr int XTRC_ENABLE_FAILED = 129;
inline constexpr int XTRC_NOT_INITIALISED = 130;
inline constexpr int XTRC_REFUSED = 131;

inline constexpr uint32_t XTRC_ENTITY_IDS = 256;
inline constexpr uint32_t XTRC_ENTITY_RAW = 0;  // entity type: the bytes go out as raw data
inline constexpr uint32_t XTRC_ENTITY_TASK = 1; // entity type: packets carry the task's prefix
inline constexpr uint32_t XTRC_ENTITY_REFUSED = 2;
// Kind bit 1: guaranteed instead of invariant-timing transactions.
inline constexpr uint32_t XTRC_KIND_GUARANTEED = 1u << 1;
inline constexpr uint32_t XTRC_FLAG_GUARANTEED = 128;
inline constexpr uint32_t XTRC_FORMAT_BUFFER = 132;
inline constexpr uint8_t XTRC_FORMAT_ERROR_BYTE = 0x21;
inline constexpr uint32_t XTRC_TASK_PREFIX_BYTES = 4;

// Offsets within a stimulus port (256 bytes): bit 7 set for invariant timing, bit 3 for no timestamp,
// bit 4 for no marker.
inline constexpr uint32_t XTRC_PORT_BYTES = 256;
inline constexpr uint32_t XTRC_OFFSET_DATA = 0x98;
inline constexpr uint32_t XTRC_OFFSET_FLAG_TS = 0xE0;
inline constexpr uint32_t XTRC_OFFSET_NO_TIMESTAMP = 1u << 3;
inline constexpr uint32_t XTRC_OFFSET_NO_MARKER = 1u << 4;

struct QuarnXtrcWriter {
    VsysListNode node; // in the writer list
    uint32_t portAddress;
    uint8_t entityType;
    uint8_t entityId;
    uint8_t version; // the driver layer's version byte (entity type 1)
    uint8_t zero;
    uint16_t taskId; // the registering task (entity type 1)
};

// Switches. Init runs once per boot: the sync object, the cleared switches, the writer list and the
// stimulus-port device; the layer is initialised when that device attaches. InitPorts also takes the
// client's two control ports and one port per built-in entity (0, 1, 2 and 11).
int QuarnXtrc_Init();
int QuarnXtrc_InitPorts();
// 0 done; 1 already so; 130 not initialised; switching on without an enabled entity leaves it on and
// gives 2; 129 when the client cannot be enabled (the switch unchanged).
int QuarnXtrc_SetSwitch(uint32_t on);
// 0 done; 1 already so; 130 not initialised; 131 for entity 2 or one that is not built in. With all set,
// every built-in entity but 2 changes.
int QuarnXtrc_SetEntity(uint32_t all, uint32_t id, uint32_t on);
[[nodiscard]] int QuarnXtrc_IsOn();
[[nodiscard]] int QuarnXtrc_EntityOn(uint32_t id);

// The trace client: 0 not attached, 1 attached, 2 enabled. Starting attaches the stimulus ports and takes
// the control port; it also opens the trace path: the STM configuration, the funnels and the trace memory
// controller.
int QuarnXtrc_ClientStart();
int QuarnXtrc_Enable(); // 0, or -1 when not attached
void QuarnXtrc_Disable();
[[nodiscard]] uint32_t QuarnXtrc_ClientState();

// Writers: 0 registered, 1 refused (entity type 2, no port); on failure the cell is empty. Registering a
// cell that holds a writer replaces it.
int QuarnXtrc_Register(QuarnXtrcWriter** cell, uint32_t entityType, uint32_t entityId);
void QuarnXtrc_Unregister(QuarnXtrcWriter** cell);
// Writes text (length bytes, or with a length of 0 the text is a format with arguments) when the writer's
// entity is enabled and the switch is on.
void QuarnXtrc_Write(QuarnXtrcWriter** cell, uint32_t kind, const char* text, uint32_t length, ...);
// One packet to a stimulus port (the port's address); nothing while the client is not attached.
void QuarnXtrc_SendPacket(uint32_t port, uint32_t flags, uint32_t entityType, uint32_t entityId,
                          uint32_t payloadLength, const void* payload, uint32_t prefixLength,
                          const void* prefix);
// The bytes as raw data on a stimulus port.
void QuarnXtrc_SendRaw(uint32_t port, uint32_t flags, uint32_t length, const void* bytes);

// The 16-bit identifier of the current task the records carry (the low half of its control block's self
// reference).
[[nodiscard]] uint16_t QuarnXtrc_TaskId();
