// The live encoder parameter block (VencSharedParam). Every pipeline component, rate control and the
// hardware layer are created with a pointer to it and read it for every frame. The configuration load
// derives it from the host settings; the working-buffer sizing writes its sizes; the scratch carving its
// buffer addresses; the dynamic configuration, the hardware layer's caches and the Worker change a few
// fields while the session runs.
//
// It begins with the common prefix (quarn_venc_prefix.h), whose layout is the raw configuration block's.
// The live part after it is internal to the firmware; addresses of memory that the hardware or the host
// sees (carved buffers, command lists) are 32-bit firmware addresses.
#pragma once

#include <cstdint>

#include "quarn_venc_prefix.h"
#include "quarn_venc_rc_param.h"
#include "quarn_venc_settings.h"
#include "quarn_venc_tuning.h"

struct QuarnVencStRps; // an HEVC short-term reference picture set (header writer)

inline constexpr uint32_t QUARN_VENC_PAIR_WIN_WORDS = 46;
inline constexpr uint32_t QUARN_VENC_SEARCH_WINDOWS = 4;
inline constexpr uint32_t QUARN_VENC_WIN_P2B_BUFS = 6;
inline constexpr uint32_t QUARN_VENC_PYRAMID_LEVELS = 3;
inline constexpr uint32_t QUARN_VENC_WORKER_SCRATCH_A = 5;
inline constexpr uint32_t QUARN_VENC_WORKER_SCRATCH_B = 3;
inline constexpr uint32_t QUARN_VENC_HDR10_SEI_SIZE = 48;
inline constexpr uint32_t QUARN_VENC_EXTRADATA_TEMPLATES = 6;
// The scratch buffers of the parameter-set copy (paramSetBuf) and of the sequence header (seqHdrBuf).
inline constexpr uint32_t QUARN_VENC_PARAM_SET_BUF_SIZE = 2048;
inline constexpr uint32_t QUARN_VENC_SEQ_HDR_BUF_SIZE = 256;

// The scaled picture's plane layout as the live block keeps it.
struct VencDsPlaneLive {
    uint32_t reserved;
    uint32_t lumaStride;
    uint32_t lumaScanlines;
    uint32_t lumaAlign;
    uint32_t chromaStride;
    uint32_t chromaScanlines;
    uint32_t chromaAlign;
    uint32_t lumaMetaStride;
    uint32_t lumaMetaScanlines;
    uint32_t chromaMetaStride;
    uint32_t chromaMetaScanlines;
};
static_assert(sizeof(VencDsPlaneLive) == 11 * 4);

// One extradata header template {version, port, type}.
struct VencExtradataTemplate {
    uint32_t version;
    uint32_t port;
    uint32_t type;
};

// What the pre-processing unit start reads of an encode session's configuration: the secure-debug flag
// (passed on to the secure stream-identifier override), the bandwidth word (the unit's bandwidth
// register, and 1.05 times it the next one) and the frame size (the macroblock bandwidth estimate). The
// configuration load fills it; the unit start gets it through QuarnVencUnitStartConfig.
struct VencUnitStartConfig {
    int8_t secureDebug;
    uint32_t bandwidth;
    uint32_t width;
    uint32_t height;
};

// The bitstream engine's continuous-output bookkeeping of the frame in the hardware (slice delivery):
// the VPPSG sets it up when it starts a frame, the slice commands and the result read-back advance it.
struct VencStreamState {
    uint32_t core;
    uint32_t headerBuffer; // the frame's header-command buffer
    uint32_t headerOffset; // the next byte offset in it
    uint32_t limit;        // the bit-buffer limit (bitstreamBufSize)
    uint32_t bufferOffset; // the running bit-buffer offset
    uint32_t total;        // the running total of bytes written
    uint32_t position;     // the last hardware position (0x0DA8)
    uint32_t written;      // the last written-byte count (0x0DAC)
    uint32_t sliceCount;
};

