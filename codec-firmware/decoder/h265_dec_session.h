// The firmware-parsed H.265 decode session: one heap object holding the framework settings, the control
// block, the pipeline block, the H.265 decoder and its decoded-picture buffer, created by the session
// front end and freed by its Destroy or Abort.
#pragma once

#include <cstdint>

#include "h265_decoder.h"
#include "h265_dpb.h"
#include "h265_nal_walk.h"
#include "h265_pic_task.h"
#include "h26x_dec.h"

struct SessionBinding;

inline constexpr uint32_t H265_HW_PIC_COUNT = 10;
inline constexpr uint32_t H265_HW_PIC_SIZE = 1120;
// The scaling-matrix pool of the session, carved from the persist1 buffer, and the tile start table behind
// it.
inline constexpr uint32_t H265_SM_POOL_BUFFERS = 100;
inline constexpr uint32_t H265_TILE_TABLE_SIZE = 16388;
inline constexpr uint32_t H265_PERSIST1_SIZE =
    H265_SM_POOL_BUFFERS * H265_SCALING_BUFFER_SIZE + H265_TILE_TABLE_SIZE;
inline constexpr uint32_t H265_CONCEAL_COLOUR = 0x8020080;
inline constexpr uint32_t H265_PRIORITY_GROUP = 1;

// What the active sequence needs (h265DecCalcBufReq): the values a later call compares with.
inline constexpr uint32_t H265_SCRATCH_PARTS = 8;
struct H265BufferNeeds {
    uint32_t directMode;
    uint32_t outputSize;
    uint32_t outputCount;
    uint32_t colocSize;
    uint32_t colocCount;
    uint32_t binHeader;
    uint32_t binResidue;
    uint32_t sliceRing;                 // slice command ring
    uint32_t weightRing;                // weight-table ring
    uint32_t parts[H265_SCRATCH_PARTS]; // per-core scratch parts
    uint32_t internalSize;
    uint32_t formatClass; // 0 8-bit, 2 10-bit content
};

// Results of h265DecCalcBufReq.
inline constexpr uint32_t H265_BUFFERS_INSUFFICIENT = 0;
inline constexpr uint32_t H265_BUFFERS_SUFFICE = 1;
inline constexpr uint32_t H265_BUFFERS_GREW = 2; // they suffice, but a stored requirement grew

struct H265DecSession {
    H26xDecSession common;
    H26xDecControl control;
    H26xDecPipeline pipeline;
    H265Decoder core;
    H265Dpb* dpb;
    uint8_t* eosPicture;  // H265_HW_PIC_SIZE bytes, carries end of stream through the pipeline
    H265OutList* eosList; // what the end-of-stream flush outputs
    uint32_t tileTable;   // H265_TILE_TABLE_SIZE bytes of persist1 behind the scaling-matrix buffers
    H265BufferNeeds needs;
    uint32_t hostProfile; // the profile and level the host set (0x1005)
    uint32_t hostLevel;
    H265PictureRecord* pictures; // one per frame-info record
    // The forward path: the input being walked, the task of the picture in progress and the slice
    // command the walk is measuring.
    VDecEmptyBufferCmd input;
    uint32_t inputFlags; // H265_INPUT_EOS_* of the input
    uint32_t ebdCode;    // the error the input's input-done message takes
    H265PicTask* picture;
    uint32_t sliceCommand; // 0: none
    H265SliceEntry sliceEntry;
    uint32_t weightReserved;   // the next slice segment's weight-table space is set
    uint32_t pendingWeightPad; // ring tail passed over for it
    uint32_t resumeSlice;      // the slice that began a new sequence waits for its picture
    uint32_t cceStarted;
    uint32_t cceCore;
    // The output buffers an end of stream without data returns with its output-done message.
    H26xOutputRecord eosOutput;
    H26xOutputRecord eosOutput2;
    uint32_t eosOutputHeld;
};

