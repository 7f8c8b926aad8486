// The encoder hardware layer. Builders run ahead of the hardware, in the Worker, and record every
// register write of a frame as a {register offset, value} pair in a memory list; when a core is free,
// the stage that starts it replays the lists into the core's register block (0xE0000000 + core x 0x8000;
// offsets 0x0000-0x7FFF, so one list serves either core). Lists whose content depends only on the
// frame class are built once per configuration and cached; the per-frame blocks are rebuilt for every
// frame. The layer also writes the buffer descriptors, the slice command buffer the bitstream engine
// reads (header commands and slice commands), and starts and reads back the jobs.
//
// Lists never grow past their buffers: an append that finds no room writes nothing and marks the list
// overflowed, which the entry points treat as the impossible condition it is (the configuration load
// refuses every configuration whose lists would not fit, QuarnVencHalCheckLoadable).
#pragma once

#include <cstdint>

#include "quarn_signal.h"
#include "quarn_venc_bitstream.h"
#include "quarn_venc_components.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_param.h"
#include "quarn_venc_records.h"

struct QuarnVencSession;

inline constexpr const char* QUARN_VENC_HAL_SOURCE = "quarn_venc_hal";

// --- Register command lists ----------------------------------------------------------------------------

struct QuarnVencCmdPair {
    uint32_t offset; // register offset inside the core block
    uint32_t value;
};
static_assert(sizeof(QuarnVencCmdPair) == 8);

// A list being built: its pairs, how many it holds and how many fit. pairs null: a list that only counts
// (the configuration checks size lists without building them).
struct QuarnVencCmdList {
    QuarnVencCmdPair* pairs;
    uint32_t count;
    uint32_t capacity;
    uint8_t overflow; // an append found no room
};

inline constexpr uint32_t QUARN_VENC_MAX_FRAME_PAIRS = 1024;
inline constexpr uint32_t QUARN_VENC_UNBOUNDED_LIMIT = 0x10000000u;
inline constexpr uint32_t QUARN_VENC_SLICE_DELIVERY_LIMIT = 0x70000000u;
// The part of a header-command buffer the bitstream engine reads.
inline constexpr uint32_t QUARN_VENC_SLICE_CMD_BYTES = 20480;
inline constexpr uint32_t QUARN_VENC_CORE_STRIDE = 0x8000;

[[nodiscard]] QuarnVencCmdList QuarnVencCmdListOn(uint32_t bufferAddress, uint32_t bufferBytes);
[[nodiscard]] QuarnVencCmdList QuarnVencCmdListCounting(uint32_t limit);

void QuarnVencCmdAppend(uint32_t offset, uint32_t value, QuarnVencCmdList* list);
// The value of the last of the first count pairs whose offset matches; a missing register is fatal.
[[nodiscard]] uint32_t QuarnVencCmdLookup(uint32_t offset, const QuarnVencCmdPair* list, uint32_t count);

// Buffer descriptors: control word (port bits 0-3, buffer 4-7, sub-field 8-11, mode 12-15), address,
// limit-control word, limit. List form:
void QuarnVencCmdBufDesc(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                         QuarnVencCmdList* list);
void QuarnVencCmdBufLimit(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t limit,
                          QuarnVencCmdList* list);
// A 256-byte aligned address (fatal otherwise) and its size rounded up to 256.
void QuarnVencCmdBuffer(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                        uint32_t size, QuarnVencCmdList* list);
void QuarnVencCmdBufferNoLimit(uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode, uint32_t address,
                               QuarnVencCmdList* list);
// Direct form: the same words written into core's registers at once.
void QuarnVencHwBufDesc(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                        uint32_t address);
void QuarnVencHwBufLimit(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                         uint32_t limit);
void QuarnVencHwBuffer(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                       uint32_t address, uint32_t size);
void QuarnVencHwBufferNoLimit(uint32_t core, uint32_t port, uint32_t buffer, uint32_t sub, uint32_t mode,
                              uint32_t address);

// Register access of a core.
[[nodiscard]] uint32_t QuarnVencCoreReg(uint32_t core, uint32_t offset);
void QuarnVencWriteReg(uint32_t core, uint32_t offset, uint32_t value);
[[nodiscard]] uint32_t QuarnVencReadReg(uint32_t core, uint32_t offset);
// Writes the pairs in array order (a later pair for the same register wins).
void QuarnVencReplayList(uint32_t core, const QuarnVencCmdPair* pairs, uint32_t count);

// --- Slice command buffer --------------------------------------------------------------------------------

