// The firmware-parsed H.264 decode session: one heap object holding the framework settings, the control
// block, the pipeline block and the H.264 decoder, created by the session front end and freed by its
// Destroy or Abort.
#pragma once

#include <cstdint>

#include "h264_decoder.h"
#include "h26x_dec.h"

struct SessionBinding;

inline constexpr uint32_t H264_HW_PIC_COUNT = 10;
inline constexpr uint32_t H264_HW_PIC_SIZE = 1344;
inline constexpr uint32_t H264_EOS_PICTURE_SIZE = 1324;
inline constexpr uint32_t H264_SLICE_MEMORY_BUFFERS = 288;
inline constexpr uint32_t H264_SLICE_MEMORY_BUFFER_SIZE = 512;
inline constexpr uint32_t H264_CONCEAL_COLOUR = 0x8020080;
inline constexpr uint32_t H264_PRIORITY_GROUP = 1;

struct H264DecSession {
    H26xDecSession common;
    H26xDecControl control;
    H26xDecPipeline pipeline;
    H264Decoder core;
    uint8_t* eosPicture;            // H264_EOS_PICTURE_SIZE bytes, carries end of stream through the pipeline
    H264DisplayRecord* eosDisplay;  // its display record
    H26xOutputRecord heldOutput;    // an output buffer held for an end-of-stream output
};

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
