// The firmware-parsed H.264 decode session: one heap object holding the framework settings, the control
// block, the pipeline block and the H.264 decoder, created by the session front end and freed by its
// Destroy or Abort.
#pragma once

#include <cstdint>

#include "h264_decoder.h"
#include "h26x_dec.h"
#include "h26x_dec_dma.h"

struct SessionBinding;

inline constexpr uint32_t H264_HW_PIC_COUNT = 10;
inline constexpr uint32_t H264_HW_PIC_SIZE = 1344;
inline constexpr uint32_t H264_EOS_PICTURE_SIZE = 1324;
inline constexpr uint32_t H264_SLICE_MEMORY_BUFFERS = 288;
inline constexpr uint32_t H264_SLICE_MEMORY_BUFFER_SIZE = 512;
inline constexpr uint32_t H264_CONCEAL_COLOUR = 0x8020080;
inline constexpr uint32_t H264_PRIORITY_GROUP = 1;

// What the active sequence needs (h264DecCalcBufReq) and what the host gave.
inline constexpr uint32_t H264_LINE_BUFFERS = 9;
struct H264BufferNeeds {
    uint32_t directMode;
    uint32_t outputSize;
    uint32_t outputCount;
    uint32_t colocSize;
    uint32_t binHeader;
    uint32_t binResidue;
    uint32_t sliceCount;
    uint32_t internalSize;
    uint32_t lineSizes[H264_LINE_BUFFERS];
    uint32_t formatClass;
    uint32_t internalChanged;
    uint32_t requirementsChanged;
};

struct H264DecSession {
    H26xDecSession common;
    H26xDecControl control;
    H26xDecPipeline pipeline;
    H264Decoder core;
    uint8_t* eosPicture;           // H264_EOS_PICTURE_SIZE bytes, carries end of stream through the pipeline
    H264DisplayRecord* eosDisplay; // its display record
    H26xOutputRecord heldOutput;   // an output buffer held for an end-of-stream output
    H264BufferNeeds needs;
    // Forward-path state of the input being parsed.
    VDecEmptyBufferCmd input;
    uint32_t inputUsed;
    uint32_t ebdCode;
    uint32_t carried; // where parsing of the input resumes (0: from its offset)
    uint32_t pictureFlags;
    uint32_t pixelTaken;
    uint32_t pixelStart;
    uint32_t cceStarted;
    uint32_t cceCore;
    void* picture;             // the H264PicTask being built
    H264SliceEntry sliceEntry; // the slice the walk measures
    uint32_t sliceCommand;     // its command in the stream-engine ring (0 none)
    uint32_t firstFieldTag;
    uint64_t timestampBase; // H264TimestampBase
    uint32_t timestampBaseDelay;
    uint32_t timestampCount;
    uint32_t timestampValid;
    // SEI carried from picture to picture: pictures the pan-scan rectangles still apply to; the recovery
    // state (1 clean, 2 approximate), the frames to the recovery point (0 none) and its exact_match_flag.
    uint32_t panScanPictures;
    uint32_t recoveryState;
    uint32_t recoveryFrames;
    uint32_t recoveryExact;
    uint32_t idrSeen;
    VDecDmaConfig dma; // of the picture the pixel engine runs last
};

// The buffer requirements of the active SPS: 1 when the host's buffers do not suffice. With force (or when
// insufficient) the new sizes become the session's requirements.
uint32_t h264DecCalcBufReq(H264DecSession* session, bool force);
// The buffer-size hook of get-property.
void h264Dec_BufReqHook(H26xDecControl* control);
// Output size of a picture of the session's primary format: plane arithmetic with its alignment set.
uint32_t h264DecOutputSize(const H26xDecSession* session, uint32_t width, uint32_t height, bool interlaced,
                           uint32_t port = 0);

// Session creation (argument order of the front end): 1 on success, 0 after everything made was freed.

// Session creation (argument order of the front end): 1 on success, 0 after everything made was freed.
uint32_t h264Dec_Initialize(SessionBinding* binding, uint32_t slot, uint32_t sessionId);
// The same in the front-end table's calling convention.
uint32_t h264Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
// Frees everything creation made.
void h264DecFreeResources(H264DecSession* session);

// The persist1 hook of SetBuffers: attaches the slice-memory (scaling-list) buffers.
uint32_t h264Dec_AttachSmBuffers(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                 uint32_t size);

// The five pipeline steps.
void h264Dec_ForwardPath(void* session);
void h264Dec_BackwardPath(void* session);
void h264Dec_VppDriverCore0(void* session);
void h264Dec_VppDriverCore1(void* session);
void h264Dec_VspDriver(void* session);