// A header-command buffer being written: its first QUARN_VENC_SLICE_CMD_BYTES bytes are used. An entry
// or command that would pass them is not written; the buffer is then marked overflowed (the frame cannot
// be handed to the bitstream engine).
struct QuarnVencSlcBuffer {
    uint8_t* base;
    uint32_t offset; // byte offset of the next word (0 to 20,480)
    uint8_t overflow;
};

// Stores the word at the offset (rounded down to 4) and advances by 4; false (with the error print) when
// the buffer is full.
bool writeSlcCmd(QuarnVencSlcBuffer* buffer, uint32_t word);
// A header of bits bits held in bytes (at least n + 16 bytes of room): pads the byte array to the
// 16-byte entry grid and writes its words.
void QuarnVencSlcCmdPutHeader(QuarnVencSlcBuffer* buffer, uint32_t bits, uint32_t fillOnes, uint8_t* bytes);
// A header the bit writer wrote in place at offset + 4: pads to the grid and advances the offset past it.
void QuarnVencSlcCmdCloseHeader(QuarnVencSlcBuffer* buffer, QuarnVencBitWriter* writer, uint32_t fillOnes);
// A writer for an entry whose length word is at the buffer's offset (its bytes may fill the room left).
void QuarnVencSlcBeginEntry(const QuarnVencSlcBuffer* buffer, QuarnVencBitWriter* writer,
                            uint8_t emulationPrevention);
// Length word (at the entry's offset) and padding of an entry written with QuarnVencSlcBeginEntry.
void QuarnVencSlcEndEntry(QuarnVencSlcBuffer* buffer, QuarnVencBitWriter* writer, uint32_t lengthBits);

// --- Hardware-layer context ---------------------------------------------------------------------------

struct QuarnVencHalCtx {
    QuarnVencFrameListPool* frameListPool;
    QuarnVencPpListPool* ppListPool;
    VencIrMapRecord* irMapRecords;
    uint32_t cropRect[4]; // left, top, width, height of the source crop
    uint32_t scaleStepX;  // Q28
    uint32_t scaleStepY;
    uint8_t scaleFlags; // bit 0 horizontal, bit 1 vertical scaling
    uint16_t* irUnitLists[QUARN_VENC_IR_UNIT_LISTS];
    int32_t irPosition;
    uint16_t* irRandomOrder;
};

QuarnVencHalCtx* QuarnVencHalCreate(VencSharedParam* param, QuarnVencFrameListPool* frameListPool,
                                    QuarnVencPpListPool* ppListPool, VencIrMapRecord* irMapRecords);
// Called at every Worker restart, before the first frame.
void QuarnVencHalReset(VencSharedParam* param, uint32_t ignored, QuarnVencHalCtx* ctx);
void QuarnVencHalDestroy(QuarnVencHalCtx* ctx);
// Fills table[0..n-1] with 0..n-1 in the fixed pseudo-random refresh order (seed 0x0DEADBEE).
void QuarnVencShuffleRefreshOrder(uint32_t n, uint16_t* table);

// The rotating buffers of the pools: the buffer at the rotating index and the advance.
[[nodiscard]] uint32_t QuarnVencFramePoolRotating(const QuarnVencFrameListPool* pool);
void QuarnVencFramePoolAdvance(QuarnVencFrameListPool* pool, uint32_t rotating);
[[nodiscard]] uint32_t QuarnVencFramePoolReserved(const QuarnVencFrameListPool* pool, uint32_t index);

// Replays the static pre-processing list and, unless held back, the frame's pre-processing list, then
// describes the bitstream output buffers. Under the core's hardware lock.
void QuarnVencHalWriteCmdList(VencSharedParam* param, VencFrameTask* task, uint32_t core);

// Helpers of the register builders.
[[nodiscard]] uint32_t QuarnVencCeilLog2Blocks(uint32_t a, uint32_t b, uint32_t n);
int16_t QuarnVencScaleRangeQ18(int32_t a, int32_t b, uint32_t step, int32_t* lo, int32_t* hi);
int16_t QuarnVencScaleRange2x(int32_t a, int32_t b, int32_t* lo, int32_t* hi);
int16_t QuarnVencScaleRangeBlock(int32_t a, int32_t b, int32_t* lo, int32_t* hi, uint32_t blockSize,
                                 uint32_t factor, uint32_t offset);
[[nodiscard]] uint32_t QuarnVencEdgeBlockEmptyFlags(int32_t limit, int32_t size, uint32_t blockSize,
                                                    uint32_t halve, uint32_t scaled, uint32_t factor,
                                                    uint32_t step);

// --- Result records of the stages ------------------------------------------------------------------------