struct VencSharedParam : VencConfigPrefix {
    uint8_t layerWiseRc;
    uint8_t layerBitrateGiven;
    uint32_t timingWindow;
    uint8_t extradataSliceInfo;
    uint8_t mbi_dumping_extra_mode;
    uint8_t extradataLtrInfo;
    uint8_t extradataFrameQp;
    uint8_t extradataDebugInfo;
    uint8_t extradataIndexA;
    uint8_t extradataIndexB;
    uint8_t minQpI;
    uint8_t minQpP;
    uint8_t minQpB;
    uint8_t maxQpI;
    uint8_t maxQpP;
    uint8_t maxQpB;
    uint8_t svcNal;
    uint8_t generateAud;
    uint8_t bPyramid;
    uint8_t extradataAux;
    uint8_t picOrderCntType;
    uint8_t sliceDelivery;
    uint8_t disableRcTimestamp;
    uint8_t extradataMetadata;
    uint8_t chroma_loc_info;
    uint8_t vpxErrorResilience;
    uint8_t sync_based_interrupt;
    uint32_t frameIntervalUs;
    uint32_t aspectRatioWidth;
    uint32_t aspectRatioHeight;
    uint8_t roiQpExtradata;
    uint32_t vuiFixedFrameRate;
    uint32_t vuiTimeScale;
    uint32_t videoFormat;
    uint32_t videoFullRange;
    uint32_t colourDescription;
    uint32_t colourPrimaries;
    uint32_t transferCharacteristics;
    uint32_t matrixCoefficients;
    uint32_t plemxSeiEnable;
    uint32_t plemxSeiVersion;
    uint32_t yuvStatExtradata;
    uint32_t iframeSizeLimit;
    uint8_t gopCode;
    uint8_t ppSelect;
    uint32_t bSearchRangeX;
    uint32_t bSearchRangeY;
    uint32_t pSearchRangeX;
    uint32_t pSearchRangeY;
    uint8_t mbRcActive;
    uint8_t reg1c20Mode;
    uint8_t qpAdjustMode[4];
    uint8_t irModeCode;
    uint8_t pqExtra;
    uint8_t hevcParamSetMode;
    uint8_t pqFlagA;
    uint8_t pq_enable;
    uint8_t pqFlagB;
    uint8_t pqSmallFrame;
    uint8_t pqLevel;
    uint32_t pqStrength;
    uint8_t rcAdaptiveGop;
    uint32_t hwVersion;
    uint32_t mbWide;
    uint32_t mbHigh;
    uint32_t mbCount;
    uint32_t bufAlign;
    uint32_t bufAlignMask;
    uint32_t bufAlignInvMask;
    uint8_t layerStructure;
    uint32_t h264PocStep;
    uint8_t sliceModeLive;
    uint32_t sliceParam;
    uint32_t vuiFlags;
    uint32_t irMode;
    uint32_t irUnitsPerFrame;
    uint32_t plane0Stride;
    uint32_t plane0Height;
    uint32_t plane0Align;
    uint32_t plane1Stride;
    uint32_t plane1Height;
    uint32_t plane1Align;
    uint32_t plane0MetaStride;
    uint32_t plane0MetaHeight;
    uint32_t plane1MetaStride;
    uint32_t plane1MetaHeight;
    uint32_t reconStride;
    uint32_t reconSize;
    uint32_t reconLumaOffset;
    uint32_t reconChromaOffset;
    uint32_t reconMetaOffset0;
    uint32_t reconMetaOffset1;
    uint32_t lumaOffset;
    uint32_t chromaMetaOffset;
    uint32_t chromaOffset;
    VencDsPlaneLive dsPlaneLive;
    uint32_t rotReconStride;
    uint32_t rotReconSize;
    uint32_t rotReconLumaOffset;
    uint32_t rotReconChromaOffset;
    uint32_t rotReconMetaOffset0;
    uint32_t rotReconMetaOffset1;
    uint32_t dsLumaOffset;
    uint32_t dsLumaEnd;
    uint32_t dsChromaOffset;
    uint32_t dsChromaSize;
    uint32_t dsLumaSize;
    uint32_t irRandomOrderTable; // u16 block numbers of the random intra-refresh order
    uint8_t deblockMode;
    int32_t sliceAlphaOffset;
    int32_t sliceBetaOffset;
    uint8_t log2MaxFrameNumMinus4;
    uint8_t numRefIdxL0Default;
    uint8_t numRefIdxL1Default;
    uint8_t constraintSet0Flag;
    uint8_t constraintSet1Flag;
    uint8_t constraintSet3Flag;
    uint8_t constraintSet4Flag;
    uint8_t constraintSet5Flag;
    uint8_t chromaFormatIdc;
    uint8_t temporalLayers;
    uint32_t forceHighProfile;
    uint32_t sessionKind; // 1 command-packet session, 2 host-parsed
    uint32_t halResetPending;
    uint8_t streamingOffLive;
    uint8_t qpIByte;
    uint8_t extradataAny;
    uint8_t extradataNeeded;
    uint32_t inputExtradataSize;
    uint32_t inputExtradataAlign;
    uint32_t extradataAreaSize;
    uint32_t extradataAreaAlign;
    uint32_t inputCountActual;
    uint32_t outputCountActual;
    uint32_t secondOutputCount;
    uint32_t vp8Partitions;
    uint32_t reconCount;
    uint32_t reconCountCopy;
    uint32_t vp8PartitionCount;
    uint32_t irMapCount;
    uint32_t inputCountAux;
    uint32_t outputCountAux;
    uint32_t inputCountMin;
    uint32_t outputCountMin;
    uint32_t sliceCount;
    uint32_t inputYuvSize;
    uint32_t bitstreamBufSize;
    uint32_t imageRegionSize;
    uint32_t imageAreaSize;
    uint32_t outputBufferSize;
    uint32_t secondOutputSize;
    uint32_t vp8BufUnit;
    uint32_t frameCmdListSize;
    uint32_t ppCmdListSize;
    uint32_t headerCmdBufSize;
    uint32_t irMapSize;
    uint32_t dsYuvSize;
    uint32_t win_p2b9_size;
    uint32_t win_p2b8_size;
    uint32_t winP1b9Size;
    uint32_t winP1b8Size;
    uint32_t winP1b0Size;
    uint32_t firstPartitionSize;
    uint32_t win_p2b6_size;
    uint32_t refLineBase;
    uint32_t onchipBSize;
    uint32_t winP4b2Size;
    uint32_t winP2b1Size;
    uint32_t winP4b0Size;
    uint32_t winP4b1Size;
    uint32_t winP1b5Size;
    uint32_t imageAreaOffset;
    uint32_t refLineA;
    uint32_t tileLineSize;
    uint32_t searchWindow[QUARN_VENC_SEARCH_WINDOWS];
    uint32_t refLineC;
    uint32_t searchWindowWide[QUARN_VENC_SEARCH_WINDOWS];
    uint32_t refLineB;
    uint32_t searchWindowTile[QUARN_VENC_SEARCH_WINDOWS];
    uint32_t onchipCSize;
    uint32_t onchipDSize;
    uint32_t onchipESize;
    uint32_t workerScratchSizeB;
    uint32_t winP1b5Addr;
    uint32_t winP2b0Addr;
    uint32_t winP4b2Addr;
    uint32_t winP4b3Addr;
    uint32_t winP4b4Addr;
    uint32_t winP4b0Addr;
    uint32_t winP4b1Addr;
    uint32_t winP2b1Addr;
    uint32_t winP1b0Addr;
    uint32_t winP2b9Addrs[QUARN_VENC_WIN_P2B_BUFS];
    uint32_t winP2b8Addrs[QUARN_VENC_WIN_P2B_BUFS];
    int8_t winP2bBufCount;
    uint32_t winP1b9Addr;
    uint32_t winP1b8Addr;
    uint32_t seqHdrBuf;
    uint32_t vp8RegionAddr;
    uint32_t vp8ProbBufs[4];
    uint32_t vp8AuxBufs[4];
    uint8_t vp8ProbDefaultsDone;
    uint8_t vp8ProbFlagB;
    uint32_t searchWindowAddr[2 * QUARN_VENC_SEARCH_WINDOWS];
    uint32_t winP3b0Addr;
    uint32_t winP3b1Addr;
    uint32_t pairSlot;
    uint32_t pairWinAddr[QUARN_VENC_PAIR_WIN_WORDS];
    uint32_t paramSetBuf;
    uint32_t auxWorkBufB;
    uint32_t auxWorkBufA;
    uint32_t streamReconAddr;
    uint32_t streamMvAddr;
    uint32_t reconSetSize;
    uint8_t codingConstA;
    uint8_t log2MinPcmCbSize;
    uint8_t sub_gop_size;
    uint8_t loopFilterByte;
    uint8_t maxNumReorder;
    uint8_t numStRps;
    uint8_t maxSubLayers;
    uint8_t log2CtbToMinTb;
    uint8_t cbLevels;
    uint8_t ctbSize;
    uint8_t sampleBits;
    uint8_t log2MaxPocLsbMinus4;
    uint8_t log2MaxTbSize;
    uint8_t log2MinTbSize;
    uint8_t trDepthInterPlus1;
    uint8_t trDepthIntraPlus1;
    uint8_t ampEnabled;
    uint8_t cabacInitPresent;
    uint8_t qpMapMode;
    uint8_t listsModPresent;
    uint8_t log2ParMrgLevelMinus2;
    // The session's short-term RPS sets (one allocation, freed when the resources are released).
    QuarnVencStRps* stRps;
    int8_t gopQpOffset[32]; // the QP offset of each GOP position (the RPS construction)
    uint32_t encWidth;
    uint32_t encHeight;
    uint32_t blocksWide;
    uint32_t blocksHigh;
    uint32_t blockCount;
    uint32_t dsAlignedW0;
    uint32_t dsAlignedW1;
    uint32_t dsAlignedH0;
    uint32_t dsAlignedH1;
    uint32_t dsStride0;
    uint32_t dsStride1;
    uint32_t dsExtSize0;
    uint32_t dsExtSize1;
    uint32_t rotReconStrideA;
    uint32_t rotReconStrideB;
    uint32_t dsExtOffset;
    uint32_t dsChromaOffsetCopy;
    uint32_t rotReconLumaRows;
    uint32_t rotReconChromaRows;
    uint32_t recon9SizeB;
    uint32_t rotReconMvOffset;
    uint32_t rotReconLumaSize;
    uint32_t rotReconMetaSize;
    uint32_t rotReconMvSize;
    uint32_t rotReconLumaSizeCopy;
    uint32_t rotReconChromaSize;
    uint32_t lumaPlaneSize;
    uint32_t chromaPlaneSize;
    uint32_t secondOutputReserve;
    uint32_t vpssInWidth;
    uint32_t vpssInHeight;
    uint32_t mbCycleEstimate;
    uint32_t mbCycleEstimateCopy;
    uint32_t rawConfigUsed;
    uint32_t rawConfigAddr;
    VencHostSettings* hostSettings;
    VencTuning* tuning;
    uint32_t vpssStride0;
    uint32_t vpssStride1;
    uint32_t vpssHeight0;
    uint32_t vpssHeight1;
    uint32_t extPlaneSize0;
    uint32_t extPlaneSize1;
    uint32_t extPlaneOffset;
    uint32_t chromaOffsetCopy;
    uint32_t reg3864Lo;
    uint32_t reg3864Hi;
    uint32_t reconLumaRows;
    uint32_t reconChromaRows;
    uint32_t recon9SizeA;
    uint32_t reconMvOffset;
    uint32_t reconLumaSize;
    uint32_t reconMvSize;
    uint32_t reconMetaSize1;
    uint32_t reconLumaSizeCopy;
    uint32_t reconChromaSize;
    uint8_t enable_pair_process;
    uint8_t pairProcessActive;
    uint32_t workerScratchSizeA;
    uint32_t imageAlignedWidth;
    uint32_t imageAlignedHeight;
    uint32_t pyramidWidth[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidHeight[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidWidth16[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidHeight16[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidStride[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidSize[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidMetaSize[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidChromaOffset[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidMetaOffset0[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t pyramidMetaOffset1[QUARN_VENC_PYRAMID_LEVELS];
    uint32_t workerScratchA[QUARN_VENC_WORKER_SCRATCH_A];
    uint8_t h264ForceNZCoeff;
    uint8_t nzForceAllowed;
    uint8_t nzMinQp;
    uint32_t cachedFrameListI[2];
    uint32_t cachedFrameCountI[2];
    uint32_t cachedFrameListP[2];
    uint32_t cachedFrameCountP[2];
    uint32_t cachedFrameListOther;
    uint32_t cachedFrameCountOther;
    uint32_t staticPpList;
    uint32_t staticPpCount;
    uint32_t dynDownscaleFactor;
    uint8_t vpssDsRotation;
    uint32_t dsBase;
    uint32_t dsInWidth;
    uint32_t dsInHeight;
    uint32_t dsOutWidth;
    uint32_t dsOutHeight;
    uint32_t dsAlignWidth;
    uint32_t dsAlignHeight;
    uint32_t dsWorkWidth;
    uint32_t dsWorkHeight;
    uint32_t dsWorkStride;
    uint32_t dsTileWidth;
    uint32_t listAuxBufCount;
    uint32_t hdr10PqSeiEnable;
    uint8_t hdr10PqSei[QUARN_VENC_HDR10_SEI_SIZE];
    uint32_t toolOutA;
    uint32_t toolOutB;
    uint32_t toolOutC;
    uint32_t partitionCount;
    uint32_t resetCount;
    uint32_t hwCycleBudget;
    // The rate-control offset words of the current and the previous frame (the hardware layer's
    // frame programming keeps them; rate control reads them).
    int32_t rcOffsetCurrent[2];
    int32_t rcOffsetPrevious[2];
    VencStreamState streamState;
    // SAO statistics of the temporal layers (the SAO slice flags of hierarchical frames).
    uint32_t saoLayerLuma[4];
    uint32_t saoLayerChroma[4];
    int32_t saoPrevLayer; // the previous frame's layer, -1 after a reset
    // Beyond the named fields: the Worker's three second scratch buffers (SCRATCH_2), the extradata
    // header templates, whether the input has a layout, and what the pre-processing unit start reads.
    uint32_t workerScratchB[QUARN_VENC_WORKER_SCRATCH_B];
    uint8_t inputLayoutValid; // the last load found a layout for the input frames
    VencExtradataTemplate extradataTemplates[QUARN_VENC_EXTRADATA_TEMPLATES];
    VencUnitStartConfig unitStart;
    VencRcParam rc; // what rate control reads beyond the named fields
};

// Indexes of the extradata header templates (QuarnVencInitExtradataHeaders).
enum class VencExtradataKind : uint32_t {
    SliceInfo = 0, // output, 0x7F100000
    InputType2,    // input, 2
    InputMeta,     // input, 0x7F100002
    LtrInfo,       // output, 0x7F100004
    FrameQp,       // output, 15
    DebugInfo,     // output, 0x7F100005
};

[[nodiscard]] inline const VencUnitStartConfig* QuarnVencUnitStartConfig(const VencSharedParam* param) {
    return param != nullptr ? &param->unitStart : nullptr;
}

// Pair-processing address block: the index of the first word of a twinned buffer's pair.
enum class VencPairWin : uint32_t {
    P1b5 = 0,
    P2b0 = 2,
    P4b2 = 4,
    P4b3 = 6,
    P4b4 = 8,
    P4b0 = 10,
    P4b1 = 12,
    P2b1 = 14,
    P1b0 = 16,
    P1b9 = 18,
    P1b8 = 20,
    SearchCopy = 26,   // eight copies of searchWindowAddr
    SearchSecond = 34, // the second core's eight search-window buffers
    P3b0 = 42,
    P3b1 = 44,
};
