// The decoded picture buffer of an H.264 session: one frame store per picture being decoded, waiting for
// output or serving as a reference; the taking of a store for a new picture (with the pairing of second
// fields), insertion in picture-order-count order, output ("bumping") into per-picture output and release
// lists, reference marking (clause 8.2.5 of ITU-T H.264) and reference lists (clause 8.2.4, with the
// inter-view additions of Annex H for a second view).
//
// A picture index is frame store x 2, + 1 for a bottom field. Marking and lists work per view.
#pragma once

#include <cstdint>

#include "h264_slice_header.h"
#include "vbuffer.h"

struct H264Sps;

inline constexpr uint32_t H264_DPB_STORES = 66;    // firmware-parsed sessions
inline constexpr uint32_t H264_DPB_STORES_DX = 34; // host-parsed sessions
inline constexpr uint32_t H264_MAX_REF_LIST = 33;
inline constexpr uint32_t H264_MAX_OUTPUT_LIST = 35;
inline constexpr uint32_t H264_DISPLAY_RECORD_SIZE = 540;
inline constexpr uint32_t H264_STORE_BUFFER_RECORD_SIZE = 204;
inline constexpr int32_t H264_NONE = -1;

// Reference-loss flags of a picture.
inline constexpr uint8_t H264_LOSS_MODIFICATION = 0x1;  // a modification named a missing picture
inline constexpr uint8_t H264_LOSS_NO_CANDIDATES = 0x2; // a P or B slice had no reference

// The hardware picture record of a store (the fields the DPB sets; the engine programming fills the rest).
struct H264DisplayRecord {
    uint32_t pictureIndex;
    uint32_t view_id;
    uint32_t structure;
    uint32_t fieldOrder; // 0 frame, 1 top first, 2 bottom first
    uint32_t notShown;   // output only to be dropped (IDR with no_output_of_prior_pics_flag)
    uint32_t eos;
    uint32_t pictureType[2];
    uint32_t errorCounters[4];
    uint32_t referenceLoss;
    // Of the SEI in force for the picture: the recovery record's value (0 before the recovery point, 1
    // exact from it on, 2 approximate) and the pan-scan rectangles (left, right, top, bottom offsets in
    // sixteenths of a sample from the crop window's edges).
    uint32_t recovery;
    uint32_t panScanCount;
    int32_t panScan[3][4];
    uint32_t compressionStats[2][7]; // the pixel engine's frame-compression counters of each field
    uint32_t reserved[H264_DISPLAY_RECORD_SIZE / 4 - 13 - 2 - 12 - 14];
};
static_assert(sizeof(H264DisplayRecord) == H264_DISPLAY_RECORD_SIZE);

// The per-store buffer record of firmware-parsed sessions.
struct H264StoreBufferRecord {
    uint32_t words[H264_STORE_BUFFER_RECORD_SIZE / 4];
};
static_assert(sizeof(H264StoreBufferRecord) == H264_STORE_BUFFER_RECORD_SIZE);

struct H264FrameStore {
    uint8_t present; // fields decoded: 1 top, 2 bottom, 3 both; 0 free
    uint8_t
        outputMask; // fields NOT waiting for output: 3 nothing to output (and free), 0 the whole frame waits
    uint8_t referenceMask;
    uint8_t longTermMask;
    uint32_t nonExisting; // a frame inserted for a frame_num gap
    uint16_t view_id;
    uint16_t viewIndex;
    uint8_t interViewMask;
    int32_t partner;   // the store of the other view of the access unit
    int32_t frame_num; // -1 when free
    int32_t poc;
    int32_t topPoc;
    int32_t bottomPoc;
    uint32_t structure;
    uint32_t MbaffFrameFlag;
    int32_t LongTermFrameIdx;
    int32_t FrameNumWrap;
    int32_t PicNum;
    int32_t topPicNum;
    int32_t bottomPicNum;
    int32_t LongTermPicNum;
    int32_t topLongTermPicNum;
    int32_t bottomLongTermPicNum;
    int32_t abandonedField; // store of an unpaired first field given up for this one
    // Buffers.
    uint32_t yuvAssigned;
    uint32_t yuvAddress;
    VbufHandle* yuvHandle;
    VbufHandle* colocHandle;
    void* bufferRecord; // host-parsed sessions
    uint8_t releaseEventPending;
    uint32_t refAddress;
    uint32_t auxAddress;
    uint8_t concealed;
    uint8_t outputRequested;
};

// What the DPB decided while it processed one picture.
struct H264OutputList {
    uint8_t outputCount;
    uint8_t output[H264_MAX_OUTPUT_LIST];
    uint8_t stillReference[H264_MAX_OUTPUT_LIST];
    uint8_t releaseCount;
    uint8_t release[H264_DPB_STORES];
};

// The picture the DPB works on: the picture in progress and its order counts.
struct H264DpbPicture {
    H264PrevSliceInfo slice;
    int32_t poc;
    int32_t topPoc;
    int32_t bottomPoc;
    uint8_t mmco5;
};