// The pre-processing and search job's results (the VPPSG's frame result record).
struct VencVppResult {
    uint32_t drop;
    uint32_t restart;
    uint32_t overflow;
    uint32_t word3;
    uint32_t size; // stream size in bytes
    uint32_t word5;
    uint32_t vp8PartitionBits[3];
    uint32_t word9;
    uint32_t sliceSize;
    uint32_t sliceCount;
    uint32_t sliceBits[8];
    uint32_t frameStats[13]; // 0x1500-0x152C and 0x1534
    uint32_t statsWords[10]; // 0x1538, 0x153C, 0x1544, 0x1548, 0x154C, 0x1558, 0x1C68, 0x1C64, 0x155C, 0x1560
    uint32_t frameQp;        // the average QP, (0x155C + 0x1560 / 2) / 0x1560
    uint32_t ebdWords[7];    // 0x3B10-0x3B28
    uint32_t sliceOverflow;
    uint32_t estimate[2];      // 0x1550, 0x1554
    uint32_t partitionBits[8]; // 0x14CC + 4i
    uint32_t streamBits[3];    // 0x0D80, 0x0D84, 0x0D88
    uint32_t streamBytes;      // 0x0D98
    uint32_t streamPq[4];      // 0x0DC8-0x0DD4
    uint32_t searchPq[2];      // 0x1C6C, 0x1C70
};

// The stream job's results (the VSPAP's stream result record).
struct VencVspResult {
    uint32_t drop;
    uint32_t restart;
    uint32_t size;
    uint32_t bits[3]; // 0x0D80, 0x0D88, 0x0D84 (VP8: header, first-partition and token-partition bits)
    uint32_t sliceCount;
    uint32_t segmentBits[4];
    uint32_t streamPq[4];
};

// --- Frame programming entry points ---------------------------------------------------------------------

// Builds the frame's cached frame-level list (when missing) and its per-frame block lists.
void QuarnVencHalProgramFrame(QuarnVencSession* session, VencFrameDecision* decision, VencSharedParam* param);
// The static pre-processing list (once), the frame's header commands and its pre-processing list. False
// when the frame's headers did not fit its header-command buffer: the frame cannot be started; session
// event 2 with 0x1009 has been posted.
bool QuarnVencHalProgramPreproc(QuarnVencSession* session, VencFrameDecision* decision,
                                VencSharedParam* param);
// The stream job's list (scaler and memory lists) into a rotating frame-pool buffer.
void QuarnVencHalProgramStream(QuarnVencSession* session, VencFrameDecision* decision);
// Rewrites the frame's slice header (at the task's sliceStartOffset) at the task's QP; the new offset.
uint32_t QuarnVencHalWriteFrameHeaders(VencFrameTask* task, VencSharedParam* param, uint32_t headerBuffer);
// Appends the QP-dependent values of the frame to its lists.
void QuarnVencHalProgramFrameQp(VencFrameTask* task, VencSharedParam* param);
// Flags of QuarnVencHalStartVpp.
inline constexpr uint32_t QUARN_VENC_START_PAIR = 1u << 1;
inline constexpr uint32_t QUARN_VENC_START_PROGRAM_ONLY = 1u << 2;
void QuarnVencHalStartVpp(VencSharedParam* param, VencFrameTask* task, const void* signals, uint32_t core,
                          uint32_t flags);
void QuarnVencHalStartVsp(VencSharedParam* param, VencVspTask* task, uint32_t core);
void QuarnVencHalReadSearchStats(VencVppResult* result, VencSharedParam* param, uint32_t core,
                                 const VencFrameTask* task);
void QuarnVencHalReadBitstreamSize(VencVspResult* result, VencSharedParam* param, uint32_t core,
                                   const VencVspTask* task);

// --- Multi-pass programming (image sessions) ---------------------------------------------------------

[[nodiscard]] const uint8_t* QuarnVencHalGetPassTable(int32_t imageMode, uint32_t frameType, uint32_t* count);
void QuarnVencHalProgramMultiPass(QuarnVencSession* session, VencFrameDecision* decision,
                                  VencSharedParam* param);
void QuarnVencHalStartMePass(VencSharedParam* param, const VencFrameTask* task, const void* signals,
                             uint32_t core);
uint32_t QuarnVencHalPassBlock2800(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass);
uint32_t QuarnVencHalPassBlock3800(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass);
uint32_t QuarnVencHalPassBlock2400(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass);
uint32_t QuarnVencHalPassBlock1400(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass);

// --- Copy engine, slice offsets, frame-mode helpers ------------------------------------------------------

