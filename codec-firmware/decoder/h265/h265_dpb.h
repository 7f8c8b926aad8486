// The H.265 decoded-picture buffer: 28 frame-info records, the list of the pictures held in decreasing
// order of POC, the reference picture set of the current picture (clause 8.3.2, with the concealment of
// missing references), the reference lists of each slice (clause 8.3.4), and the output (bumping) process
// of clause C.5.2 with the flushes at IRAP pictures and at the end of a sequence and the forced eviction
// of an overfull list. What leaves the DPB goes to the output/release list of the picture's task.
#pragma once

#include <cstdint>

#include "h265_param_sets.h"

inline constexpr uint32_t H265_DPB_RECORDS = 28;
inline constexpr uint32_t H265_DPB_LIST = 17;
inline constexpr uint8_t H265_NO_PICTURE = 0xFF; // -1: no frame-info record
inline constexpr uint8_t H265_MARK_SET = 3;

struct H265FrameInfo {
    uint8_t inUse;       // 0 free, 3 allocated
    uint8_t outputState; // 0 waiting for output, 3 not waiting
    uint8_t TemporalId;
    uint8_t wasReference;
    uint8_t referenceMark; // 0 unused, 3 used for reference
    uint8_t longTerm;
    uint32_t deferredFree; // freed at removal instead of going to the release list
    int32_t PicOrderCntVal;
    uint32_t bufferAttached;
    uint32_t latency; // PicLatencyCount
    uint8_t noOutput; // decoded with pic_output_flag 0: its buffer goes back without a picture
    uint8_t discard;  // flushed before output: the host gets the buffer without a picture to show
    uint8_t decoded;
};

// What leaves the DPB while one picture is stored; read by the backward path.
struct H265OutList {
    uint8_t outputCount;
    uint8_t outputs[H265_DPB_LIST];
    uint8_t stillReference[H265_DPB_LIST];
    uint8_t releaseCount;
    uint8_t releases[H265_DPB_RECORDS];
};

// The picture being stored, as the DPB needs it.
struct H265DpbPicture {
    uint8_t idr;
    uint8_t bla;
    uint8_t cra;
    uint8_t NoOutputOfPriorPicsFlag;
    uint8_t pic_output_flag;
    uint8_t maxReorder;               // M
    uint32_t maxLatencyIncreasePlus1; // L
};

// One candidate list of the reference picture set: POCs and frame-info indexes.
struct H265RefCandidates {
    int32_t poc[H265_MAX_RPS_ENTRIES];
    uint8_t index[H265_MAX_RPS_ENTRIES];
    int8_t count;
};

inline constexpr uint8_t H265_CONCEAL_MISSING = 1u << 0;
inline constexpr uint8_t H265_CONCEAL_NO_REFERENCE = 1u << 1;

struct H265Dpb {
    H265FrameInfo frames[H265_DPB_RECORDS];
    uint8_t current;
    uint32_t RefPicList0[H265_DPB_LIST];
    uint32_t RefPicList1[H265_DPB_LIST];
    uint8_t num_ref_idx_l0_active;
    uint8_t num_ref_idx_l1_active;
    uint8_t dependency[H265_MAX_RPS_ENTRIES]; // H265_NO_PICTURE: a lost reference, nothing to wait for
    uint8_t dependencyCount;
    uint32_t list[H265_DPB_LIST]; // frame-info indexes, decreasing POC
    uint32_t length;
    H265OutList* out;
    uint32_t capacity;
    uint32_t sizeLimit; // D: the active SPS's maximum max_dec_pic_buffering
    H265RefCandidates StCurrBefore, StCurrAfter, StFoll, LtCurr, LtFoll;
    uint8_t concealment;
};

void h265DpbInit(H265Dpb* dpb, uint32_t sizeLimit);
// The first free record not waiting for output, in use and referenced, for the current picture. False
// (with the message) when none is free: the caller refuses the picture.
bool h265DpbAllocFrmInfo(H265Dpb* dpb, int32_t poc, uint8_t temporalId, uint8_t* index);
void h265DpbAttachList(H265Dpb* dpb, H265OutList* list);
void h265DpbResetFrmInfo(H265FrameInfo* record);
void h265DpbResetAll(H265Dpb* dpb);
// A picture that is not stored (skipped or undecodable) goes straight to the output list.
void h265DpbInsertCurPic(H265Dpb* dpb);
void h265DpbStoreAndBump(H265Dpb* dpb, const H265DpbPicture& picture);
void h265DpbPopOnePic(H265Dpb* dpb, const H265DpbPicture& picture);
void h265DpbForcePopOnePic(H265Dpb* dpb);
void h265DpbFlushOnIrap(H265Dpb* dpb, const H265DpbPicture& picture);
void h265DpbMarkAllUnused(H265Dpb* dpb);
void h265DpbRemoveUnneeded(H265Dpb* dpb);
// A retired picture that is neither waiting nor a reference gives up its buffer.
void h265DpbReleaseFrmInfo(H265Dpb* dpb, uint32_t index);

// The reference picture set of the current picture (firmware-parsed derivation) from its short-term set
// with the slice's long-term entries.
struct H265RpsInput {
    const H265StRps* rps;
    const uint32_t* PocLsbLt;
    int32_t PicOrderCntVal;
    uint32_t log2MaxPicOrderCntLsb;
    uint8_t idr;
    uint8_t sliceType;
};
void ox_h265BuildRefList(H265Dpb* dpb, const H265RpsInput& input);
// RefPicList0 and RefPicList1 of one slice segment.
struct H265SliceLists {
    uint8_t sliceType;
    uint8_t num_ref_idx_l0_active;
    uint8_t num_ref_idx_l1_active;
    uint8_t modification[2];
    const uint8_t* listEntry[2];
};
void h265DecBuildSliceRefLists(H265Dpb* dpb, const H265SliceLists& slice);
