// The syntax-element reader of a core's header engine (CCE), as every codec parser of the firmware uses
// it: the parser points the reader at its input, pushes one command word per syntax element into the
// command FIFO and pops one 32-bit result per command from the result FIFO, in the same order. The engine
// removes emulation-prevention bytes, decodes Exp-Golomb codes, finds start codes and parses a few whole
// structures (scaling lists, H.264 weight tables) into memory. Only the forward-path step of the session
// that holds the core's CCE unit issues commands, so no lock guards the FIFOs; the input window registers
// are shared with the other units and are written under the core's hardware lock with interrupts locked.
#pragma once

#include <cstdint>

#include "quarn_signal.h"

// Register offsets in the core's block.
inline constexpr uint32_t CCE_REG_RESET = 0x410;
inline constexpr uint32_t CCE_REG_COMMAND = 0x800;
inline constexpr uint32_t CCE_REG_RESULT = 0x804;
inline constexpr uint32_t CCE_REG_WEIGHT_PARAMS = 0x80C;
inline constexpr uint32_t CCE_REG_MODE = 0x814;
inline constexpr uint32_t CCE_REG_OFFSET = 0x818;
inline constexpr uint32_t CCE_REG_COUNT = 0x81C;
inline constexpr uint32_t CCE_REG_LOAD = 0x824;
inline constexpr uint32_t CCE_REG_STOP = 0x82C;
inline constexpr uint32_t CCE_REG_BITS = 0x830;
inline constexpr uint32_t CCE_REG_BITS_REMOVED = 0x834;
inline constexpr uint32_t CCE_REG_PROTECTION = 0x860;
inline constexpr uint32_t CCE_REG_FIFO_STATUS = 0x874;
inline constexpr uint32_t CCE_REG_STATUS = 0x878;
inline constexpr uint32_t CCE_REG_STATUS_CLEAR = 0x87C;
// The groups reader's window registers.
inline constexpr uint32_t CCE_REG_WINDOW_ID = 0x3A64;
inline constexpr uint32_t CCE_REG_WINDOW_BASE = 0x3A60;
inline constexpr uint32_t CCE_REG_WINDOW_ID2 = 0x3AE4;
inline constexpr uint32_t CCE_REG_WINDOW_SIZE = 0x3AE0;

// Command words.
inline constexpr uint32_t CCE_CMD_UE = 0x01000000;
inline constexpr uint32_t CCE_CMD_SE = 0x02000000;
inline constexpr uint32_t CCE_CMD_COND_U = 0x03000000; // OR (n << 8)
inline constexpr uint32_t CCE_CMD_COND_UE = 0x04000000;
inline constexpr uint32_t CCE_CMD_CONDITION = 0x06000000;
inline constexpr uint32_t CCE_CMD_SEARCH = 0x07000000;
inline constexpr uint32_t CCE_CMD_MORE_RBSP_DATA = 0x08000000;
inline constexpr uint32_t CCE_CMD_LIST_MODIFICATION = 0x0E000000; // OR (n << 8)
inline constexpr uint32_t CCE_CMD_MARKING = 0x0E000001;           // OR (n << 8)
inline constexpr uint32_t CCE_CMD_WEIGHT_TABLE = 0x0F000000;
inline constexpr uint32_t CCE_CMD_SCALING_LISTS = 0x1D000000;

// Status bits (0x878) and FIFO status bits (0x874).
inline constexpr uint32_t CCE_STATUS_ERRORS = 0x70000000;
inline constexpr uint32_t CCE_STATUS_PAST_END = 0x10000000;
inline constexpr uint32_t CCE_STATUS_STOPPED = 1u << 1;
inline constexpr uint32_t CCE_STATUS_WEIGHTS_DONE = 1u << 2;
inline constexpr uint32_t CCE_STATUS_CLEAR_ALL = 0x73FFFFF7;
inline constexpr uint32_t CCE_FIFO_RESULT_EMPTY = 1u << 2;
inline constexpr uint32_t CCE_FIFO_CLEAN = (1u << 0) | (1u << 2);

// Reader modes (0x814) and window attributes.
inline constexpr uint32_t CCE_MODE_H26X = 0xC00;
inline constexpr uint32_t CCE_MODE_RAW = 0x800;
inline constexpr uint32_t CCE_MODE_VP = 0;
inline constexpr uint32_t CCE_WINDOW_SCALING = 0x10;
inline constexpr uint32_t CCE_SCALING_WINDOW_SIZE = 0x200;
inline constexpr uint32_t CCE_WINDOW_WEIGHT_RING = 0;
// The bitstream window's attribute: 0x1000 | (8 << 4) for a protected session, 0x1000 | (3 << 4) otherwise.
[[nodiscard]] constexpr uint32_t CceReader_BitstreamAttribute(uint32_t protectedSession) {
    return 0x1000u | ((protectedSession != 0 ? 8u : 3u) << 4);
}

