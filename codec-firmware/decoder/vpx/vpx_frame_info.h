// The frame record the four steps of a VP8/VP9 session share: taken from the session's frame-info pool
// by the forward path, carried through the stream-engine, pixel-engine and reorder queues by its address,
// and given back to the pool by the reverse path. A record is a frame of an input, the end of the stream,
// or a marker of a sequence change.
#pragma once

#include <cstdint>

#include "vbuffer.h"
#include "vdec_messages.h"
#include "vpx_decoder.h"
#include "vpx_frame_dma.h"
#include "vpx_frame_header.h"
#include "vpx_refs.h"

// How an end of stream came: none, on a buffer with data, on an empty buffer, on a packet without buffer.
enum VpxEosType : uint8_t { kVpxNoEos = 0, kVpxEosWithData = 1, kVpxEosEmpty = 2, kVpxEosNoBuffer = 3 };

inline constexpr uint32_t VPX_ERROR_STREAM = 0x100d;
inline constexpr uint32_t VPX_RELEASE_ENTRIES = 8;

struct VpxBinBlock {
    uint32_t start;
    uint32_t size;
    uint32_t end; // the first byte after the reservation (the read position once the block is consumed)
};

struct VpxFrameInfo {
    VbufHandle* self; // the record's handle in the frame-info pool
    uint32_t bitDepthCode;
    uint32_t coreIndex;
    uint32_t sessionIndex;
    // The input the frame came in, as the host gave it.
    VDecEmptyBufferCmd input;
    uint32_t dataStart;
    uint32_t filledLength;
    uint8_t eosType;
    uint32_t headerLength;
    uint32_t flags;       // the input flags, reported with the output (bit 3: data corrupt)
    uint32_t inputHeld;   // 1 while this record holds the input buffer
    uint32_t lastOfInput; // the input goes back with this record
    uint32_t isSubFrame;
    uint32_t subFrameOffset;
    uint32_t subFrameSize;
    uint32_t width; // exact
    uint32_t height;
    uint32_t codedWidth;
    uint32_t codedHeight;
    VbufHandle* output;
    VbufHandle* output2;
    // The second output: whether it is produced, its display size, the downscaler image and layout.
    uint32_t secondOutput;
    uint32_t output2Width;
    uint32_t output2Height;
    uint32_t downscalerImage[QUARN_DOWNSCALER_IMAGE_WORDS];
    PlaneLayout layout2;
    uint32_t planeBytes2;
    uint32_t planeBytes; // the four planes of the output's layout
    PlaneLayout layout;  // of the output, with its plane sizes, when the output buffer was taken
    uint8_t markerState; // 1 to 4: a sequence-change marker carrying that state
    uint32_t errorMbs;
    uint32_t frameNumber;
    VbufHandle* prob;
    VbufHandle* defaultProb;
    uint32_t probRead;    // the probability buffer the stream engine reads (a saved or frame context)
    uint32_t streamStart; // the session's stream-start flag, copied when the frame was queued
    uint32_t twoStage;
    uint32_t concealment; // 0 none, 1 inter frame without references, 2 corrupt key frame
    Vp8FrameTag vp8;
    Vp9FrameHeader vp9;
    uint32_t keyFrame;
    uint32_t showFrame;
    uint32_t errorCode;   // VPX_ERROR_STREAM for a frame the engines cannot take
    uint32_t headerError; // the header could not be parsed
    uint32_t decodable;
    uint32_t isReference;
    VbufHandle* release[VPX_RELEASE_ENTRIES]; // references this frame gives up, released by the reverse path
    uint32_t bseHang;
    // VP9: the records of the LAST, GOLDEN and ALTREF frames the header chose (the frame's own address
    // when it stands in for a missing one), their scale factors (-1 when out of range), and what the
    // header parsing carried over from the frame before.
    uint32_t refFrame[3];
    int32_t scaleX[3];
    int32_t scaleY[3];
    uint32_t headerBitRemainder;
    uint32_t interpolationFilter;
    uint32_t sameSizeAsLast;
    uint32_t usePrevMvs;
    uint32_t prevNonKey;
    uint32_t prevShowFrame;
    uint32_t colorSpace;
    uint32_t colorRange;
    // The output planes the pixel engine writes, and later frames read when this one is a reference.
    uint32_t lumaAddress;
    uint32_t chromaAddress;
    // Two-stage mode: the blocks the frame reserved in bin buffers 1 and 2 (start, size, end of the area
    // taken), and the bits the stream engine wrote into each.
    VpxBinBlock bins[2];
    uint32_t binBits[2];
    uint32_t segmentationWords[VPX_VP9_SEGMENTS]; // VP9: the words the stream engine reads at 0xE00
    Vp8RefreshFlags vp8Flags;                     // what the stream engine reported of the VP8 frame's header
    uint32_t endBitPosition; // where the stream engine stopped, in bits from the input window's start
    // The per-frame DMA set-up and on-chip line-buffer placement.
    VpxFrameDma dma;
};
static_assert(sizeof(VpxFrameInfo) <= VPX_FRAME_INFO_SIZE);

[[nodiscard]] VpxFrameInfo* vpxDec_FrameAt(uint32_t address);
// The record's address, by which the queues and the steps keep it.
[[nodiscard]] uint32_t vpxDec_FrameAddress(const VpxFrameInfo* frame);

// The queues carry records by address.
void vpxDec_Push(vsys_queue* queue, VpxFrameInfo* frame, const char* fullText);
[[nodiscard]] VpxFrameInfo* vpxDec_Pop(vsys_queue* queue);

// The input-done message of the record's input, when the record still holds it and is the last of it;
// status 0x100b for a frame whose header failed, 0x100d for one the engines cannot take.
void vpxDec_SendInputDone(VpxDecoder* decoder, VpxFrameInfo* frame);
// Gives the record's probability buffers back.
void vpxDec_ReleaseProbBuffers(VpxFrameInfo* frame);
// Gives the record back to its pool.
void vpxDec_ReleaseFrame(VpxFrameInfo* frame);
// Whether the pixel engine reconstructs the frame: data, a parsed header, no stream error.
[[nodiscard]] bool vpxDec_HasPicture(const VpxFrameInfo* frame);
