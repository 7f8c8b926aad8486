// The records the pipeline stages pass through their queues: the frame task (Worker to VPPSG), the
// pre-processing feedback (VPPSG to Worker), the stream task (VPPSG to VSPAP), the stream feedback (VSPAP
// to Worker) and the Reorder entry. Their sizes and the positions of their fields are fixed: each stage
// copies the leading fields of the record it got into the one it produces. Every address in them is a
// 32-bit firmware address (buffers and command lists the hardware reads).
#pragma once

#include <cstddef>
#include <cstdint>

// End-of-stream kinds of a task (0 none).
inline constexpr uint8_t QUARN_VENC_EOS_SEPARATE_FBD = 3;

// A command list carried by a task: its address and pair count (or byte length).
struct VencListSlot {
    uint32_t address;
    uint32_t count;
};

// The leading fields of every task and feedback record: from the frame type to the decision word after
// the reconstruction address.
struct VencTaskLead {
    uint8_t frameType; // 0 I, 1 P, 2 B
    uint8_t qp;
    uint8_t drop;
    uint8_t reserved; // feedback records: the restart result
    uint8_t returnInput;
    uint8_t is_ref;
    uint8_t refControl;
    uint8_t idr;
    uint8_t temporal_id;
    uint8_t eosKind;
    uint8_t eosKind2;
    uint8_t pad11;
    uint32_t frameNumber;
    uint32_t displayFrameNumber;
    uint32_t ltrInfo;
    uint32_t reconAddr;
    uint32_t decisionWord;
};
static_assert(sizeof(VencTaskLead) == 32);

// The head of a frame task as far as the stream task and the Reorder entry copy it: the lead, then the
// input's words.
struct VencTaskHead {
    VencTaskLead lead;
    uint32_t nFlags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t inputTag;
    uint32_t outputTag;
    uint32_t taskWord;
    uint32_t nTimeStampLo;
    uint32_t nTimeStampHi;
    uint32_t SyncId;
    uint32_t sourceBase; // the input buffer address (pPacketBuffer)
    uint32_t inputOffset;
    uint32_t inputFilledLen;
};
static_assert(sizeof(VencTaskHead) == 80);

inline constexpr uint32_t QUARN_VENC_VP8_BLOCK_WORDS = 20;
inline constexpr uint32_t QUARN_VENC_SLICE_HEADER_SNAPSHOT = 56;

struct VencFrameTask {
    VencTaskHead head;
    uint32_t vp8Block[QUARN_VENC_VP8_BLOCK_WORDS];
    uint32_t words160[6];
    uint8_t producesBitstream;
    uint8_t pad185[3];
    uint32_t descriptorWord;
    uint32_t dxInputEntry[2];
    uint32_t dxOutputTag;
    uint8_t decisionByteA;
    uint8_t resolutionChange;
    uint8_t decisionByteB;
    uint8_t pad207;
    VencListSlot dynListA;
    VencListSlot cachedList;
    VencListSlot ppList;
    VencListSlot hdrCmd;
    uint32_t decisionWords[2];
    uint32_t controlMap;
    uint32_t meRefWord;
    uint32_t statsBufAddr; // win_p2b8_addr
    uint32_t pingPongAddr;
    uint32_t sliceSizeTable;
    uint32_t bitstreamAddr;
    uint32_t outExtradataAddr;
    uint32_t inExtradataAddr;
    uint32_t descriptorWord2;
    uint32_t secondOutputAddr;
    uint8_t started; // the task has been started: its input no longer belongs to the Worker
    uint8_t pad289[3];
    uint32_t pairFlag; // nonzero: the first of a pair, its partner is the next element
    uint8_t regionQp[4];
    uint8_t slice_sao_luma;
    uint8_t slice_sao_chroma;
    uint16_t passEnd[12];
    uint16_t passIndex;
    uint16_t passCount;
    uint8_t pad330[2];
    uint32_t secondInputAddr;
    uint32_t sliceStartOffset;
    uint8_t sliceHeaderWriter[QUARN_VENC_SLICE_HEADER_SNAPSHOT]; // a copy of the slice-header bit writer
    uint32_t decisionWords396[4];
    uint32_t qpTable;
    uint32_t decisionBytes[4];
    uint32_t partitionIndex;
    uint32_t secondOutputUsed;
    uint32_t param_set_copy;
    uint32_t param_set_copy_len;
    uint8_t secondJob;
    uint8_t pad449[3];
    VencListSlot dynListB;
    uint32_t sei_len;
    uint32_t prefix_len;
    uint32_t aud_ps_len;
};
static_assert(sizeof(VencFrameTask) == 472);
static_assert(offsetof(VencFrameTask, producesBitstream) == 184 && offsetof(VencFrameTask, dynListA) == 208);
static_assert(offsetof(VencFrameTask, bitstreamAddr) == 268 && offsetof(VencFrameTask, started) == 288);
static_assert(offsetof(VencFrameTask, pairFlag) == 292 && offsetof(VencFrameTask, sliceHeaderWriter) == 340);
static_assert(offsetof(VencFrameTask, partitionIndex) == 432 && offsetof(VencFrameTask, sei_len) == 460);

