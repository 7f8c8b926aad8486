// Debug log: every diagnostic line of the firmware, filtered by the host's level mask, prefixed with the
// level, task and session, and sent as a debug packet through the HFI debug queue or to the trace port.
#pragma once

#include <cstdint>

// Levels of the mask (each line carries one).
inline constexpr uint32_t QUARN_DBG_LOW = 0x1;    // L
inline constexpr uint32_t QUARN_DBG_MED = 0x2;    // M
inline constexpr uint32_t QUARN_DBG_HIGH = 0x4;   // H
inline constexpr uint32_t QUARN_DBG_ERROR = 0x8;  // E
inline constexpr uint32_t QUARN_DBG_FATAL = 0x10; // F
inline constexpr uint32_t QUARN_DBG_PERF = 0x20;  // P
// Control bits sharing the mask word.
inline constexpr uint32_t QUARN_DBG_CTRL_INTERRUPT_EVERY_PACKET = 0x800000;
inline constexpr uint32_t QUARN_DBG_CTRL_IDLE_SPIN = 0x1000000;
inline constexpr uint32_t QUARN_DBG_CTRL_NOC_EVENT17 = 0x20000000;
// Output mode bits.
inline constexpr uint32_t QUARN_DBG_MODE_QUEUE = 0x1;
inline constexpr uint32_t QUARN_DBG_MODE_TRACE = 0x2;

inline constexpr uint32_t QUARN_DBG_PREFIX_SIZE = 32;
inline constexpr uint32_t QUARN_DBG_MESSAGE_SIZE = 192;
// A line keeps at most this many message characters.
inline constexpr uint32_t QUARN_DBG_MESSAGE_KEPT = 189;

// Debug packet (HFI type 0x20004) header; the zero-terminated text follows at word 6.
struct DebugLogPacketHeader {
    uint32_t size; // text length + 29
    uint32_t type; // 0x20004
    uint32_t level;
    uint32_t textLength; // text length + 1
    uint32_t sequenceHigh;
    uint32_t sequenceLow;
};
static_assert(sizeof(DebugLogPacketHeader) == 24);

// Sets the mask and sequence number to 0, creates the mutex and finds the debug queue (fatal on failure).
void QuarnDiag_Init();
// Formats and sends one line: the message length, or -1 when the line was filtered out.
int QuarnDiag_Printf(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the 32-byte prefix (no terminating zero) and returns 32.
int QuarnDiag_FormatPrefix(uint32_t level, char* buffer);

// Debug configuration (system property 1).
void QuarnDiag_SetConfig(uint32_t levelMask, uint32_t outputMode);
[[nodiscard]] uint32_t QuarnDiag_GetLevelMask();
[[nodiscard]] uint32_t QuarnDiag_GetOutputMode();
// Destroys the debug mutex (host driver teardown).
void QuarnDiag_DestroyMutex();
