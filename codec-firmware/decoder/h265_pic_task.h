// The task of one H.265 picture: one of the ten hardware records of the session's pool (or the session's
// end-of-stream record, which carries an end of stream or a new sequence), built by the forward path and
// handed through the driver queue to the engines and the backward path. Beside it, one picture record per
// frame-info record keeps what the picture's output needs until it leaves the DPB.
#pragma once

#include <cstdint>

#include "h265_dpb.h"
#include "h265_hw_frame.h"
#include "h265_hw_slice.h"
#include "h265_output_info.h"
#include "h26x_dec.h"
#include "vbuffer.h"
#include "vdec_messages.h"

// Input flags of a task (the end-of-stream kinds and the sequence-change task).
inline constexpr uint32_t H265_INPUT_EOS_NO_BUFFER = 0x1;
inline constexpr uint32_t H265_INPUT_EOS_EMPTY_BUFFER = 0x2;
inline constexpr uint32_t H265_INPUT_EOS_WITH_DATA = 0x4;
inline constexpr uint32_t H265_INPUT_NEW_SEQUENCE = 0x10;

// Bytes of one slice command and of the weight-table space every slice segment has.
inline constexpr uint32_t H265_SLICE_COMMAND_BYTES = 64;
inline constexpr uint32_t H265_WEIGHT_TABLE_BYTES = 192;
// Slice command word 3: the slice type field, and the bit that asks the engines to conceal the slice.
inline constexpr uint32_t H265_SLICE_TYPE_MASK = 0x3;
inline constexpr uint32_t H265_SLICE_CONCEAL = 1u << 15;
// The task's concealment word: the picture is decoded as intra with a constant colour.
inline constexpr uint32_t H265_CONCEAL_INTRA = 0x8000000;
inline constexpr uint32_t H265_CONSTANT_COLOUR = 1u << 31;

struct H265PicTask {
    VbufHandle* handle; // null for the session's end-of-stream record
    uint32_t number;
    uint32_t frame; // frame-info index, H265_NO_PICTURE without one
    uint32_t inputFlags;
    uint32_t skip;
    uint32_t inputPending; // the picture finishes its input buffer: input done once decoded
    VDecEmptyBufferCmd input;
    uint32_t ebdCode;
    uint32_t outputMode;
    uint32_t cores;
    uint32_t singleStage;
    // Slice commands: the first in the slice command ring, the bytes taken there; the weight tables.
    uint32_t firstSlice;
    uint32_t sliceBytes;
    uint32_t sliceCount;
    uint32_t slicesDropped;
    uint32_t weightStart;
    uint32_t weightBytes;
    int32_t qpSum;
    uint32_t bitstreamBytes;
    uint32_t concealWord;
    uint32_t concealColour;
    uint32_t intraOnly;
    uint32_t collocated; // frame-info index of the collocated picture, H265_NO_PICTURE none
    // The reference pictures the pixel engine waits for (H265_NO_PICTURE: lost, nothing to wait for).
    uint8_t dependency[H265_MAX_RPS_ENTRIES];
    uint8_t dependencyCount;
    // Bins of two-stage decoding: sizes needed and their write positions.
    uint32_t binHeaderNeed;
    uint32_t binResidueNeed;
    uint32_t binHeaderPosition;
    uint32_t binResiduePosition;
    uint32_t streamMark; // the stream engine was re-run to conceal
    uint32_t pixelMark;
    uint32_t binsMissing; // the stream engine's re-run hung too
    uint32_t progress;    // 0 not taken, 1 taken by a pixel engine, 2 done
    uint32_t errorCount;
    // What leaves the DPB while this picture is stored.
    H265OutList outputs;
};
static_assert(sizeof(H265PicTask) <= 1120, "a task fits a hardware record");

// What the output of a picture needs, kept per frame-info record.
struct H265PictureRecord {
    uint32_t width;
    uint32_t height;
    VDecEmptyBufferCmd input;
    uint32_t flags;       // bit 0 IDR or BLA, bits 4-5 and 6-7 the bit depths less 8, bits 8 up input flags
    uint32_t pictureType; // 1 intra only, 2 P seen, 4 B seen
    uint16_t confWin[4];  // left, right, top, bottom
    uint8_t noOutput;
    uint8_t discard;
    uint32_t errorFlags;
    uint32_t averageQp;
    uint32_t errorCtbs;
    uint32_t statistics[7];
    uint32_t misr[4];
    H265PictureExtras extras;
    H265FrameWords words;
    H265HwSlots slots;
    // Buffers the picture was given.
    H26xOutputRecord output;
    H26xOutputRecord output2;
    uint32_t outputAttached;
    uint32_t extradataOffset; // behind the T.35 records in the output's extradata: where the others go
    uint32_t output2Pending;
    uint32_t releaseOwed;
    VbufHandle* coloc;
};
