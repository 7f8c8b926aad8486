// The H.26x decoder framework shared by the firmware-parsed H.264 and H.265 sessions: the session settings
// every H.26x session object starts with, the framework control block that carries session commands
// through the five pipeline steps, and the pipeline block with its queues, rings and pools.
//
// A codec session object begins with H26xDecSession; the control block's owner points at that object, so
// the framework reaches the settings of any H.26x session through it.
#pragma once

#include <cstdint>

#include "chunk_ring_buf.h"
#include "downscaler_image.h"
#include "quarn_mutex.h"
#include "quarn_rrtask.h"
#include "quarn_signal.h"
#include "task_queue.h"
#include "vbuffer.h"
#include "vdec_messages.h"

struct QuarnHostDriver;

// Session states (H26xDecControl::state).
inline constexpr uint32_t H26X_STATE_LOADED = 0;
inline constexpr uint32_t H26X_STATE_IDLE = 1;
inline constexpr uint32_t H26X_STATE_EXECUTING = 2;
inline constexpr uint32_t H26X_STATE_DESTROYING = 3;
inline constexpr uint32_t H26X_STATE_FLUSH_DRAIN = 0x1000002;
inline constexpr uint32_t H26X_STATE_FLUSH_OUTPUT = 0x1000003;
inline constexpr uint32_t H26X_STATE_FLUSH_ALL = 0x1000004;
inline constexpr uint32_t H26X_STATE_PAUSED = 0x1000005;
inline constexpr uint32_t H26X_STATE_ABORTING = 0x1000006;

// The five pipeline steps, in the order of the closures, the signals and the acknowledgement bits.
enum H26xStep : uint32_t { kStepForward = 0, kStepBackward, kStepPixel0, kStepPixel1, kStepStream, kStepCount };
inline constexpr uint32_t H26X_ACK_FORWARD = 1u << kStepForward;
inline constexpr uint32_t H26X_ACK_BACKWARD = 1u << kStepBackward;
inline constexpr uint32_t H26X_ACK_PIXEL0 = 1u << kStepPixel0;
inline constexpr uint32_t H26X_ACK_PIXEL1 = 1u << kStepPixel1;
inline constexpr uint32_t H26X_ACK_STREAM = 1u << kStepStream;

// Internal-buffer bits of the set-buffer mask; a complete set is scratch1 and persist1, with the scratch
// buffer too when the session uses bins.
inline constexpr uint32_t H26X_BUFFER_SCRATCH1 = 0x2;
inline constexpr uint32_t H26X_BUFFER_PERSIST1 = 0x4;
inline constexpr uint32_t H26X_BUFFER_SCRATCH = 0x10;

inline constexpr uint32_t H26X_CORE_REGIONS = 10;
inline constexpr uint32_t H26X_SHARED_REGION_SIZES = 4;
inline constexpr uint32_t H26X_QUEUE_CAPACITY = 32;
inline constexpr uint32_t H26X_OUTPUT_RECORD_SIZE = 20;
inline constexpr uint32_t H26X_MESSAGE_BUFFER_SIZE = 1000;
inline constexpr uint32_t H26X_MESSAGE_SCRATCH_SIZE = 1280;
inline constexpr uint32_t H26X_BOTH_CORES = 2;

// The colour format record of an output: format, bit-depth class, chroma layout, plane variant,
// compressed and non-linear flags.
struct H26xColorFormat {
    uint32_t format;
    uint32_t bitDepthClass;
    uint32_t chromaLayout;
    uint32_t planeVariant;
    uint32_t compressed;
    uint32_t nonLinear;
};

// Plane alignment set of a colour format: stride multiple, height multiple and alignment of the luma,
// chroma, luma-metadata and chroma-metadata planes.
struct H26xAlignment {
    uint32_t words[12];
};
void vDec_SetColorFmtAlignment(H26xAlignment* alignment, uint32_t format);

