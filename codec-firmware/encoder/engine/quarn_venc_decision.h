// The Worker's frame decision (VencFrameDecision): everything the reference layer, rate control and the
// Worker decide about the frame being prepared, which the hardware layer programs and the header writers
// write. It lives in the Worker context; the ME context keeps a pointer to it. The fields named by the
// pipeline come first, in their order; then the fields of the reference layer, the header writers and the
// register builders, grouped by what they describe. Addresses of memory the hardware reads are 32-bit
// firmware addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn_venc_bitstream.h"
#include "quarn_venc_input.h"
#include "quarn_venc_records.h"

inline constexpr uint32_t QUARN_VENC_MAX_REF_MODS = 8;
inline constexpr uint32_t QUARN_VENC_MAX_MMCOS = 8;
inline constexpr uint32_t QUARN_VENC_MAX_PASSES = 12;

// header_flags bits.
inline constexpr uint8_t QUARN_VENC_HDR_PARAM_SETS = 1u << 0;
inline constexpr uint8_t QUARN_VENC_HDR_AUD = 1u << 1;
inline constexpr uint8_t QUARN_VENC_HDR_SEI = 1u << 2;
inline constexpr uint8_t QUARN_VENC_HDR_PREFIX_NAL = 1u << 3;

// Frame types.
inline constexpr uint8_t QUARN_VENC_FRAME_I = 0;
inline constexpr uint8_t QUARN_VENC_FRAME_P = 1;
inline constexpr uint8_t QUARN_VENC_FRAME_B = 2;

// Where the VP8 boolean coder stopped when the firmware handed the first partition to the hardware.
struct VencVp8HandOver {
    uint32_t headerOffset; // byte offset of the frame header after the tag (15)
    uint32_t bitPosition;  // bits from the header buffer's start at which the firmware stopped
    uint32_t bitPositionCopy;
    uint32_t low;
    uint32_t firstBitPending;
    uint32_t outstanding;
    uint32_t range;
    uint32_t started;
};

// The VP8 block of the decision and of the frame task (twenty words in both).
struct VencVp8Block {
    uint8_t frameType; // 0 key, 1 inter with one reference, 2 inter with two
    uint8_t refCount;
    uint8_t refSlot[2];
    uint8_t reserved4;
    uint8_t refreshEntropy;
    uint8_t reserved6[2];
    uint32_t refreshWord;
    uint32_t headerBuf;  // the header buffer: 12-byte frame-size header, tag, frame header
    uint32_t probBuf[3]; // input, previous, output probability buffers
    uint32_t boolWriter; // the boolean writer the header was written with
    VencVp8HandOver handOver;
    uint32_t headerBits; // the header's length in bits from the buffer's start (the hand-over position)
    // What the frame header says beyond the block, so that the hardware layer's copy of the header is
    // written from the task exactly as the Worker's is from the decision.
    uint8_t segQp[4]; // the segment quantiser indexes (segmentation on)
    uint8_t segmentation;
    uint8_t filterType;
    uint8_t filterLevel;
    uint8_t sharpness;
    uint8_t frameQp;
    uint8_t explicitSlots; // the two references came from explicit slot modes
    uint8_t reserved78[2];
};
static_assert(sizeof(VencVp8Block) == QUARN_VENC_VP8_BLOCK_WORDS * 4);

// The frame task's view of its VP8 block.
[[nodiscard]] inline VencVp8Block* QuarnVencTaskVp8(VencFrameTask* task) {
    return reinterpret_cast<VencVp8Block*>(task->vp8Block);
}
[[nodiscard]] inline const VencVp8Block* QuarnVencTaskVp8(const VencFrameTask* task) {
    return reinterpret_cast<const VencVp8Block*>(task->vp8Block);
}

// {modification_of_pic_nums_idc or memory_management_control_operation, value}.
struct VencSyntaxPair {
    uint32_t first;
    uint32_t second;
};