// The buffer requirements of the active SPS compared with the host's buffers and the stored requirements
// (H265_BUFFERS_*). With force, or when the buffers do not suffice, every new requirement is stored; when a
// stored one grew, all but the internal buffer sizes.
uint32_t h265DecCalcBufReq(H265DecSession* session, bool force);
// The output size from the active SPS, then the second output's display size and downscaler settings:
// 1 done, 0 without an active SPS, 0x1012 for a second-output size the downscaler cannot make.
uint32_t h265DecUpdateOutputInfo(H265DecSession* session);
// The buffer-size hook of get-property.
void h265Dec_BufReqHook(H26xDecControl* control);
// The sequence-changed event of the active SPS (a change between 8-bit and 10-bit content asks for new
// buffers): 0 when the stream cannot be decoded (the unsupported-stream event went out instead).
uint32_t h265DecSendSeqChange(H265DecSession* session);
// The codec's share of set-property: frame size and profile and level; 0xE for what it does not handle.
uint32_t h265Dec_SetIntProperty(H26xDecControl* control, const uint32_t* record, uint32_t words);

// Session creation (argument order of the front end): 1 on success, 0 after everything made was freed
// (also when the core's fuses turn H.265 decoding off).
uint32_t h265Dec_Initialize(SessionBinding* binding, uint32_t slot, uint32_t sessionId);
// The same in the front-end table's calling convention.
uint32_t h265Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t codec);
// Frees everything creation made.
void h265DecFreeResources(H265DecSession* session);

// The persist1 hook of SetBuffers: the scaling-matrix buffers and the tile start table.
uint32_t h265Dec_AttachSmBuffers(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                 uint32_t size);

// The forward path's picture work in the loaded and executing states, and what a flush of everything
// undoes of it.
void h265DecForward(H265DecSession* session);
void h265DecForwardReset(H265DecSession* session);
// Buffers for the pictures waiting at the driver queue's co-located and output stages: whether any
// advanced.
bool h265DecAllocColocBuf(H265DecSession* session);
bool h265DecAllocYuvBuf(H265DecSession* session);
// Engine programming of a task: the stream engine's (the result is the offset of the picture's first
// slice command, the start value) and the pixel engine's. twoStage 0: one run of both engines.
uint32_t h265HWProgVsp(H265DecSession* session, const H265PicTask* task, uint32_t twoStage, uint32_t core);
void h265HWProgVpp(H265DecSession* session, const H265PicTask* task, uint32_t twoStage, uint32_t core);
// Input done for a task that finished its input buffer (84-byte form).
void h265DecSendEbd(H265DecSession* session, const H265PicTask* task, uint32_t errorCode);
// Output done of a picture (frame-info index, H265_NO_PICTURE without one) in an output buffer: 1 when
// sent, 0 when a discarded picture's buffer went back to its queue instead.
uint32_t h265DecSendFbd(H265DecSession* session, uint32_t frame, const H26xOutputRecord& output,
                        uint32_t flags, bool second);
// The backward path's handling of a task's output and release lists.
void h265DecRetirePicture(H265DecSession* session, const H265PicTask* task);
// At a flush: every output buffer still attached to a picture goes back to the host.
void h265DecOutputPicture(H265DecSession* session);
// The end-of-stream output done of an end of stream without data.
void h265DecSendEosFbd(H265DecSession* session, const H265PicTask* task);
// Gives back the header engine the forward path took for its run.
void h265DecStopCce(H265DecSession* session);
// The task at a driver-queue position (queues hold firmware addresses).
[[nodiscard]] H265PicTask* h265DecTaskAt(uint32_t record);

// The five pipeline steps.
void h265Dec_ForwardPath(void* session);
void h265Dec_BackwardPath(void* session);
void h265Dec_VppDriverCore0(void* session);
void h265Dec_VppDriverCore1(void* session);
void h265Dec_VspDriver(void* session);
