// The VP8/VP9 decoder object: the generic decoder session it owns, its three step queues and two pools,
// the internal buffers the host set (bin buffer, internal scratch, internal persist) and where they were
// carved, and the pipeline state the steps keep. One object type serves both codecs; the session's codec
// word tells them apart.
#pragma once

#include <cstdint>

#include "cbuffer.h"
#include "cce_reader.h"
#include "quarn_dma_config.h"
#include "quarn_session.h"
#include "vbuffer.h"
#include "video_decoder.h"
#include "vpx_buffer_req.h"
#include "vpx_fwd_input.h"
#include "vpx_refs.h"
#include "vpx_second_output.h"
#include "vpx_segmentation.h"
#include "vsys_queue.h"

inline constexpr uint32_t VPX_QUEUE_DEPTH = 38;
inline constexpr uint32_t VPX_FRAME_INFO_SIZE = 2484;
inline constexpr uint32_t VPX_VP8_FRAME_INFOS = 6;
inline constexpr uint32_t VPX_VP9_FRAME_INFOS = 19;
inline constexpr uint32_t VPX_VP8_OUTPUTS = 6;
inline constexpr uint32_t VPX_VP9_OUTPUTS = 11;
inline constexpr uint32_t VPX_MAX_DIMENSION = 8192;
inline constexpr uint32_t VPX_MAX_MBS = 138240; // 8,192 x 4,320 / 256
inline constexpr uint32_t VPX_VP9_CONTEXTS = 4;

// VP9 references: eight slots, each a counted handle of a frame-info record and the record's address.
struct Vp9Slots {
    VbufHandle* handle[VPX_VP9_SLOTS];
    uint32_t frame[VPX_VP9_SLOTS];
};

// What the stream engine leaves in a probability buffer that the next frames need although the buffer
// they read is another: segmentation and loop-filter state.
struct VpxCarriedState {
    uint8_t vp8SegmentTree[3];
    uint8_t vp8SegmentAndFilter[16];
    uint8_t vp9Stream[8];
    uint8_t vp9SegmentPrediction[3];
    uint8_t vp9SegmentTree[7];
    uint8_t vp9Segmentation[32];
};

struct VpxDecoder {
    QuarnVideoDecoder* base;
    vsys_queue reorderQueue;
    vsys_queue bseQueue;
    vsys_queue vppQueue;
    // Header bins and residue bins of two-stage decoding; created at the first two-stage bin buffer.
    CBufferManager* bin1Manager;
    CBufferManager* bin2Manager;
    uint32_t scratchAddress;
    uint32_t binAddress;
    uint32_t persistAddress;
    uint32_t scratchSections[VPX_SCRATCH_SECTIONS];
    uint32_t scratchSizes[VPX_SCRATCH_SECTIONS + 1]; // sections 1 to 8, then the VP8 per-block data
    // The second output: its downscaler settings for the frame size, and its line buffers in the scratch.
    VpxSecondOutput second;
    uint32_t lineBuffers[VPX_DOWNSCALER_LINE_BUFFERS];
    uint32_t lineSizes[VPX_DOWNSCALER_LINE_BUFFERS];
    // VP8: in the internal scratch; VP9: in the persist buffer.
    uint32_t blockData;
    uint32_t superframeCopy; // VP9, in the persist buffer
    uint32_t bin1Start;
    uint32_t bin2Start;
    VpxBinSizes binSizes; // of the last requirement computation
    uint32_t twoStage;
    // Frames queued between the forward path and the reverse path that hold space in the bins: while any
    // does, the bin areas may not be replaced.
    uint32_t framesHoldingBins;
    VbufPool* frameInfoPool;
    VbufPool* probPool;
    uint8_t fwdState;
    uint8_t bseState;
    uint8_t vppState;
    uint8_t transitionToken;
    uint32_t frameCounter;
    uint32_t noSubFramePending;
    uint32_t subsamplingX;
    uint32_t subsamplingY;
    // The forward path's input: the copy of its empty-buffer command, where its data lies, whether it
    // came corrupt, and how a superframe is being split.
    VDecEmptyBufferCmd input;
    VpxTakenInput taken;
    uint32_t inputCorrupt;
    VpxSubFrameState subFrames;
    uint32_t filling;  // the record being filled by the forward path (its address), 0 when none
    uint32_t bseFrame; // the record the stream-engine step reserves bins for, 0 when none
    uint32_t vppFrame; // the record the pixel-engine step works on between its runs, 0 when none
    CceReader reader;
    // VP8 references: the output buffers of the last, golden and altref frames, each holding a count.
    Vp8Slots vp8Slots;
    uint32_t inputsTaken; // inputs taken from the queue, and input-done messages sent for them
    uint32_t inputsDone;
    Vp9Slots vp9Slots;
    // Probability buffers that outlive their frames, each holding a count: the VP8 saved context and the
    // four VP9 frame contexts.
    VbufHandle* vp8Context;
    VbufHandle* vp9Contexts[VPX_VP9_CONTEXTS];
    VpxCarriedState carried;
    Vp9SegmentationState vp9Segmentation; // the state the reset frames pack into the carried words
    // VP9 stream state carried from frame to frame by the header parsing.
    uint32_t colorSpace;
    uint32_t colorRange;
    uint32_t reservedBit;
    uint32_t bitDepthCode;
    uint32_t lastWidth;
    uint32_t lastHeight;
    uint32_t lastNonKey;
    uint32_t lastShowFrame;
    uint32_t interpolationFilter;
    uint32_t allowHighPrecisionMv;
    QuarnDmaRegisterImage dmaImage; // the DMA layer's register image of the frames' set-ups
    uint32_t yuvOffset;             // diagnostic: where the shown frames would lie one after another
};

[[nodiscard]] inline bool vpxDec_IsVp9(const VpxDecoder* decoder) {
    return decoder->base->codec == QUARN_CODEC_VP9;
}

// Session creation for codecs 0x1000 (VP8) and 0x4000 (VP9): 1 on success, 0 on failure.
uint32_t vpxDec_Initialize(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
// The requirement hook: the generic requirements, then the bin, internal scratch, persist and input ones.
void vpxDec_CalcBufferRequirements(QuarnVideoDecoder* session);
// Places the scratch sections at `address`; the bytes used, or 0 (nothing placed) when they do not fit in
// `size` bytes.
uint32_t vpxDec_SetInternalScratch(VpxDecoder* decoder, uint32_t address, uint32_t size);
