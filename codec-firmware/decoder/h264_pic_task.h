// The picture record of a firmware-parsed H.264 session: one of the ten hardware picture records of the
// session's pool (or the session's end-of-stream record), built by the forward path for one picture, field
// or marker and handed through the driver queue to the engines and the backward path.
#pragma once

#include <cstdint>

#include "h264_dpb.h"
#include "h264_param_sets.h"
#include "vbuffer.h"
#include "vdec_messages.h"

// Picture flags.
inline constexpr uint32_t H264_PIC_EOS_NO_BUFFER = 0x1;
inline constexpr uint32_t H264_PIC_EOS_EMPTY_BUFFER = 0x2;
inline constexpr uint32_t H264_PIC_EOS_WITH_DATA = 0x4;
inline constexpr uint32_t H264_PIC_EOS_CARRIED = 0x8;
inline constexpr uint32_t H264_PIC_NEW_SEQUENCE = 0x10;

// Bytes of one slice command in the stream-engine ring, and what a picture reserves in the pixel ring.
inline constexpr uint32_t H264_SLICE_COMMAND_BYTES = 128;
inline constexpr uint32_t H264_PIXEL_RING_RESERVE = 400;

// The hardware DPB slot map of a picture.
struct H264SlotMap {
    int8_t storeSlot[64]; // store -> slot, -1 none
    uint8_t newSlot[64];
    uint32_t poc[16]; // 0x80000000 for an empty slot
    uint16_t count;
    uint16_t structure; // structure code OR MbaffFrameFlag << 4
    uint32_t mbaff;
    int32_t slotStore[16]; // the store of each slot, -1 none
};

struct H264PicTask {
    VbufHandle* handle; // null for the session's end-of-stream record
    uint32_t number;
    int32_t store; // -1: no picture
    uint32_t identifier;
    uint32_t decodeMode; // entropy_coding_mode_flag, + 2 in one-stage mode
    uint32_t watchdogFigure;
    uint32_t flags;
    uint32_t profile;
    uint32_t inputPending;
    VDecEmptyBufferCmd input; // the input that completed the picture
    uint32_t reorder;
    uint32_t ebdCode;
    uint32_t concealColour;
    H264DisplayRecord* display;
    uint32_t field;     // 0 frame or first field, 1 second field
    uint32_t structure; // 0 frame, 1 MBAFF frame, 2 top field, 3 bottom field
    uint32_t idr;
    uint32_t nalRefIdc;
    // Slice commands: the first in the stream-engine ring, the bytes taken there, the pixel-ring area.
    uint32_t firstSlice;
    uint32_t streamBytes;
    uint32_t pixelStart;
    uint32_t pixelBytes;
    uint32_t sliceCount;
    uint32_t slicesDropped;
    // Bins (two-stage decoding): sizes needed, write positions, sizes produced.
    uint32_t binHeaderNeed;
    uint32_t binResidueNeed;
    uint32_t binHeaderPosition;
    uint32_t binResiduePosition;
    uint32_t binHeaderUsed;
    uint32_t binResidueUsed;
    VbufHandle* scaling;
    uint8_t markers[16];
    uint32_t progress; // 0 not taken, 1 taken by a pixel engine, 2 done
    uint32_t streamMark;
    uint32_t pixelMark;
    uint32_t errorCount;
    uint32_t skip;
    uint32_t seiBuffer; // 1 + the SEI buffer holding the picture's T.35 payloads, 0 none
    // Engine words built at the first slice.
    uint32_t dimensionWord;
    uint32_t vppProfileWord;
    uint32_t vspProfileWord;
    uint32_t ppsWord;
    uint32_t intraConceal;
    uint32_t deblockWord;
    H264SlotMap slots;
    // The picture's output decisions (the DPB fills them while the forward path builds the record).
    H264OutputList outputs;
    // Timestamp and sequence values the output-done message takes.
    uint32_t misr[4];
    uint32_t cropLeft, cropTop, cropWidth, cropHeight;
};
static_assert(sizeof(H264PicTask) <= 1324, "the end-of-stream record holds a picture record");

// What a DPB store keeps for its output-done message (over the store's buffer record): the output buffer
// it was given and the values of the picture it holds.
struct H264StoreOutput {
    uint32_t outputTag;
    uint32_t buffer;
    uint32_t extradata;
    uint32_t allocLength;
    uint32_t assigned;
    uint32_t inputTag;
    uint32_t field1Tag;
    uint32_t timestampHigh;
    uint32_t timestampLow;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t idr;
    uint32_t corrupt;
    uint32_t pictureType;
    uint32_t crop[4]; // width, height, left, top
    uint32_t interlaced;
    uint32_t filledLength;
    uint32_t fieldCoded;
    uint32_t topFirst;
    uint32_t qpSum;
    uint32_t sliceCount;
    uint32_t misr[8];   // the pixel engine's four MISRs of each field (a frame: the first four)
    uint32_t secondTag; // the second-output buffer (second output on)
    uint32_t secondBuffer;
    uint32_t secondExtradata;
    uint32_t secondAllocLength;
    uint32_t secondAssigned;
    uint32_t interpolated; // the timestamp record below holds a value
    uint32_t interpolatedHigh;
    uint32_t interpolatedLow;
    // The frame-packing SEI of the picture's access unit (framePacking set), packed: id; cancel, type,
    // quincunx, content interpretation, flipping, field views, current frame, self-contained and extension
    // flags; the four grid positions and the reserved byte; the repetition period.
    uint32_t framePacking;
    uint32_t framePackingWords[4];
    // SEI user data: where the records of the output-done message start (behind the T.35 records) and the
    // unregistered payload kept for it (a VbufHandle of the user-data pool, 0 none).
    uint32_t extradataOffset;
    uint32_t userData;
};
static_assert(sizeof(H264StoreOutput) <= sizeof(H264StoreBufferRecord));

struct H264DecSession;
// Input done for the picture's input (the record's error code), when the record holds a finished input.
void h264DecSendEbd(H264DecSession* session, const H264PicTask* picture, uint32_t errorCode);
// Returns the unregistered user data a store's output kept to its pool.
void h264DecReleaseOutputUserData(H264StoreOutput* output);
// Output done of a store's picture on the main output; readOnly when it stays a reference.
void h264DecSendFbd(H264DecSession* session, uint32_t store, bool readOnly);
// The end-of-stream output done with an output buffer of the queue (or the held one).
void h264DecSendEosFbd(H264DecSession* session, const VDecEmptyBufferCmd* input);
// Timestamp state of a session: the base picture's timestamp and delays.
struct H264TimestampBase {
    uint64_t base;
    uint32_t baseDelay; // cpb_removal_delay + dpb_output_delay of the base picture (0 for an IDR)
    uint32_t count;     // pictures interpolated since the base
    uint32_t valid;
};
// The timestamp of a picture that came without one, from the base and the picture's timing; false when it
// cannot be known (no base, no or zero timing, too far from the base).
bool h264DecInterpolateTimestamp(H264TimestampBase* state, const H264Sps* sps, uint64_t timestamp, bool idr,
                                 bool picTiming, uint32_t delay, uint64_t* result);
// The sequence-changed event of the active SPS: 0 when the stream is beyond the capability.
uint32_t h264DecSendSeqChange(H264DecSession* session);
