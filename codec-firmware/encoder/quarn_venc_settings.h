// The host settings record (VencHostSettings): the host's view of an encode session's configuration. Its
// first part is the common prefix, then the tuning block (together exactly a raw configuration block,
// which the configuration load may copy over them), then the fields that hold host properties as the
// host sent them. Defaults come from the session defaults; SET_PROPERTY writes here; the configuration
// load corrects it in place and derives the live parameter block from it.
#pragma once

#include <cstdint>

#include "quarn_venc_prefix.h"
#include "quarn_venc_tuning.h"

// A plane layout: strides and scanlines of the sample planes and of their metadata planes.
struct VencPlaneInfo {
    uint32_t lumaStride;
    uint32_t lumaScanlines;
    uint32_t chromaStride;
    uint32_t chromaScanlines;
    uint32_t lumaMetaStride;
    uint32_t lumaMetaScanlines;
    uint32_t chromaMetaStride;
    uint32_t chromaMetaScanlines;
};
static_assert(sizeof(VencPlaneInfo) == 32);

// The host's constraints on one plane of its input buffers.
struct VencPlaneConstraint {
    uint32_t strideMultiple;
    uint32_t maxStride;
    uint32_t scanlineMultiple;
    uint32_t bufferAlignment;
};
static_assert(sizeof(VencPlaneConstraint) == 16);

struct VencHostSettings : VencConfigPrefix {
    VencTuning tuning;

    // Host property fields.
    uint8_t layer_wise_rc_enable; // 0xFF while the host has not set it
    uint8_t layerBitrateGiven;
    uint32_t timingWindow;
    uint8_t extradataSliceInfo;
    uint8_t mbi_dumping_extra_mode;
    uint8_t extradataLtrInfo;
    uint8_t extradataFrameQp;
    uint8_t extradataDebugInfo;
    uint8_t extradataIndexA;
    uint8_t extradataIndexB;
    uint8_t sendOutputForSkipped;
    uint8_t minQpI;
    uint8_t minQpP;
    uint8_t minQpB;
    uint8_t maxQpI;
    uint8_t maxQpP;
    uint8_t maxQpB;
    uint8_t hierPMaxLayers;
    uint8_t hier_b_max_num_layers;
    uint8_t svcNal;
    uint8_t generateAud;
    uint8_t realtime;
    uint8_t s3dFramePacking;
    uint8_t hostPicOrderCntType;
    uint8_t vuiRestrictDefault;
    uint8_t preserveTextQuality;
    uint8_t disableRcTimestamp;
    uint8_t extradataMetadata;
    uint8_t chroma_loc_info;
    uint8_t vpxErrorResilience;
    uint8_t sync_based_interrupt;
    uint8_t power_perf_mode;
    uint8_t transform8x8Set;
    uint32_t hostFrameInterval;
    uint32_t aspectRatioWidth;
    uint32_t aspectRatioHeight;
    uint8_t roiQpExtradata;
    uint32_t vuiTimingEnable;
    uint32_t vuiFixedFrameRate;
    uint32_t vuiTimeScale;
    uint32_t signalInfoEnable;
    uint32_t videoFormat;
    uint32_t videoFullRange;
    uint32_t colourDescription;
    uint32_t colourPrimaries;
    uint32_t transferCharacteristics;
    uint32_t matrixCoefficients;
    uint32_t plemxSeiEnable;
    uint32_t plemxSeiVersion;
    uint32_t yuvStatExtradata;
    uint32_t iframeSize;
    uint32_t priority;
    uint32_t sps_id;
    uint32_t pps_id;
    uint32_t planeConstraintsValid;
    uint32_t savedStatsSize;
    uint32_t savedScratch6;
    uint32_t savedScratch7;
    uint32_t savedScratch8;
    VencPlaneConstraint planeConstraints[2]; // plane 0 (luma), plane 1 (chroma)
    // The input's plane layout (the eight words of a VencPlaneInfo).
    uint32_t plane0Stride;
    uint32_t plane0Height;
    uint32_t plane1Stride;
    uint32_t plane1Height;
    uint32_t plane0MetaStride;
    uint32_t plane0MetaHeight;
    uint32_t plane1MetaStride;
    uint32_t plane1MetaHeight;
    uint32_t inputInfoActual;  // the host gave the input's actual plane layout
    VencPlaneInfo dsPlaneInfo; // the scaled picture's layout
    uint32_t perfClassNormal;
    uint32_t work_mode;
    uint32_t host_enable_dual_core_encoding;
    uint8_t hostMultiSliceMode;
    uint32_t hostSliceSize;
    uint32_t hostLevel;
    uint32_t hostSliceDeliveryMode;
    uint32_t hostBFrames;
    uint8_t hier_p_max_num_layers;
    uint8_t hostHierPEnable;
    uint8_t hostLowLatency;
};