struct H264Dpb {
    H264FrameStore* stores;
    bool (*isSecondFieldOfPair)(const H264FrameStore* store, const H264DpbPicture* picture);
    H264DisplayRecord* displayRecords;
    H264StoreBufferRecord* bufferRecords;
    uint32_t storeCount;
    uint32_t currentPicture; // picture index
    int32_t list[2][H264_MAX_REF_LIST + 1];
    uint32_t listLength[2];
    uint32_t initialLength[2]; // before padding
    uint8_t candidates[H264_DPB_STORES];
    uint32_t candidateCount;
    uint8_t interViewCandidates[H264_DPB_STORES];
    uint32_t interViewCandidateCount;
    uint8_t dpbList[H264_DPB_STORES]; // by descending POC within each view
    uint32_t dpbLength;
    uint16_t interViewPending[H264_DPB_STORES];
    uint32_t interViewPendingCount;
    H264OutputList* outputList;
    uint16_t PrevRefFrameNum[2];
    uint8_t secondFieldPaired;
    uint32_t pendingRelease[2];
    int16_t pendingFirstField[2];       // picture index, -1 none
    int16_t pendingNonRefFirstField[2]; // picture index, -1 none
    uint32_t MaxDpbFrames;
    uint32_t max_num_ref_frames;
    uint32_t MaxFrameNum;
    uint32_t gaps_in_frame_num_value_allowed_flag;
    uint32_t storedSinceReset;
    int32_t baseViewWaiting;
    uint8_t outputDelay;
    uint8_t referenceLoss;
    uint8_t modificationPending;
};

// Initialisation. DpbInit of firmware-parsed sessions: 66 stores.
void ox_h264DpbInit(H264Dpb* dpb, const H264Sps* sps, uint32_t maxDpbFrames);
// Every store free; DPB list, counters and pending entries cleared (flushes, new sequence).
void h264DpbInit(H264Dpb* dpb);
// The output delay of an SPS for a DPB of MaxDpbFrames.
[[nodiscard]] uint8_t h264DpbOutputDelay(const H264Sps* sps, uint32_t maxDpbFrames);

// Stores for a new picture.
uint32_t h264DpbAllocFrmInfo(H264Dpb* dpb, const H264DpbPicture* picture);
uint32_t h264DpbAllocFrmInfoForPic(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbSetOutputList(H264Dpb* dpb, H264OutputList* list, bool keepOutputRequests);
// Whether the store holds the first field whose pair the picture is.
using H264SecondFieldTest = bool (*)(const H264FrameStore* store, const H264DpbPicture* picture);
bool ox_h264IsSecondFieldOfPair(const H264FrameStore* store, const H264DpbPicture* picture);

// Storing and output.
void h264DpbStorePicture(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbBumpOutput(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbRemoveUnused(H264Dpb* dpb, uint16_t view_id);
// Flushes one view (the picture's) or, without a picture, every view.
void h264DpbFlush(H264Dpb* dpb, const H264DpbPicture* picture);

struct H264PicInfo {
    int32_t poc;
    int32_t fieldPoc;
    uint8_t longTermMask;
    uint32_t structure;
    uint32_t MbaffFrameFlag;
    uint16_t view_id;
};
void h264DpbGetPicInfo(const H264Dpb* dpb, uint32_t pictureIndex, H264PicInfo* info);

// Buffer bookkeeping.
void h264DpbSetFrmYuvBuf(H264FrameStore* store, VbufHandle* handle, uint32_t address);
void h264DpbMarkFrmYuvBuf(H264FrameStore* store);
void h264DpbSetFrmColocBuf(H264FrameStore* store, VbufHandle* handle);
[[nodiscard]] bool h264DpbHasFrmYuvBuf(const H264FrameStore* store);
[[nodiscard]] bool h264DpbHasFrmColocBuf(const H264FrameStore* store);
[[nodiscard]] uint32_t h264DpbGetColocAddr(const H264FrameStore* store);
void h264DpbReleaseFrm(H264FrameStore* store);
// The free state of a store.
void h264DpbFreeStore(H264FrameStore* store);
[[nodiscard]] uint32_t h264DpbGetMaxDpbFrames(const H264Dpb* dpb);

// Reference marking (clause 8.2.5): 0, or -1 when a reference picture found the DPB full (it was flushed).
int32_t h264DpbMarkAndStore(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbFillFrameNumGap(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbSlidingWindow(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbAdaptiveMarking(H264Dpb* dpb, H264DpbPicture* picture);
void h264DpbIdrMemoryManagement(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbOutputNonRef(H264Dpb* dpb, const H264DpbPicture* picture);
// False when the view has no store in the DPB list.
bool h264DpbRemoveOneForGap(H264Dpb* dpb, uint16_t view_id);

// Reference lists (clause 8.2.4).
struct H264RefListInputs {
    const H264DpbPicture* picture;
    uint8_t sliceType;
    uint8_t num_ref_idx_active[2];
    const H264ListModification* modification; // list 0 and list 1
    const H264Sps* sps;                       // inter-view references of the second view
};
void h264DpbSetRefPicNums(H264Dpb* dpb, const H264DpbPicture* picture);
void h264DpbInitRefLists(H264Dpb* dpb, const H264RefListInputs* inputs);
void h264DpbModifyRefLists(H264Dpb* dpb, const H264RefListInputs* inputs);
