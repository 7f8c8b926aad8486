// The H.26x decoder framework's operations: the session command handlers that the H.264 and H.265 front
// ends put into their operation tables, the relay that carries a command through the five pipeline steps,
// the steps' own handling of the session state, the buffer commands, and the rings, pools and internal
// buffers. Every handler runs on the host-driver task with (control block, session, pipeline block,
// packet) and answers the host itself; its result is 0 or an HFI error code.
#pragma once

#include <cstdint>

#include "h26x_dec.h"

// Session commands.
uint32_t vDec_LoadResources(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                            const uint32_t* packet);
uint32_t vDec_StartSession(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                           const uint32_t* packet);
uint32_t vDec_StopSession(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet);
uint32_t vDec_Suspend(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                      const uint32_t* packet);
uint32_t vDec_Resume(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                     const uint32_t* packet);
uint32_t vDec_Flush(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                    const uint32_t* packet);
uint32_t vDec_ReleaseResources(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                               const uint32_t* packet);
uint32_t vDec_Continue(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                       const uint32_t* packet);

// Carries a command state through the pipeline: clears ackMask, sets the state, wakes the backward path
// and, when the steps are registered, waits until the forward path acknowledges.
void vDec_CarryCommand(H26xDecControl* control, uint32_t state);

// The steps' handling of the session state, run after a step has cleared its own signal. True when the
// step goes on with its picture work; false when it returns (nothing to do, or it acknowledged).
bool vDec_StepCheckState(H26xDecControl* control, H26xStep step);
// What the forward path does with the state.
enum class H26xForwardAction {
    Work,    // loaded or executing: take input
    Return,  // idle, or waiting for the other steps
    Command, // every other step acknowledged: do the command's work, then vDec_ForwardAcknowledge
};
H26xForwardAction vDec_ForwardCheckState(H26xDecControl* control);
// The forward path's acknowledgement: its bit, then the host-driver task is woken.
void vDec_ForwardAcknowledge(H26xDecControl* control);
// Takes a step off its round-robin task.
void vDec_UnregisterStep(H26xDecControl* control, H26xStep step);

// Session properties. The codec hook takes the properties the framework does not know: 0, a refusal
// code, or 0xE when it does not know the property either.
inline constexpr uint32_t HFI_CMD_SESSION_GET_PROPERTY = 0x211009;
inline constexpr uint32_t HFI_MSG_SESSION_PROPERTY_INFO = 0x221009;
inline constexpr uint32_t HFI_PROPERTY_BUFFER_REQUIREMENTS = 0x202001;
using H26xPropertyHook = uint32_t (*)(H26xDecControl* control, const uint32_t* record, uint32_t words);
// Recomputes the codec's buffer requirements into the session settings.
using H26xBufReqHook = void (*)(H26xDecControl* control);
uint32_t vDec_SetProperty(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet, H26xPropertyHook hook);
uint32_t vDec_GetProperty(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet, H26xBufReqHook bufReq);
// The 0x202001 record list (identifier, then the requirement records): the bytes written.
uint32_t vDec_GetBufReqRecords(const H26xDecSession* session, uint32_t* reply);

// The second output's display size and scaling mode for a picture of the input size: 1, or 0x1012 after
// the session error event when the host's size cannot be produced (nothing to do without a second output).
uint32_t vDec_UpdateDownscalingInfo(H26xDecControl* control, H26xDecSession* session, uint32_t inputWidth,
                                    uint32_t inputHeight);

// What a sequence-changed event reports of the new sequence: the frame size, the crop rectangle, the bit
// depths less 8, the progressive flag, colour_primaries and the four words of the 0x100300B record.
struct H26xSeqChangeValues {
    uint32_t width;
    uint32_t height;
    uint32_t cropLeft;
    uint32_t cropTop;
    uint32_t cropWidth;
    uint32_t cropHeight;
    uint32_t bitDepthLumaMinus8;
    uint32_t bitDepthChromaMinus8;
    uint32_t progressive;
    uint32_t colourPrimaries;
    uint32_t dpb[4];
};
// The session error event of a sequence the engines cannot decode (0x100D), with its message.
void vDec_SendUnsupportedStream(H26xDecControl* control, const H26xDecSession* session);
// After a stream-engine run of core: the bytes of header and residue bins it wrote (its bit counters,
// each above the picture's limit a fatal overflow) and the same rounded up to 256, by which the bin rings'
// write positions advance.
void vDec_UpdateBinSize(uint32_t core, H26xDecPipeline* pipeline, uint32_t* headerSize, uint32_t* residueSize,
                        uint32_t pictureNumber, uint32_t headerLimit, uint32_t residueLimit,
                        uint32_t* headerBytes, uint32_t* residueBytes);
// The rings and the hardware record pool start afresh for a new sequence.
void vDec_ResetSequenceRings(H26xDecPipeline* pipeline);
// The second output's requirements: its buffer size, alignment and counts.
void vDec_StoreOutput2Requirement(H26xDecSession* session, uint32_t size, uint32_t count);
// Sends the 176-byte sequence-changed event with its nine property records.
void vDec_SendSeqChangeEvent(H26xDecControl* control, const H26xDecSession* session, bool insufficient,
                             uint32_t profile, uint32_t level, const H26xSeqChangeValues& values);

// Buffer commands.
using H26xSliceMemoryHook = uint32_t (*)(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                         uint32_t size);
uint32_t vDec_SetBuffers(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                         const uint32_t* packet, H26xSliceMemoryHook sliceMemoryHook);
uint32_t vDec_ReleaseBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                            const uint32_t* packet);
uint32_t vDec_EmptyBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet);
uint32_t vDec_FillBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                         const uint32_t* packet);
// The release-buffer event for an output buffer a DPB store lets go.
void QuarnSendReleaseBufferEvent(H26xDecSession* session, H26xDecControl* control,
                                 const H26xOutputRecord* record, uint32_t* messageBuffer);

// Output-buffer queues, each operation under the dynamic-buffer mutex.
int vDec_GetPhyYuvBuf(H26xDecPipeline* pipeline, TaskQ* queue, H26xOutputRecord* record);
int vDec_GetPhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline, H26xOutputRecord* primary,
                       H26xOutputRecord* second);
int vDec_PeekPhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline, H26xOutputRecord* primary,
                        H26xOutputRecord* second);
void vDec_ConsumePhyYuvBufs(H26xDecSession* session, H26xDecPipeline* pipeline);
// Gives an output-buffer record back to its queue; a full queue is an internal fault (fatal).
void VBUF_FreeDynBuf(H26xDecPipeline* pipeline, TaskQ* queue, const H26xOutputRecord* record);

// Pool helpers.
bool vDec_GetColMvBuf(H26xDecPipeline* pipeline, VbufHandle** handle);
inline constexpr uint32_t VDEC_POOL_NO_TAG = 0x80000000u;
void vDec_PoolClearTags(VbufPool* pool);
VbufHandle* vDec_PoolFindByTag(VbufPool* pool, uint32_t tag);
VbufHandle* vDec_PoolEntryAt(VbufPool* pool, uint32_t n);
VbufHandle* vDec_PoolFirstAddRef(VbufPool* pool);
[[nodiscard]] bool vDec_IsProtectionKnown(uint32_t protection, uint32_t address);

// Carves the host's internal buffers into rings, per-core and shared regions and pools: 0, or 0x1009
// when a buffer is too small. On success the forward path is woken.
uint32_t vDec_AttachInternalBuffers(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline);
