// The header engine (CCE) for VP8 and VP9 frames: its input window and reader set-up for a frame or a
// sub-frame of a superframe, the copy of a protected input's superframe index, and the two header
// commands whose fields the engine leaves in its status registers (0x848/0x84C for VP8, 0x850-0x85C for
// VP9). The session holds the core's CCE unit around these calls.
#pragma once

#include <cstdint>

#include "cce_reader.h"

inline constexpr uint32_t VPX_CCE_CMD_VP8_HEADER = 0x13000000;
inline constexpr uint32_t VPX_CCE_CMD_VP9_HEADER = 0x14000000;
inline constexpr uint32_t VPX_CCE_CMD_COPY = 0x1F000000;
// Completion of each command (0x878), and its error bits.
inline constexpr uint32_t VPX_CCE_VP8_DONE = 0x10000401;
inline constexpr uint32_t VPX_CCE_VP9_DONE = 0x10000801;
inline constexpr uint32_t VPX_CCE_COPY_DONE = 0x10000021;
inline constexpr uint32_t VPX_CCE_ERRORS = 0x10000001;
inline constexpr uint32_t VPX_CCE_RESULT_FAILED = 0x80000000;
inline constexpr uint32_t VPX_CCE_REG_VP8_HEADER = 0x848;
inline constexpr uint32_t VPX_CCE_REG_VP8_KEY_SIZE = 0x84C;
inline constexpr uint32_t VPX_CCE_REG_VP9_FLAGS = 0x850;
inline constexpr uint32_t VPX_CCE_REG_COPY_START = 0x868;
inline constexpr uint32_t VPX_CCE_REG_COPY_LENGTH = 0x86C;
inline constexpr uint32_t VPX_CCE_REG_INTERRUPT_MASK = 0x880;
inline constexpr uint32_t VPX_CCE_COPY_WINDOW = 0x60;

// The input of a frame as the host gave it.
struct VpxCceInput {
    uint32_t buffer;      // the host buffer's address
    uint32_t allocLength; // its allocated length
    uint32_t dataStart;   // buffer + offset
    uint32_t filledLength;
    uint32_t subFrameOffset; // of the frame within the input (0 unless a superframe is split)
    uint32_t subFrameSize;   // bytes of the frame from there; 0 for the rest of the input
    uint32_t protectedSession;
    uint32_t vp9;
};

// The input window: from the data start rounded down to 256 to the host buffer's end rounded up to 256,
// so that it covers the data and nothing past the buffer's last block.
void vpxDec_InputWindow(const VpxCceInput* input, uint32_t* base, uint32_t* size);
// Points the reader at the frame: the count is the frame's bytes from the read position, never more than
// the input holds. A data start in the first 256 bytes of memory stops the firmware.
void vpxSwiSetupCce(CceReader* reader, const VpxCceInput* input);
// Copies the last min(filled length, 34) bytes of the input into the 256-byte copy at copyAddress through
// the engine (a protected input, which the firmware may not read); the engine's result, or -1 for an
// input of 2 bytes or fewer.
int32_t vpxDec_GetSuperframeHeader(CceReader* reader, const VpxCceInput* input, uint32_t copyAddress);
// Runs a header command and waits for it: true when it succeeded.
bool vpxDec_RunHeaderCommand(CceReader* reader, uint32_t command, uint32_t doneBits);