// Error codes the reader leaves in the decoder's error code.
inline constexpr uint32_t CCE_ERROR_READER = 255;
inline constexpr uint32_t CCE_ERROR_WATCHDOG = 15;
inline constexpr uint32_t CCE_ERROR_WEIGHT_TABLE = 8;

// The timer ticks a long command may take.
inline constexpr uint32_t CCE_WATCHDOG_TIME = 50000000;

// Per-session reader state (fields of the codec's decoder object).
struct CceReader {
    uint32_t core;
    uint32_t watchdogEnabled;
    uint32_t watchdogTime;
    const SignalRef* doneSignal; // set by the CCE-done interrupt (and the CCE watchdog)
    uint32_t errorCode;          // of the current NAL unit: 0 success, 255 reader error, others per codec
};

// Sets the defaults: watchdog on with CCE_WATCHDOG_TIME, error code 0.
void CceReader_Init(CceReader* reader, uint32_t core, const SignalRef* doneSignal);

// One element: push, and pop its result.
void CceReader_Push(CceReader* reader, uint32_t command);
[[nodiscard]] uint32_t CceReader_Pop(CceReader* reader);
[[nodiscard]] uint32_t CceReader_U(CceReader* reader, uint32_t bits); // 1 to 32 bits
[[nodiscard]] uint32_t CceReader_Ue(CceReader* reader);
[[nodiscard]] int32_t CceReader_Se(CceReader* reader);
[[nodiscard]] uint32_t CceReader_MoreRbspData(CceReader* reader);
// Words waiting in the result FIFO.
[[nodiscard]] uint32_t CceReader_Waiting(const CceReader* reader);
// Bits consumed since the load (0x830 + 0x834).
[[nodiscard]] uint32_t CceReader_BitPosition(const CceReader* reader);
// The same without the emulation-prevention bytes (0x830): bits of the RBSP.
[[nodiscard]] uint32_t CceReader_RbspBits(const CceReader* reader);

// End checks: true when clean; otherwise the error code becomes 255 (function and line name the caller).
bool CceReader_ErrCheck(CceReader* reader, const char* function, int line);
bool CceReader_ResEmptyCheck(CceReader* reader, const char* function, int line);
// Writes one of the reader's registers (0x80C parameters of a structure command).
void CceReader_WriteRegister(CceReader* reader, uint32_t offset, uint32_t value);
// The sei_message() loop of an H.264 or H.265 SEI NAL unit of nalBytes bytes (the reader past its header):
// payloadType and payloadSize (0xFF bytes add 255 each), the payload given to the codec's parser, what it
// left of the payload skipped, until more_rbsp_data says 0. A reader error or a payload reaching past the
// unit ends the loop with error 255; so does an error code the parser set, which stays.
using CceSeiPayloadFn = void (*)(void* context, uint32_t payloadType, uint32_t payloadSize);
void CceReader_WalkSeiMessages(CceReader* reader, uint32_t nalBytes, CceSeiPayloadFn payload, void* context);
// Spins until a status bit (0x878) is set.
void CceReader_WaitStatus(const CceReader* reader, uint32_t bit);
// Clears status bits (0x87C).
void CceReader_ClearStatus(CceReader* reader, uint32_t bits);
// Pops results until the result FIFO is empty.
void CceReader_Drain(CceReader* reader);

// The groups reader's window, under the core's hardware lock with interrupts locked.
void CceReader_SetWindow(uint32_t core, uint32_t attribute, uint32_t base, uint32_t size);
// Per-NAL-unit load: mode (0x814), window, count (0x81C), offset from the window base (0x818), status
// cleared, protection mode (0x860), then the load pulse (2 for a protected session).
void CceReader_Load(CceReader* reader, uint32_t mode, uint32_t base, uint32_t size, uint32_t offset,
                    uint32_t count, uint32_t protectedSession, uint32_t protectionMode);
// Stop after a NAL unit: clears the stopped bit, pulses 0x82C and waits until the engine has stopped.
void CceReader_Stop(CceReader* reader);

// A long command (start-code search, scaling lists): waits for the CCE-done signal. On the watchdog:
// prints the caller's message (a "%s(%d): ..." format), resets the engine (0x410 = 1), sets error 15 and
// returns false; otherwise pops the result into *result.
bool CceReader_LongCommand(CceReader* reader, uint32_t command, const char* watchdogFormat,
                           const char* function, int line, uint32_t* result);
// The start-code search command for a search parameter: the parameter is confined to bits 8-23, so that a
// caller's identifier never reaches the command byte.
[[nodiscard]] constexpr uint32_t CceReader_SearchCommand(uint32_t parameter) {
    return CCE_CMD_SEARCH | (parameter & 0x00FFFF00u);
}
// The H.264 weight-table parse: 0x80C = parameters, the command, the wait for 0x878 bit 2 (cleared), and
// four words popped into words. False (error 8, drained) when the engine left fewer than four.
bool CceReader_WeightTable(CceReader* reader, uint32_t parameters, uint32_t command, uint32_t words[4]);