// The front of every firmware-parsed H.26x session object: identity and the settings the framework reads.
struct H26xDecSession {
    uint32_t threadIndex; // 1 when the active core selection is 1, else 0
    uint32_t slot;
    uint32_t sessionId;
    uint32_t priorityGroup;
    uint32_t singlePass; // stream and pixel engine run together in the pixel-engine step
    // Settings (properties and buffer commands).
    uint32_t outputMode;
    uint32_t watchdogEnable;
    H26xColorFormat colorFormat[2];
    H26xAlignment alignment[2];
    uint32_t requestedProfile;
    uint32_t requestedLevel;
    uint32_t postProcessing;
    uint32_t secondOutputEnabled;
    uint32_t downscaleEnabled;
    uint32_t output2Width;
    uint32_t output2Height;
    uint32_t requestedCores; // 0 or 1: that core alone, 2: both
    uint32_t activeCores;
    uint32_t concealColour[2];
    uint32_t needsDither;
    uint32_t ditherEnabled;
    uint32_t protection; // 0x7FFFFFFF: never set
    uint32_t extradataEnabled;
    uint32_t extradataSize;
    uint32_t outputSize;  // bytes an output buffer must hold
    uint32_t output2Size; // and a second-output buffer
    uint32_t hostOutputSize; // the sizes the host says its buffers have
    uint32_t hostOutput2Size;
    uint32_t hwPicCount;
    uint32_t hwPicSize;
    // Internal buffers: sizes from the buffer requirements, addresses from the host.
    uint32_t binHeaderSize;
    uint32_t binResidueSize;
    uint32_t vspRingSize;
    uint32_t vppRingSize;
    uint32_t coreRegionSize[H26X_CORE_REGIONS];
    uint32_t sharedRegionSize[H26X_SHARED_REGION_SIZES];
    uint32_t colocSize;
    uint32_t colocCount;
    uint32_t usesLineBuffers;
    uint32_t lineFigure;
    uint32_t sliceMemorySize;
    uint32_t scratchAddress;
    uint32_t scratchSize;
    uint32_t scratchMinimum;
    uint32_t scratch1Address;
    uint32_t scratch1Size;
    uint32_t scratch1Minimum;
    uint32_t setBufferMask;
    uint32_t resourcesLoaded;
    // Property settings (set-property) and the requirement counts the host reads back.
    uint32_t secure;
    uint32_t nalFraming; // 0 none, else the framing kind 1, 2 or 4
    uint32_t workMode;
    uint32_t inputCount;
    uint32_t inputMinimum;
    uint32_t inputSize;
    uint32_t outputMinimum[2]; // output, second output
    uint32_t outputHostMinimum[2];
    uint32_t outputActual[2];
    uint32_t outputAlignment[2];
    uint32_t pictureTypes; // 1, 3 or 7
    uint32_t thumbnail;
    uint32_t keepAspect;
    uint32_t scratchRequirement; // the sizes the requirements announce
    uint32_t scratch1Requirement;
    uint32_t persist1Requirement;
    uint32_t hostProfile; // profile, level and entropy mode of the active sequence
    uint32_t hostLevel;
    uint32_t entropyMode;
    uint32_t property1204004;
    uint32_t frameWidth; // the decoded frame size (16 x macroblocks)
    uint32_t frameHeight;
    uint32_t output2DisplayWidth; // the picture size the second output gets
    uint32_t output2DisplayHeight;
    uint32_t scaleMode; // 0 none, 1 horizontal, 2 vertical, 3 both
    // The downscaler's settings and register image for the second output's display size.
    QuarnScalerParams scaler;
    uint32_t scalerOption; // 2 bits of the image's second word
    uint32_t downscalerLineBuffer;
    uint32_t downscalerImage[QUARN_DOWNSCALER_IMAGE_WORDS];
};

// The framework control block.
struct H26xDecControl {
    void* owner; // the codec session object (it begins with H26xDecSession)
    uint32_t state;
    uint32_t forwardState;
    uint32_t backwardState;
    uint32_t streamState;
    uint32_t pixelState[2];
    uint32_t ackMask;
    uint32_t streamStart;
    uint32_t picNext;
    uint32_t picLastYuv;  // 0xFFFFFFFF: none
    uint32_t picLastDone; // 0xFFFFFFFF: none
    uint32_t pictureFlags;
    TaskClosure closures[kStepCount];
    SignalRef signals[kStepCount];
    SignalRef ackSignal; // the host-driver task's command event, bit 1 << slot
    const SignalRef* cceDone;
    const SignalRef* pixelDone[2];
    const SignalRef* streamDone;
    QuarnHostDriver* hostDriver;
    void* pixelPicture[2];
    void* streamPicture;
    VDecEmptyBufferCmd currentInput;
};

// The pipeline block.
struct H26xDecPipeline {
    uint32_t* messageBuffer; // H26X_MESSAGE_BUFFER_SIZE bytes
    uint8_t* messageScratch; // H26X_MESSAGE_SCRATCH_SIZE bytes: five 256-byte areas
    uint8_t* scratchViews[4];
    TaskQ* inputQueue;       // 60-byte input records
    TaskQ* backwardQueue[2]; // picture pointers
    TaskQ* driverQueue;      // picture pointers, staged use
    TaskQ* yuvQueue;         // 20-byte output-buffer records
    TaskQ* yuv2Queue;
    QuarnMutex dynMutex;
    uint32_t coreRegions[2][H26X_CORE_REGIONS];
    uint32_t sharedStart;
    uint32_t sharedRegions[2 * H26X_SHARED_REGION_SIZES];
    uint32_t lineBuffers[2];
    ChunkRingBuf* binHeader;
    ChunkRingBuf* binResidue;
    ChunkRingBuf* vspRing;
    ChunkRingBuf* vppRing;
    VbufPool* smPool;
    VbufPool* hwPicPool;
    VbufPool* colocPool;
    VbufPool* seiPool;
};

// The output-buffer record FillBuffer queues.
struct H26xOutputRecord {
    uint32_t outputTag;
    uint32_t buffer;
    uint32_t extradata;
    uint32_t allocLength;
    uint32_t zero; // must be 0 when the record is given back
};
static_assert(sizeof(H26xOutputRecord) == H26X_OUTPUT_RECORD_SIZE);

[[nodiscard]] inline H26xDecSession* H26xSession(const H26xDecControl* control) {
    return static_cast<H26xDecSession*>(control->owner);
}
// Pictures go to the second output too: it is enabled and its size could be produced.
[[nodiscard]] inline bool H26xSecondOutputActive(const H26xDecSession* session) {
    return session->secondOutputEnabled != 0 && session->output2DisplayWidth != 0;
}
// The acknowledgement mask at which the forward path acts: every other step of the active cores.
[[nodiscard]] inline uint32_t H26xFullAckMask(uint32_t activeCores) {
    return 0x16 + 4 * activeCores;
}