// Copies length bytes on core's copy engine in mode 1 to 7 (source and destination buffers of the mode)
// and returns when it is done: by the completion interrupt setting signal (useInterrupt), or by polling.
// False when the polled copy ended in error (a destination the bus refused): the caller refuses its request.
bool QuarnVencCCECopy(uint32_t src, uint32_t dst, uint32_t length, uint32_t mode, uint32_t core,
                      uint32_t handlerArg1, uint32_t handlerArg3, uint32_t handlerArg2, uint32_t useInterrupt,
                      const SignalRef* signal);
// Results of QuarnVencHalWriteSliceOffsets.
inline constexpr uint32_t QUARN_VENC_SLICES_MORE = 0;
inline constexpr uint32_t QUARN_VENC_SLICES_DONE = 1;
inline constexpr uint32_t QUARN_VENC_SLICES_OVERFLOW = 2; // no room for the slice command: end the frame
uint32_t QuarnVencHalWriteSliceOffsets(QuarnVencSession* session, const uint32_t* sliceOffsets);
// Picks the per-QP cost table of the next frame as the decision's qpTable; the decision.
VencFrameDecision* QuarnVencSelectFrameModeTable(VencWorkerContext* worker, uint32_t position,
                                                 uint32_t frameClass);
uint8_t QuarnVencCalcTemporalId(VencFrameDecision* decision, VencSharedParam* param);
[[nodiscard]] int32_t QuarnVencFindDpbEntryByPoc(int32_t poc, const VencMeContext* dpb);

// --- Frame block builders ---------------------------------------------------------------------------------

uint32_t QuarnVencHalBlock2800(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock2400(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock1800(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock1C00(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock2000(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock1400(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBlock3800(QuarnVencSession* session, QuarnVencCmdList* list);
// The VP8 quantiser scale of a quantiser index (0 to 127).
[[nodiscard]] uint8_t QuarnVencVp8QpScale(uint32_t index);

// --- Session-level list --------------------------------------------------------------------------------

uint32_t QuarnVencHalBuildSessionLevelList(QuarnVencSession* session, QuarnVencCmdList* list);

// --- Pre-processing lists ---------------------------------------------------------------------------------

uint32_t QuarnVencHalBuildStaticPpList2(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBuildFramePpList2(QuarnVencSession* session, QuarnVencCmdList* list,
                                       const VencFrameDecision* decision, uint32_t headerBuffer);
uint32_t QuarnVencHalBuildStaticPpList(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBuildFramePpList(QuarnVencSession* session, QuarnVencCmdList* list,
                                      const VencFrameDecision* decision, uint32_t headerBuffer);

// --- Header command stream ------------------------------------------------------------------------------

// Builds the frame's header command stream at offset 0 of the buffer (bufferBytes long); its length in
// bytes. The stream is left marked overflowed when it does not fit.
uint32_t QuarnVencHalBuildHeaderCmds(QuarnVencSession* session, QuarnVencSlcBuffer* buffer);

// --- Stream-job lists ------------------------------------------------------------------------------------

uint32_t QuarnVencHalBuildStreamScalerList(QuarnVencSession* session, QuarnVencCmdList* list);
uint32_t QuarnVencHalBuildStreamMemoryList(QuarnVencSession* session, QuarnVencCmdList* list);

// --- Configuration checks ---------------------------------------------------------------------------------

// What the hardware layer cannot program: a tile grid whose lists pass their buffers, an on-chip layout
// that does not fit, an image session whose crop differs from its output or that rotates by 90 or 270
// degrees, PCM sample depths outside 1 to 8. Checked when the session loads its resources.
[[nodiscard]] VencRefusal QuarnVencHalCheckLoadable(const QuarnVencSession* session);

// --- Sequence header and capabilities -------------------------------------------------------------------

uint32_t venc_SessionGetSeqhdr(void* session, const uint32_t* packet);
// Fills the 24-byte reply and copies the header to the host buffer of the packet.
void QuarnVencGenerateSeqHeader(QuarnVencSession* session, const uint32_t* packet, uint32_t* reply,
                                uint32_t scratch);
uint32_t venc_SessionGetCapabilities(void* session, uint32_t* area, uint32_t* cursor, const uint32_t* end);
// The table's slot 16: the request holds {area, cursor, end} as firmware addresses.
uint32_t venc_SessionGetCapabilitiesOp(void* session, const uint32_t* request);
uint32_t* QuarnVencWritePlaneConstraints(uint32_t* area, uint32_t* cursor, uint32_t offset,
                                         const uint32_t* end);
