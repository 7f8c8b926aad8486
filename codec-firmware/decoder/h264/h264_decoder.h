// The H.264 decoder object of a firmware-parsed session: the parameter-set stores, the slice header and
// the picture in progress, the order counts, the DPB and its work areas, the input window of the NAL walk
// and the SEI state. The session front end embeds it and creates its parts.
#pragma once

#include <cstdint>

#include "cce_reader.h"
#include "h264_dpb.h"
#include "h264_param_sets.h"
#include "h264_poc.h"
#include "h264_sei.h"
#include "h264_slice_header.h"
#include "quarn_signal.h"
#include "sei_user_data.h"

inline constexpr uint32_t H264_MAX_SLICES = 500;
inline constexpr uint32_t H264_USED_UP = 0xFFFFFFFFu; // the data ended exactly at a NAL unit boundary

// Input flags of the picture being parsed.
inline constexpr uint32_t H264_INPUT_END_OF_SEQUENCE = 0x8;

// The stream engine's view of one slice, measured by the NAL walk.
struct H264SliceEntry {
    uint32_t dataAddress;
    uint32_t lengthWord;
    uint32_t endPositionWord; // bits 3-11 last macroblock column, bits 13-21 its row
};

// Where the DPB's output decisions go (implemented by the backward path, or by a test that records them).
struct H264OutputSink {
    void* context;
    // An output-list entry (or an abandoned first field) leaves for the host.
    void (*returnPicture)(void* context, uint32_t store, bool stillReference);
    // A store the host may reuse.
    void (*releasePicture)(void* context, uint32_t store);
};

// The previous-picture record of the codec core.
struct H264PrevPicture {
    uint8_t firstField;  // 1 at creation
    uint8_t secondField; // 0
    uint32_t marker;     // 0x80000000 at creation
    uint32_t counters[2];
};

struct H264Decoder {
    uint32_t sessionId;
    uint32_t protectedSession;
    // The header engine of the session's core; its error code is that of the current NAL unit.
    CceReader reader;
    H264ParamSetStore params;
    VbufPool* scalingPool; // H264_SCALING_BUFFERS buffers of H264_SCALING_BUFFER_SIZE bytes
    // Per-decoder copies refreshed with a compatible SPS, and figures of the active one.
    uint32_t MaxFrameNum;
    uint32_t max_num_ref_frames;
    uint32_t gaps_in_frame_num_value_allowed_flag;
    uint32_t profile_idc;
    uint32_t PicSizeInMbs;
    uint32_t largestMbAddress;
    uint32_t bufferCheckRequest;
    // The slice being parsed (with the parameter sets it uses) and the picture in progress.
    H264SliceHeader slice;
    const H264Sps* sliceSps;
    const H264Pps* slicePps;
    H264PrevSliceInfo prevSlice;
    H264PrevPicture prevPicture;
    H264PocState poc;
    H264DpbPicture picture;                    // what the DPB stores for the picture in progress
    uint8_t referencedStores[H264_DPB_STORES]; // stores the picture's slices refer to
    uint32_t qpSum;
    uint32_t pictureErrorCode; // of the slice that began the picture
    // The DPB and its work areas (hardware picture records and store buffer records).
    H264Dpb* dpb;
    H264DisplayRecord* displayRecords;
    H264StoreBufferRecord* bufferRecords;
    H264OutputSink sink;
    // Where the engine writes the weight table of a slice: an area of the pixel-engine command ring.
    uint32_t weightRing;
    uint32_t weightRingSize;
    uint32_t weightOffset;
    // Input window of the NAL walk: the buffer is a ring.
    uint32_t bufferStart;
    uint32_t bufferSize;
    uint32_t readPosition;
    uint32_t remaining; // H264_USED_UP: ended at a boundary
    uint32_t sliceDataStart;
    uint32_t lastStartCode;
    uint32_t sliceBitOffset;
    uint32_t sliceDataAddress;
    uint32_t newSequenceResume;
    uint32_t inputFlags;
    // Walk state.
    uint32_t sliceCount;
    uint8_t pictureInProgress;
    uint16_t prevFirstMb;
    uint8_t prevFieldPic;
    uint8_t prevSliceEndRecorded;
    uint32_t prevSliceLength;
    H264SliceEntry* sliceEntry;
    uint32_t pictureInputBytes;
    H264SeiState sei;
    // SEI user data: the unregistered payloads are kept in buffers of userDataPool while the switch is on;
    // the registered (T.35) ones are recorded in the SEI buffer of the next picture while seiT35Enabled.
    uint32_t seiUserDataEnabled;
    VbufPool* userDataPool;
    uint32_t seiT35Enabled;
    uint32_t seiExtradataIndex;
    VDecSeiBuffer seiBuffers[VDEC_SEI_BUFFERS];
};

// The firmware-parsed new-picture hook: order counts (clause 8.2.1), MMCO 5 rebasing and a DPB store for
// the picture in progress. Returns the picture index.
uint32_t ox_h264DecSetupNewPic(H264Decoder* decoder);
// Per slice: candidates and picture numbers at the first slice, the initial lists when the slice needs new
// ones, the modification, and the slice's count.
void h264DecPreparePicture(H264Decoder* decoder, H264DisplayRecord* record);
// The processing of a picture's output list once the picture is done: the abandoned first field of its
// store, the outputs and the releases go to the sink; the stores that left the DPB are freed.
void h264DecMarkPic(H264Decoder* decoder, const H264OutputList* list, int32_t pictureStore);