struct VencVppFeedback {
    VencTaskLead lead; // drop: the frame's drop result; reserved: its restart result
    uint32_t words32[2];
    uint32_t headerBits;
    uint32_t textureBits;
    uint32_t estHeaderBits;
    uint32_t estTextureBits;
    uint8_t bytes56[8];
    uint32_t resultSize;
    uint32_t word68;
    uint32_t secondOutputAddr;
    uint32_t meRefWord;
    uint32_t statsBufAddr;
    uint32_t pingPongAddr;
    uint32_t word88;
    uint32_t pairFlag;
    uint32_t mbTypeStats[13];
    uint32_t mvp_hor_sum;
    uint32_t stats152[3];
    uint32_t word164;
    uint32_t mvp_ver_sum;
    uint32_t mvp_stat_int_cnt;
    uint8_t one; // set to 1
    uint8_t pad177[3];
    uint32_t skipCount;
    uint32_t words184[2];
    uint32_t segmentBits[4];
    uint32_t segmentStats[4];
    uint8_t regionQp[4];
    uint8_t pqByte;
    uint8_t pad229[3];
    uint32_t qpSum;
    uint32_t blocks8x8;
    uint32_t distortionHi;
    uint32_t distortionLo;
    uint8_t reserved248[80];
};
static_assert(sizeof(VencVppFeedback) == 328);
static_assert(offsetof(VencVppFeedback, pairFlag) == 92 && offsetof(VencVppFeedback, skipCount) == 180);

struct VencVspTask {
    VencTaskHead head;
    uint32_t vp8Block[QUARN_VENC_VP8_BLOCK_WORDS];
    uint32_t words160[6];
    uint8_t producesBitstream;
    uint8_t pad185[3];
    uint32_t word188;
    uint32_t resultSize;
    uint32_t word196;
    uint32_t sliceBytes[8];
    VencListSlot ppList;
    VencListSlot hdrCmd;
    uint8_t bytes248[8];
    uint32_t secondOutputAddr;
    uint32_t bitstreamAddr;
    uint32_t outExtradataAddr;
    uint32_t inExtradataAddr;
    uint8_t slice_sao_luma;
    uint8_t slice_sao_chroma;
    uint8_t pad274[2];
    uint32_t partnerFlag;
    uint8_t started;
    uint8_t pad281[3];
    uint32_t dxInputEntry[2];
    uint32_t dxOutputTag;
    uint32_t descriptorWord;
    uint32_t partitionIndex;
    uint32_t sliceSizeTable;
    uint32_t sei_len;
    uint32_t prefix_len;
    uint32_t aud_ps_len;
    uint32_t frameQpWord;
    uint32_t reserved324;
};
static_assert(sizeof(VencVspTask) == 328);
static_assert(offsetof(VencVspTask, bitstreamAddr) == 260 && offsetof(VencVspTask, started) == 280);

struct VencVspFeedback {
    VencTaskLead lead; // drop: the stream result's; reserved: its restart result
    uint32_t headerBits;
    uint32_t textureBits;
    uint32_t streamBits;
    uint32_t partnerFlag;
    uint32_t segmentBits[4];
    uint32_t words64[2];
};
static_assert(sizeof(VencVspFeedback) == 72);

inline constexpr uint32_t QUARN_VENC_REORDER_SLICES = 16;

struct VencReorderEntry {
    VencTaskHead head;
    uint32_t finalFlag; // 1 for the last entry of a frame
    uint32_t outputOffset;
    uint32_t nFilledLen;
    uint32_t vp8HeaderBits;
    uint32_t vp8FirstPartBits;
    uint32_t vp8TokenBits;
    uint32_t outputAddr;
    uint32_t reportedAddr;
    uint32_t extradataAddr;
    uint32_t inExtradataAddr;
    uint32_t vp8HeaderArea; // 16 bytes owned by the queue slot; kept when the slot is cleared
    uint32_t sliceSizes[QUARN_VENC_REORDER_SLICES];
    uint32_t sliceOffsets[QUARN_VENC_REORDER_SLICES];
    uint32_t sliceCount;
    uint32_t status;
    uint32_t partition_index;
    uint32_t frameQpWord;
};
static_assert(sizeof(VencReorderEntry) == 268);
static_assert(offsetof(VencReorderEntry, vp8HeaderArea) == 120);