struct VencFrameDecision {
    // Pipeline fields, in order.
    uint8_t eosFlag;
    uint8_t idr;
    uint8_t is_ref;
    uint8_t refControl;
    uint8_t reserved4;
    uint8_t frameDrop;
    uint8_t idr_pic_id_reset;
    uint8_t keep_idr_pic_id;
    uint8_t header_flags;
    uint8_t num_ref_idx_active; // H.264: the active list-0 count
    uint8_t temporal_id;
    uint8_t priority_id;
    uint8_t slice_qp;
    uint8_t reserved13;
    int16_t segQp[4];
    uint8_t taskBytes[2];
    uint8_t frame_type;
    uint8_t reserved25;
    uint32_t word28;
    uint32_t tasksQueued; // rcHistory
    uint32_t framesCommitted;
    int32_t frameNumber; // the display frame number
    VencInputFrame* inputDesc;
    uint32_t reconAddr;
    uint32_t reconWord;
    uint32_t refAddr0;
    uint32_t win_p2b8_addr;
    uint32_t irMap;
    uint32_t dynCfgGate;
    uint32_t descriptorWord;
    uint32_t taskWords[2];
    uint16_t word16;
    uint8_t taskBytes4[4];
    uint8_t paramCopyByte;
    uint32_t cropRect[4];
    uint32_t extradataValue;
    uint32_t extradataPointers[3];
    uint32_t aspectRatio[2];
    uint32_t regionRecord;
    uint32_t ltrInfo;
    uint8_t slice_sao_luma;
    uint8_t slice_sao_chroma;
    uint32_t qpTable; // a 256-byte per-QP table the hardware reads as port 2 buffer 7
    VencVp8Block vp8;
    uint8_t eosKind;
    uint8_t resolutionChange;
    uint32_t dxInputEntry[2];
    VencListSlot dynListA;   // the first dynamic list
    VencListSlot cachedList; // the cached frame-level list
    VencListSlot dynListB;   // the second dynamic list
    VencListSlot ppList;     // the pre-processing list
    VencListSlot hdrCmd;     // the header-command buffer and its length in bytes
    uint32_t controlMap;
    uint32_t pingPongAddr;
    uint32_t pairFlag;
    uint16_t passEnd[QUARN_VENC_MAX_PASSES];
    uint16_t passCount;
    uint32_t sliceStartOffset;
    QuarnVencBitWriter slice_hdr_snapshot; // the slice-header writer just before slice_qp_delta
    uint32_t snapshotWords[4];
    uint32_t param_set_copy; // a synchronous parameter-set copy is wanted
    uint32_t param_set_copy_len;
    uint8_t framePass; // the second job of a frame that runs as two jobs
    uint32_t sei_len;
    uint32_t prefix_len;
    uint32_t aud_ps_len;

    // References and search.
    uint8_t num_ref_idx_l0;
    uint8_t num_ref_idx_l1;
    uint8_t collocated_from_l0;
    uint8_t low_delay_b; // both references precede the frame in output order
    uint8_t l1_swap;
    uint8_t offsetFlag; // the rate-control offset words apply (Worker)
    uint32_t refAddr1;
    uint64_t refTime0; // the references' time stamps
    uint64_t refTime1;
    int32_t ref_sel_a; // search-centre words
    int32_t ref_sel_b;
    int32_t ref_sel_c;
    int32_t ref_sel_d;
    int16_t hevcScaleWeights[6];
    uint32_t win_p2b6_addr[2];
    uint32_t win_p2b9_addr[2];

    // Rate-control register fields.
    int32_t reg1c50_source;
    uint8_t rc_fields[8];
    uint32_t reg1c48_offset_src;
    uint32_t reg1c4c_src[2];
    uint32_t reg1c84_src[2];
    uint32_t reg1c50_scale; // Q16 scale of the 0x1C50 value of raw configurations
    uint32_t reg1c74_src;
    uint32_t rcUnitsI; // the units macroblock rate control works on (with a rate-control history)
    uint32_t rcUnitsP;

    // H.264 slice state.
    uint32_t frame_num;
    uint32_t idr_pic_id;
    uint32_t poc_lsb;
    int32_t poc;
    uint8_t prev_was_ref;
    uint8_t ref_mod_count;
    uint8_t mmco_count;
    VencSyntaxPair ref_mod[QUARN_VENC_MAX_REF_MODS];
    VencSyntaxPair mmco[QUARN_VENC_MAX_MMCOS];

    // H.265 slice state.
    uint8_t nal_unit_type;
    uint8_t rps_index;
    uint8_t num_neg_pics;
    uint8_t slice_tmvp;
    uint8_t subGopPos;
    uint8_t subGopPosValid;
    uint32_t saoLumaUnits; // the previous frame's SAO unit counts
    uint32_t saoChromaUnits;

    // VP8 frame fields.
    uint8_t vp8_frame_flag;
    uint8_t vp8_filter_type;
    uint8_t vp8_filter_level;
    uint8_t vp8_sharpness;
    uint32_t vp8_buf_addr[3];
    uint32_t vp8_coder_regs[6]; // low, firstBitPending, outstanding, range, started, bit position
    uint32_t vp8_part_base;

    // Header command stream.
    uint32_t header_cmd_pos; // byte offset of the slice-header entry's length word
    uint32_t headerError;    // a header did not fit its buffer (the frame cannot be coded)
};
