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

// Stream-engine runs of the pipeline steps.
// Sets a mark bit in word 3 of count slice commands of the ring from the one at first.
void vDec_MarkSliceCommands(const ChunkRingBuf* ring, uint32_t first, uint32_t count, uint32_t commandBytes,
                            uint32_t mark);
// What a watchdog re-run of a picture needs: its mark (0 before the first re-run, 1 after) and its slice
// commands in the ring; caller names the step in the log.
struct H26xStreamRedo {
    uint32_t* mark;
    const ChunkRingBuf* ring;
    uint32_t firstSlice;
    uint32_t sliceCount;
    uint32_t commandBytes;
    uint32_t markBit;
    const char* caller;
};
enum class H26xStreamRun : uint32_t {
    Done, // the engine finished (the mark is cleared)
    Redo, // a first watchdog: slices marked, engine reset and stopped, the stream step signalled to run again
    Fired, // a second watchdog: the engine is reset; the picture has no bins
};
// Starts the programmed pixel engine of a core (with the stream engine at streamStart in single-stage
// mode) with its watchdog and waits for it. Two-stage: Fired on a watchdog. Single-stage: a first watchdog
// resets both engines, marks the slices and stops the pixel unit (Redo: the caller signals its step); a
// second gives Fired; otherwise the stream engine's done bit is polled for.
struct H26xPixelRun {
    uint32_t core;
    uint32_t twoStage;
    uint32_t streamStart;
    uint32_t watchdog;
    uint32_t codec;
    uint32_t* misr;
    bool cleanCaches;
};
H26xStreamRun vDec_RunPixelEngine(H26xDecControl* control, const H26xDecSession* session,
                                  const H26xPixelRun& run, H26xStreamRedo redo);
// Starts the programmed stream engine of a core at a slice command offset with its watchdog (when the
// session enables watchdogs) and waits for it.
H26xStreamRun vDec_RunStreamEngine(H26xDecControl* control, const H26xDecSession* session, uint32_t core,
                                   uint32_t start, uint32_t watchdog, H26xStreamRedo redo);
// Wakes the pixel-engine steps of the session's cores (with both cores, core first & 1 first).
void vDec_SignalPixelSteps(H26xDecControl* control, const H26xDecSession* session, uint32_t first);
// Starts the header engine of the session's thread core for the forward path unless it runs already.
void vDec_StartHeaderEngine(uint32_t* started, uint32_t* core, uint32_t threadIndex, uint32_t codec);
