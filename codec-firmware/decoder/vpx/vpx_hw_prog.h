// The engine programming of a VP8/VP9 frame: the stream engine (configuration, input, token-partition,
// bin, probability, section and per-block data windows, the frame's header fields), its status after the
// run, and the pixel engine (sizes, formats, filters, reference sizes and scales, bins, concealment, the
// output, second-output and reference windows). The register offsets and bit positions are the
// hardware's.
#pragma once

#include <cstdint>

#include "vpx_decoder.h"
#include "vpx_frame_info.h"
#include "vpx_refs.h"

inline constexpr uint32_t VPX_STREAM_ERRORS = 0x11C00; // the error bits of the stream engine's status

// The address of a core register.
[[nodiscard]] inline uint32_t vpxDec_Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

// The stream engine's registers and windows, up to its start (vpxSwiProgramBSE).
void vpxSwiProgramBSE(const VpxFrameInfo* frame, const VpxDecoder* decoder);
// The start value: the byte offset of the frame data in the input window; writing it starts the engine.
[[nodiscard]] uint32_t vpxDec_StreamStart(const VpxFrameInfo* frame);
void vpxSwiProgramSDE(const VpxFrameInfo* frame, uint32_t core);

// What the stream engine reports after a frame.
struct VpxBseStatus {
    Vp8RefreshFlags vp8;
    uint32_t refreshEntropyProbs;
    uint32_t errors; // the bits of VPX_STREAM_ERRORS
};
// Reads the status; in two-stage mode also the bin lengths (a length past its reserved block gives the
// frame error 0x100d and leaves it not decodable), and the frame's end bit position.
VpxBseStatus vpxDec_ReadBseStatus(const VpxDecoder* decoder, VpxFrameInfo* frame);

// The pixel engine's registers and windows (vpxSwiProgramVPP), and its start.
void vpxSwiProgramVPP(const VpxDecoder* decoder, const VpxFrameInfo* frame);
void vpxSwiStartVPP(uint32_t core);
