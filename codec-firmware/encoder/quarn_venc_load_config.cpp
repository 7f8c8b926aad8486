// The configuration load: turns what the host configured (the host settings, or a raw configuration block
// the host named) into the live parameter block. Each run recomputes the live block and corrects the host
// settings in place, so a second run over corrected settings gives the same result.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_queue.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_session.h"
#include "quarn_venc_working_sizes.h"

namespace {

constexpr uint32_t kLargePicture = 2088960; // 1920 x 1088
constexpr uint32_t kPropRateControl = 0x2005004;
constexpr uint32_t kPropRawConfig = 0x2005012;
constexpr uint32_t kPropHierPLayers = 0x2005026;
constexpr uint32_t kPropLtrMode = 0x200501c;
constexpr uint32_t kPropMbiDumping = 0x2205005;
constexpr uint32_t kPropPlaneInfo = 0x1002;

bool IsH264(uint32_t codec) {
    return codec == QUARN_VENC_CODEC_H264;
}
bool IsHevc(uint32_t codec) {
    return codec == QUARN_VENC_CODEC_HEVC;
}
bool IsVp8(uint32_t codec) {
    return codec == QUARN_VENC_CODEC_VP8;
}
// The formats of one plane of four bytes a pixel, without a chroma plane.
bool IsOnePlaneFormat(uint32_t format) {
    return format >= QUARN_VENC_FORMAT_RGBA_FIRST && format <= QUARN_VENC_FORMAT_RGBA_LAST;
}
bool IsVpx(uint32_t codec) {
    return codec == QUARN_VENC_CODEC_VP8 || codec == QUARN_VENC_CODEC_VP9;
}

uint8_t Low8(uint32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// Reinterprets the 16 bits as signed, so 0xFFFF reads as -1 and not as 65535.
int32_t Signed16(uint16_t value) {
    return static_cast<int16_t>(value);
}

// The load's state: the three records and what it refuses.
struct Load {
    QuarnVencSession* s;
    VencHostSettings* h;
    VencSharedParam* p;
    VencTuning* t;
    // Set once a raw block has been accepted. The later steps branch on it, because the host path
    // and the raw path derive several values differently.
    bool raw;
    VencRefusal refusal;

    // Keeps the first reason and ignores later ones. The load does not stop here: the steps after
    // it still run, and the reason is returned at the end.
    void Refuse(uint32_t code, uint32_t detail) {
        if (!refusal.refused()) {
            refusal = {code, detail};
        }
    }
    // Posts at once and leaves the refusal untouched. It is used for conflicts that the load
    // corrects and then carries on with.
    void Event(uint32_t code, uint32_t detail) { QuarnVencPostError(s, code, detail); }
};

// Step 1 for a raw configuration: the block must lie in host memory; it is copied over the prefix and the
// tuning block.
bool TakeRawConfig(Load& l) {
    const uint32_t address = l.p->rawConfigAddr;
    // The whole range is checked, not just its start, before a single byte is read through the
    // address.
    if (!HFI_IsSharedMemory(address, QUARN_VENC_RAW_CONFIG_SIZE)) {
        l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig);
        return false;
    }
    // The host wrote the block through its own view of memory, so stale cache lines must go before
    // the copy reads it.
    QuarnCache_InvalidateRange(address, QUARN_VENC_RAW_CONFIG_SIZE);
    const auto* block = static_cast<const uint8_t*>(hal_fw_ptr(address));
    // Only the prefix and the tuning block are replaced. Host settings outside these two ranges
    // keep the values they had.
    std::memcpy(static_cast<VencConfigPrefix*>(l.h), block, QUARN_VENC_PREFIX_SIZE);
    std::memcpy(&l.h->tuning, block + QUARN_VENC_TUNING_OFFSET, QUARN_VENC_TUNING_SIZE);
    // The comparison uses the session's codec from the live block, because the copy above may have
    // put a different codec into the host settings.
    const VencRefusal prefix = QuarnVencCheckRawPrefix(l.h, l.p->codec);
    if (prefix.refused()) {
        l.Refuse(prefix.code, prefix.detail);
        return false;
    }
    l.p->rawConfigUsed = 1;
    l.p->vpssDsRotation = 0;
    l.p->constantQuality = l.h->constantQuality;
    l.p->heicGridEnable = l.h->heicGridEnable;
    // Keeps this default from setting bit 3 of vuiFlags on the raw path; the hybrid case in
    // RefreshAndSizes can still set it.
    l.h->vuiRestrictDefault = 0;
    // A coreSelect of 0 or 1 names the one encoder to use. From 2 upward both cores work as a
    // pair, with index 0 as the session's encoder.
    if (l.h->coreSelect < 2) {
        l.p->enable_pair_process = 0;
        l.p->pairProcessActive = 0;
        l.s->nEncoderIndex = l.h->coreSelect;
    } else {
        l.p->enable_pair_process = 1;
        l.p->pairProcessActive = 1;
        l.s->nEncoderIndex = 0;
    }
    return true;
}

// Step 2: the host property fields into the host settings.
void ApplyHostFields(Load& l) {
    VencHostSettings* h = l.h;
    VencTuning& t = *l.t;
    QuarnDiag_Printf(QUARN_DBG_LOW, "Slice mode %d size %d\n", h->hostMultiSliceMode,
                     static_cast<int>(h->hostSliceSize));
    // The host's own fields are only read here and the working fields written. Later corrections
    // change the working fields, so another load starts again from what the host asked for.
    h->multiSliceMode = h->hostMultiSliceMode;
    h->sliceSize = h->hostSliceSize;
    h->hierPMaxLayers = h->hier_p_max_num_layers;
    h->hierPEnable = h->hostHierPEnable;
    h->level = h->hostLevel;
    h->bFrames = h->hostBFrames;
    // Reset on each pass so that a tile size from an earlier load does not carry over.
    h->tileWidth = 0;
    h->tileHeight = 0;
    t.bSearchRangeX = 96;
    t.bSearchRangeY = 32;
    t.pSearchRangeX = 192;
    t.pSearchRangeY = 48;
    t.meSplitMode = 3;
    t.mbRcExtra = 0;
    // Inverted: delivery mode 0 gives streamingOff 1. LimitsAndCopies copies it to
    // streamingOffLive, and GopAndPairs inverts it again into sliceDelivery.
    t.streamingOff = h->hostSliceDeliveryMode == 0 ? 1 : 0;
    if (h->rcFrameMode != 0) {
        // Macroblock-level rate control goes with rcType 0 and 1, and not with VP8. With
        // rcFrameMode 0 the field keeps its old value, and RateAndQuality then does not read it
        // into mbRcActive.
        t.mbRcEnable = h->rcType < 2 && !IsVp8(h->codec) ? 1 : 0;
    }
}

// Steps 3 to 9.
void Prepare(Load& l) {
    // Runs on the host path only. It corrects the host settings in place, so it must finish before
    // CopyIntoLive takes them over.
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // 3. A grid image is coded in constant-quality mode only.
    p->constantQuality = h->constantQuality;
    p->heicGridEnable = h->heicGridEnable;
    // The conflict is reported but not refused: the session continues in constant-quality mode
    // with frame rate control switched off in the host settings, from which CopyIntoLive later
    // takes it.
    if (p->heicGridEnable != 0 && p->constantQuality == 0) {
        l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropRateControl);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: only CQ mode is supported for HEIC codec!\n",
                         __func__, __LINE__);
        p->constantQuality = 1;
        h->rcFrameMode = 0;
        h->rcType = 0;
    }
    // 4.
    h->lowLatency = IsHevc(h->codec) ? 0 : h->hostLowLatency;
    // The width test and the HEVC test together choose mode 2, so H.264 at 1920 wide starts with 1
    // and at 960 wide with 2. Step 9 below may still change it to follow work_mode.
    h->pipelineMode = h->outputWidth <= 960 || IsHevc(h->codec) ? 2 : 1;
    p->vpssDsRotation = 0;
    QuarnVencValidateHostSettings(h, p->heicGridEnable);
    // 5. Scaling and rotation in the pre-processor.
    if (t.rotateCode != 0 && t.vpssScaleEnable != 0) {
        // Set only when rotation and scaling are both asked for. RefreshAndSizes later picks the
        // line-buffer calculation by this flag, and FrameListCount doubles the pipeline lists for
        // it.
        p->vpssDsRotation = 1;
        p->dsInWidth = h->inputWidth;
        p->dsInHeight = h->inputHeight;
        // An odd rotate code exchanges width and height. For an output of 1080x1920 the scaler
        // then produces 1920x1080, while the work size stays 1080x1920.
        const bool swap = (t.rotateCode & 1) != 0;
        p->dsOutWidth = swap ? h->outputHeight : h->outputWidth;
        p->dsOutHeight = swap ? h->outputWidth : h->outputHeight;
        p->dsAlignWidth = p->dsOutWidth;
        p->dsAlignHeight = p->dsOutHeight;
        p->dsWorkWidth = h->outputWidth;
        p->dsWorkHeight = h->outputHeight;
    }
    // 6. Performance class and tool preset.
    const bool large =
        h->power_perf_mode == 2 ||
        (uint64_t{h->outputWidth} * h->outputHeight > kLargePicture && p->constantQuality == 0);
    // The rate-control type gives 0, 1 or 2, and the normal performance class adds 3. An rcType of
    // 2 therefore selects preset 2 for a large picture and 5 otherwise.
    uint32_t preset = h->rcType == 1 ? 1 : h->rcType == 2 ? 2 : 0;
    // A picture of exactly 1920x1088 is not large; one more row makes it so. Constant quality
    // lifts the size rule but not power_perf_mode 2. The area is computed in 64 bits so that big
    // dimensions cannot wrap below the threshold.
    if (large) {
        h->perfClassNormal = 0;
        p->hwCycleBudget = 320;
    } else {
        h->perfClassNormal = 1;
        p->hwCycleBudget = 675;
        preset += 3;
    }
    (void)QuarnVencLoadTuningPreset(&t, preset, h->codec, h);
    (void)encCalcActualPlaneInfo(h);
    // 7. A host plane layout that does not hold the picture is refused and the computed one used. Plane 1
    // holds a chroma row of the input's format: the full width interleaved, half of it for each of the
    // two chroma planes of the three-plane format, nothing for the one-plane formats.
    const uint32_t chromaWidth = h->inputFormat == QUARN_VENC_FORMAT_THREE_PLANE ? (h->inputWidth + 1) / 2
                                 : IsOnePlaneFormat(h->inputFormat)              ? 0
                                                                                 : h->inputWidth;
    // For a 1920x1080 input the second plane must hold 540 rows, each 1920 wide when interleaved
    // and 960 wide in the three-plane format. One-plane formats need 0 of both, so their second
    // plane passes whatever the host gave.
    const uint32_t chromaRows = IsOnePlaneFormat(h->inputFormat) ? 0 : h->inputHeight / 2;
    if (h->inputInfoActual != 0 && (h->plane0Stride < h->inputWidth || h->plane0Height < h->inputHeight ||
                                    h->plane1Stride < chromaWidth || h->plane1Height < chromaRows)) {
        l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropPlaneInfo);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): Unsupported P0 plane stride: %d and buffer height: %d, P1 plane stride: %d and buffer "
            "height: %d for the input resolution with width %d and height %d\n",
            __func__, __LINE__, static_cast<int>(h->plane0Stride), static_cast<int>(h->plane0Height),
            static_cast<int>(h->plane1Stride), static_cast<int>(h->plane1Height),
            static_cast<int>(h->inputWidth), static_cast<int>(h->inputHeight));
        // Cleared before the layout is computed again, and it stays cleared in the settings, so a
        // second load over them does not report the same layout twice.
        h->inputInfoActual = 0;
        (void)encCalcActualPlaneInfo(h);
    }
    // 8, 9.
    l.s->nEncoderIndex = h->coreSelect != 0 ? 1 : 0;
    // work_mode 1 asks for pipeline mode 2, which H.264 and VP8 get only with tiles disabled.
    // work_mode 2 asks for mode 1, which low latency blocks. Because lowLatency was forced to 0
    // for HEVC in step 4, it does not hold HEVC back here.
    if (h->work_mode == 1 && h->pipelineMode != 2) {
        if (IsHevc(h->codec) || h->tilesEnable == 0) {
            h->pipelineMode = 2;
        }
    } else if (h->work_mode == 2 && h->pipelineMode != 1 && h->lowLatency == 0) {
        h->pipelineMode = 1;
    }
    // A default for hosts that did not set the transform themselves. For profile 4, step 10
    // decides again from the intra shapes.
    if (IsH264(h->codec) && h->transform8x8Set == 0) {
        h->transform8x8 = h->profile == 4 || h->profile == 0x40 ? 1 : 0;
    }
    p->nalLengthPrefix = IsH264(h->codec) || IsHevc(h->codec) ? h->nalLengthPrefix : 0;
    // Length prefixes need the slice information too, even when the host did not ask for it as
    // extradata.
    t.sliceInfoNeeded = h->extradataSliceInfo != 0 || p->nalLengthPrefix != 0 ? 1 : 0;
    p->dynDownscaleFactor = 0;
    // In H.264, order count type 2 means that output order equals decoding order. B frames break
    // that, so they need type 0.
    h->hostPicOrderCntType = IsH264(h->codec) && h->bFrames != 0 ? 0 : 2;
    QuarnDiag_Printf(QUARN_DBG_LOW, "Slice mode %d size %d\n", h->multiSliceMode,
                     static_cast<int>(h->sliceSize));
}

// Step 12: the copies into the live block.
void CopyIntoLive(Load& l) {
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    const VencTuning& t = *l.t;
    // These two are pointers into the session's settings, not copies. Later writes to the tuning
    // block are therefore visible through the live block at once.
    p->hostSettings = h;
    p->tuning = l.t;
    // Plain copies from here on, so corrections to the host settings must be made before this
    // point. Several values are only starting points: steps 13 to 53 clamp or replace them.
    p->configHeader = h->configHeader;
    p->inputKprs = h->inputKprs;
    p->inputWidth = h->inputWidth;
    p->inputHeight = h->inputHeight;
    p->outputWidth = h->outputWidth;
    p->outputHeight = h->outputHeight;
    p->cropLeft = h->cropLeft;
    p->cropTop = h->cropTop;
    p->cropWidth = h->cropWidth;
    p->cropHeight = h->cropHeight;
    p->tileWidth = h->tileWidth;
    p->tileWidthCopy = h->tileWidth;
    p->tileHeight = h->tileHeight;
    p->lowLatency = h->lowLatency;
    p->tileColumns = h->tileColumns;
    p->tileRows = h->tileRows;
    std::memcpy(p->kprsConfig, h->kprsConfig, sizeof p->kprsConfig);
    p->auxCodingFlagA = h->auxCodingFlagA;
    p->auxCodingFlagB = h->auxCodingFlagB;
    p->sync_based_interrupt = h->sync_based_interrupt;
    p->lineSizeMode = h->lineSizeMode;
    p->pipelineAux = h->pipelineAux;
    p->pipelineMode = h->pipelineMode;
    p->inputFormat = h->inputFormat;
    p->inputFormatAux = h->inputFormatAux;
    p->bFrames = h->bFrames;
    p->initQpMask = h->initQpMask;
    p->gopLength = h->gopLength;
    // Only the low byte survives, and this happens before the clamp in step 13. A host value of
    // 300 becomes 44 and is then a valid QP, not one cut to the maximum.
    p->initQpI = Low8(h->initQpI);
    p->initQpP = Low8(h->initQpP);
    p->initQpB = Low8(h->initQpB);
    p->plemxSeiEnable = h->plemxSeiEnable;
    p->plemxSeiVersion = h->plemxSeiVersion;
    p->yuvStatExtradata = h->yuvStatExtradata;
    p->bSearchRangeX = t.bSearchRangeX;
    p->bSearchRangeY = t.bSearchRangeY;
    p->pSearchRangeX = t.pSearchRangeX;
    p->pSearchRangeY = t.pSearchRangeY;
    p->hevcParamSetMode = Low8(t.paramSetMode);
    p->ppSelect = Low8(t.geometrySelect);
    p->rcFrameMode = h->rcFrameMode;
    p->rcType = h->rcType;
    p->vbvBufferSize = h->vbvBufferSize;
    p->peakBitrate = h->peakBitrate;
    p->layerBitrateGiven = h->layerBitrateGiven;
    p->extradataLtrInfo = h->extradataLtrInfo;
    p->mbi_dumping_extra_mode = h->mbi_dumping_extra_mode;
    p->extradataFrameQp = h->extradataFrameQp;
    p->timingWindow = h->timingWindow;
    p->generateAud = h->generateAud;
    p->extradataMetadata = h->extradataMetadata;
    p->extradataIndexA = h->extradataIndexA;
    p->extradataIndexB = h->extradataIndexB;
    p->chroma_loc_info = h->chroma_loc_info;
    p->disableRcTimestamp = h->disableRcTimestamp;
    p->ltrMode = h->ltrMode;
    p->ltrCount = h->ltrCount;
    p->ltrAux = h->ltrAux;
    p->videoFormat = h->videoFormat;
    p->videoFullRange = h->videoFullRange;
    p->colourDescription = h->colourDescription;
    p->colourPrimaries = h->colourPrimaries;
    p->transferCharacteristics = h->transferCharacteristics;
    p->matrixCoefficients = h->matrixCoefficients;
    p->vuiTimeScale = h->vuiTimeScale;
    p->vuiFixedFrameRate = h->vuiFixedFrameRate & 1;
    // A first value from the tuning block. ROI extradata and, on the host path, intra refresh
    // replace it later.
    p->irModeCode = t.irModeCode;
    p->bitDepth10 = h->bitDepth10;
    p->inputBitDepth10 = h->inputBitDepth10;
    p->imageMode = h->imageMode;
    p->tilesEnable = h->tilesEnable;
    p->tilesEnableCopy = h->tilesEnableCopy;
    p->pipelineExtra = h->pipelineExtra;
    // Adaptive B placement has no meaning without B frames, so it is dropped instead of being
    // reported.
    p->adaptiveB = h->bFrames != 0 ? h->adaptiveB : 0;
    p->picOrderCntType = h->hostPicOrderCntType;
    p->hierPEnable = h->hierPEnable;
    p->hybridEnable = h->hybridEnable;
    p->transform8x8 = h->transform8x8;
    p->mode2D = h->mode2D;
    p->multiSliceMode = h->multiSliceMode;
    p->sliceSize = h->sliceSize;
    p->gopVariant = h->gopVariant;
    p->cabacEnable = h->cabacEnable;
    p->cabacModel = h->cabacModel;
    p->scalingMatrixPresent = h->scalingMatrixPresent;
    p->maxNumRefFrames = h->maxNumRefFrames;
    p->intraRefreshMode = h->intraRefreshMode;
    p->intraRefreshMbs = h->intraRefreshMbs;
    p->deblockAlpha = h->deblockAlpha;
    p->deblockBeta = h->deblockBeta;
    p->vp8Version = h->vp8Version;
    p->heicQuality = h->heicQuality;
    p->coreSelect = h->coreSelect;
    p->frameRateQ16 = h->frameRateQ16;
    p->frameRateInt = h->frameRateInt;
    p->targetBitrate = h->targetBitrate;
    p->rawHierPLayers = h->rawHierPLayers;
    p->rawLayerWiseRc = h->rawLayerWiseRc;
    QuarnVencUnpackRawFrameMode(p, h);
}

// Steps 13 to 18.
void LimitsAndCopies(Load& l) {
    // Needs the values that CopyIntoLive wrote, and must come before GopAndPairs, which reads the
    // clamped QPs and streamingOffLive.
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // 13. QP limits.
    p->minQpI = h->minQpI;
    p->minQpP = h->minQpP;
    p->minQpB = h->minQpB;
    p->maxQpI = h->maxQpI;
    p->maxQpP = h->maxQpP;
    p->maxQpB = h->maxQpB;
    if (p->heicGridEnable != 0) {
        // A grid image may not use QP 0, so each minimum is raised to 1 through a pointer to its
        // field.
        for (uint8_t* minimum : {&p->minQpI, &p->minQpP, &p->minQpB}) {
            if (*minimum == 0) {
                *minimum = 1;
            }
        }
    }
    // The highest QP is 127 for VP8 whatever the bit depth, 63 for ten-bit video and 51 for
    // eight-bit.
    const uint8_t top = IsVp8(p->codec) ? 127 : p->bitDepth10 != 0 ? 63 : 51;
    for (uint8_t* maximum : {&p->maxQpI, &p->maxQpP, &p->maxQpB}) {
        if (*maximum > top) {
            *maximum = top;
        }
    }
    // Forces a start QP into its own frame type's range. With limits 10 and 51, a 5 becomes 10, a
    // 60 becomes 51 and a 30 stays. The lower limit is tested first.
    auto clamp = [](uint16_t qp, uint8_t low, uint8_t high) {
        const int32_t v = Signed16(qp);
        return static_cast<uint16_t>(v < low ? low : v > high ? high : v);
    };
    // Must follow the capping of the maxima above, or a start QP could exceed what the codec
    // allows.
    p->initQpI = clamp(p->initQpI, p->minQpI, p->maxQpI);
    p->initQpP = clamp(p->initQpP, p->minQpP, p->maxQpP);
    p->initQpB = clamp(p->initQpB, p->minQpB, p->maxQpB);
    // 14.
    p->layerWiseRc = l.raw ? (h->rawLayerWiseRc == 1 ? 1 : 0) : h->layer_wise_rc_enable;
    std::memcpy(p->qpAdjustMode, t.qpAdjustMode, sizeof p->qpAdjustMode);
    p->vp8Reg2000Flag = t.loopFilterDisable == 0 ? 1 : 0;
    p->timingWindow = h->timingWindow;
    // 15.
    if (p->mbRcActive == 1) {
        h->extradataFrameQp = 0;
        p->extradataFrameQp = 0;
    }
    p->aspectRatioWidth = h->aspectRatioWidth;
    p->aspectRatioHeight = h->aspectRatioHeight;
    // 16. Forced non-zero coefficients (H.264, host path).
    if (!l.raw && IsH264(p->codec)) {
        // Below a P minimum of 25 forcing is allowed, from a QP of at least 16; 18 and 20 are
        // moved up by one. A minimum of 10 gives 16, 18 gives 19 and 24 stays 24. RefreshAndSizes
        // combines nzForceAllowed with its own conditions to get h264ForceNZCoeff.
        if (p->minQpP < 25) {
            p->nzForceAllowed = 1;
            uint8_t nz = p->minQpP > 16 ? p->minQpP : 16;
            if (nz == 18 || nz == 20) {
                ++nz;
            }
            p->nzMinQp = nz;
        } else {
            p->nzForceAllowed = 0;
        }
    }
    // 17. The input's plane layout.
    p->plane0Stride = h->plane0Stride;
    p->plane0Height = h->plane0Height;
    p->plane0Align = h->planeConstraints[0].bufferAlignment;
    p->plane1Stride = h->plane1Stride;
    p->plane1Height = h->plane1Height;
    p->plane1Align = h->planeConstraints[1].bufferAlignment;
    p->plane0MetaStride = h->plane0MetaStride;
    p->plane0MetaHeight = h->plane0MetaHeight;
    p->plane1MetaStride = h->plane1MetaStride;
    p->plane1MetaHeight = h->plane1MetaHeight;
    // The pre-processor's input starts out as the plain input picture with the same strides and
    // heights.
    p->vpssInWidth = h->inputWidth;
    p->vpssInHeight = h->inputHeight;
    p->vpssStride0 = h->plane0Stride;
    p->vpssHeight0 = h->plane0Height;
    p->vpssStride1 = h->plane1Stride;
    p->vpssHeight1 = h->plane1Height;
    // Drops list pointers and counts cached by an earlier load, for both slots, so that none is
    // reused with the new configuration.
    for (uint32_t i = 0; i < 2; ++i) {
        p->cachedFrameListI[i] = p->cachedFrameCountI[i] = 0;
        p->cachedFrameListP[i] = p->cachedFrameCountP[i] = 0;
    }
    p->cachedFrameListOther = p->cachedFrameCountOther = 0;
    p->staticPpList = p->staticPpCount = 0;
    // 18.
    p->streamingOffLive = static_cast<uint8_t>(t.streamingOff);
    // The factor of 1000 turns the host's interval into the microseconds the live field is named
    // for: 33 becomes 33000. Other codecs leave the field as it was.
    if (IsH264(p->codec) || IsHevc(p->codec)) {
        p->frameIntervalUs = h->hostFrameInterval * 1000;
    }
}

// Steps 19 to 24: GOP structure, pair processing, slicing delivery, search ranges, scaled planes.
void GopAndPairs(Load& l) {
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // The pending run-time settings are shared with other users of the session, which is why the
    // writes below take the mutex.
    VencRunConfig& pending = l.s->dynCfg.pending;
    // 19.
    if (l.raw && IsHevc(p->codec)) {
        // A GOP of length 1 is intra only and gets code 12, the same code the host path uses when
        // there are no P frames.
        p->gopCode = Low8(p->gopLength == 1 ? 12 : t.gopCodeBase + 8);
    } else if (IsVp8(p->codec)) {
        // VP8 has a single structure here. The pair flags cleared with it stay cleared on the raw
        // path, while step 20 decides them afresh on the host path.
        p->gopCode = 1;
        p->enable_pair_process = 0;
        p->pairProcessActive = 0;
    } else if (h->hier_b_max_num_layers == 0) {
        // Without a B hierarchy the choice goes in order: B frames (17 if adaptive, else 16),
        // intra only (12), the GOP variant (13), plain P (11). An earlier case hides the later
        // ones.
        if (p->bFrames != 0) {
            p->gopCode = p->adaptiveB != 0 ? 17 : 16;
        } else if (pending.runPeriodP == 0) {
            p->gopCode = 12;
        } else if (p->gopVariant != 0) {
            p->gopCode = 13;
        } else {
            p->gopCode = 11;
        }
    } else {
        // The number of hierarchy layers picks the structure: 1 gives 16, 2 gives 15, and 3 or
        // more gives 8.
        p->gopCode = h->hier_b_max_num_layers == 1 ? 16 : h->hier_b_max_num_layers == 2 ? 15 : 8;
    }
    if (p->gopCode == 16 || p->gopCode == 17) {
        // These two structures hold one B frame between references, so a larger host value is
        // reduced. On the raw path this must come before step 21, which divides by bFrames + 1.
        p->bFrames = 1;
    }
    // The H.265 parameter sets' reorder count: the pictures a B structure codes ahead of one it shows
    // first (one B: 1; hierarchies of 4 and 8: 2 and 3), within the decoded-picture buffering they declare.
    const uint32_t reorder = p->gopCode == 8                        ? 3
                             : p->gopCode == 15                     ? 2
                             : p->gopCode == 16 || p->gopCode == 17 ? 1
                                                                    : 0;
    // Capped so that the declared reorder count does not exceed the reference count. Code 8 wants
    // 3, but with two reference frames it becomes 2.
    p->maxNumReorder = static_cast<uint8_t>(reorder < p->maxNumRefFrames ? reorder : p->maxNumRefFrames);
    // 20. Both cores on one frame.
    if (!l.raw) {
        // Pairing needs frames that can be coded side by side: hierarchical or hybrid layers, or
        // an intra-only GOP. An rcFrameMode of 2 rules it out. The host's request counts only when
        // this holds, and it is otherwise dropped without an event.
        const bool allowed =
            ((h->hierPEnable != 0 && h->hierPMaxLayers != 0) || h->hybridEnable != 0 || p->gopCode == 12) &&
            p->rcFrameMode != 2;
        const uint8_t pair =
            allowed ? static_cast<uint8_t>(h->host_enable_dual_core_encoding != 0 ? 1 : 0) : 0;
        QuarnDiag_Printf(QUARN_DBG_LOW, "Pair processing %d\n", pair);
        p->enable_pair_process = pair;
        p->pairProcessActive = pair;
    }
    // 21.
    p->sliceDelivery = p->streamingOffLive == 0 ? 1 : 0;
    p->qpIByte = Low8(p->initQpI);
    if (l.raw && p->bFrames != 0xFFFFFFFFu) {
        const uint32_t q = (p->gopLength - 1) / (p->bFrames + 1);
        const uint32_t b = q * p->bFrames;
        // Both periods change under one lock, so a reader that takes the mutex does not see a new
        // B count with an old P count.
        QuarnMutex_Lock(l.s->dynCfg.hDynCfgMutex);
        pending.runPeriodB = b;
        pending.runPeriodP = p->gopLength - 1 - b;
        QuarnMutex_Unlock(l.s->dynCfg.hDynCfgMutex);
    }
    // 22, 23.
    if (p->pSearchRangeX == 0) {
        // A P range of 0 means not given and takes the B range. The tuning block is updated along
        // with the live one to keep the two equal.
        p->pSearchRangeX = t.pSearchRangeX = p->bSearchRangeX;
    }
    if (p->pSearchRangeY == 0) {
        p->pSearchRangeY = t.pSearchRangeY = p->bSearchRangeY;
    }
    p->codingConstA = 0;
    p->log2MinPcmCbSize = 5;
    p->loopFilterByte = Low8(t.loopFilterDisable);
    p->maxSubLayers = 1;
    // The coding block is 32 for HEVC and VP9 and 16 for H.264 and VP8. The alignments and block
    // counts that follow depend on it, so it has to be set first.
    p->ctbSize = IsHevc(p->codec) || p->codec == QUARN_VENC_CODEC_VP9 ? 32 : 16;
    // 24. The scaled picture.
    if (p->vpssDsRotation != 0) {
        (void)encCalcActualPlaneInfo_vpss_ds_rotation(h, &h->dsPlaneInfo, p->dsOutWidth, p->dsOutHeight);
        const VencPlaneInfo& ds = h->dsPlaneInfo;
        // Filled by position, so the order must match the fields of the live plane record. The
        // alignments come from the host's constraints, the rest from the layout just computed.
        p->dsPlaneLive = {0,
                          ds.lumaStride,
                          ds.lumaScanlines,
                          h->planeConstraints[0].bufferAlignment,
                          ds.chromaStride,
                          ds.chromaScanlines,
                          h->planeConstraints[1].bufferAlignment,
                          ds.lumaMetaStride,
                          ds.lumaMetaScanlines,
                          ds.chromaMetaStride,
                          ds.chromaMetaScanlines};
        // Rounded up to whole coding blocks: a height of 1080 becomes 1088 for blocks of 16 and of
        // 32.
        p->dsAlignedW0 = QuarnVencAlign(p->dsOutWidth, p->ctbSize);
        p->dsAlignedH0 = QuarnVencAlign(p->dsOutHeight, p->ctbSize);
        p->dsAlignedW1 = QuarnVencAlign(p->dsAlignWidth, p->ctbSize);
        p->dsAlignedH1 = QuarnVencAlign(p->dsAlignHeight, p->ctbSize);
        // Zero means not set yet. A nonzero stride or tile width from before is kept.
        if (p->dsWorkStride == 0) {
            p->dsWorkStride = p->dsAlignedW0;
        }
        if (p->dsTileWidth == 0) {
            p->dsTileWidth = p->tileWidth;
        }
    }
}

// Steps 25 to 30: transform geometry, macroblock-level rate control, perceptual quality, QP adjustment.
void RateAndQuality(Load& l) {
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // 25.
    if (t.geometrySelect == 0) {
        // Starting values for step 29, which reads both to work out the coding-block levels.
        p->log2CtbToMinTb = 3;
        p->log2MinTbSize = 2;
    } else {
        p->log2CtbToMinTb = 2;
        p->log2MinTbSize = 3;
    }
    p->roiQpExtradata = h->roiQpExtradata;
    // 26.
    if (p->rcFrameMode != 0) {
        // Taken over only with frame rate control on; otherwise mbRcActive keeps its value. The
        // tests further down use the live flag.
        p->mbRcActive = t.mbRcEnable;
        if (p->mbRcActive != 0 && h->layer_wise_rc_enable == 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "HostDriver: CBR/CBR+ doesn't support cumulative mode!\n");
            h->layer_wise_rc_enable = 1;
        }
    }
    // On the raw path rcType does not switch this on; constant quality does so on both paths.
    if ((p->rcType >= 2 && !l.raw) || p->constantQuality != 0) {
        p->pq_enable = 1;
        p->pqFlagA = 0;
        p->pqFlagB = 1;
        p->pqSmallFrame = p->outputWidth < 1280 ? 1 : 0;
        p->pqLevel = 14;
        p->pqStrength = 0x10A00;
    }
    if (p->constantQuality != 0) {
        // The QP and the flag announcing it are written under one lock, so whoever applies pending
        // changes finds the two together.
        QuarnMutex_Lock(l.s->dynCfg.hDynCfgMutex);
        l.s->dynCfg.pending.runFrameQp = QuarnVencHeicQualityToQp(h);
        QuarnVencDynPending(l.s) |= QUARN_VENC_DYN_FRAME_QP;
        QuarnMutex_Unlock(l.s->dynCfg.hDynCfgMutex);
    }
    // 27. Partitions of a grid image.
    p->partitionCount = 1;
    // The zero tests protect the divisions; without a plane size the picture stays one partition.
    // An output of 1024x1024 over planes of 512x512 gives 2 * 2 = 4.
    if (p->heicGridEnable != 0 && p->plane0Stride != 0 && p->plane0Height != 0) {
        p->partitionCount = QuarnVencCeilDiv(p->outputWidth, p->plane0Stride) *
                            QuarnVencCeilDiv(p->outputHeight, p->plane0Height);
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "DEBUG_HEIC: #partition %d nActualStride %d nActualPlaneBufferHeight %d\n",
                         static_cast<int>(p->partitionCount), static_cast<int>(p->plane0Stride),
                         static_cast<int>(p->plane0Height));
    }
    // 28. QP-adjustment presets.
    const bool rateControl = p->rcFrameMode != 0;
    // Writes the live copy of the modes, which was taken from the tuning block back in step 14.
    // The block after this one sets the tuning block itself.
    if (t.qpTableEnable == 0 && p->mbRcActive != 0 && rateControl) {
        t.qpAdjustSet = 1;
        const uint8_t modes[4] = {3, 1, 1, 3};
        std::memcpy(p->qpAdjustMode, modes, sizeof modes);
        p->pqExtra = 0;
        t.reservedBeforeDxQp[1] = 0;
        t.reservedBeforeDxQp[2] = 0;
        t.qpMaxDelta = 10;
        t.qpMinDelta = 10;
    }
    // The tuning bytes end up in one of three patterns. VP8 with macroblock-level rate control
    // gets 3, 3, 3, 3 with deltas 6 and 3, which is the pattern QpAdjustFits demands for a step of
    // 3. Without perceptual quality, or with macroblock-level control, it is 3, 1, 1, 3. Otherwise
    // all four are 10. The deltas are 10 outside the VP8 case.
    if (rateControl || p->constantQuality != 0) {
        t.qpAdjustSet = 1;
        t.qpAdjustMode[0] = 3;
        t.qpAdjustMode[3] = 3;
        t.qpMaxDelta = 10;
        t.qpMinDelta = 10;
        if (IsVp8(p->codec) && p->mbRcActive != 0) {
            t.qpAdjustMode[1] = 3;
            t.qpAdjustMode[2] = 3;
            t.qpMaxDelta = 6;
            t.qpMinDelta = 3;
        } else if (p->pq_enable == 0 || p->mbRcActive != 0) {
            t.qpAdjustMode[1] = 1;
            t.qpAdjustMode[2] = 1;
        } else {
            // Also replaces the two 3s written above, since the loop covers all four bytes.
            for (uint8_t& mode : t.qpAdjustMode) {
                mode = 10;
            }
        }
        for (uint32_t& word : t.reservedBeforeDxQp) {
            word = 0;
        }
    }
    // 29. Coding-block levels.
    uint32_t n = 0;
    // Raises n until the smallest transform block, shifted up, reaches the coding block shifted
    // down; n < 8 bounds the shift. For a coding block of 32 with geometrySelect 0 this compares 4
    // with 32 >> 3 = 4, so n stays 0. The other geometry compares 8 with 32 >> 2 = 8, again 0.
    // cbLevels is then 1.
    while ((1u << (p->log2MinTbSize + n)) < (static_cast<uint32_t>(p->ctbSize) >> p->log2CtbToMinTb) &&
           n < 8) {
        ++n;
    }
    p->log2CtbToMinTb = static_cast<uint8_t>(p->log2CtbToMinTb + n);
    p->cbLevels = static_cast<uint8_t>(n + 1);
    // With the values above this is the case of a nonzero geometrySelect.
    if (p->log2CtbToMinTb == 2 && p->cbLevels == 1) {
        t.reservedAfter1854[0] = 0;
        t.reservedAfter1854[1] = 0;
        t.reg185cFields[0] = 0;
    }
    // 30. ROI table reset.
    const bool roiOff = t.roiEnable == 0 && t.roiMap == 0;
    // All three levels at zero have no effect on the QP in this mode, so the table is cleared as
    // if ROI were off, unless a secondary ROI is in use.
    const bool levelsOff = t.roiLevel[0] == 0 && t.roiLevel[1] == 0 && t.roiLevel[2] == 0 && t.roiMode != 0 &&
                           t.roiSecondary == 0;
    if (roiOff || levelsOff) {
        t.roiTableFlag = 0;
        std::memset(t.roiWeights, 0, sizeof t.roiWeights);
    }
}

// Steps 31 to 37: geometry, slices, extradata switches, layers, LTR, priority.
void GeometryAndSlices(Load& l) {
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // 31.
    p->sampleBits = p->bitDepth10 != 0 ? 10 : 8;
    p->log2MaxPocLsbMinus4 = 4;
    p->log2MaxTbSize = 5;
    p->trDepthInterPlus1 = 1;
    // Intra blocks get one more transform split only when refModeWord is 2.
    p->trDepthIntraPlus1 = t.refModeWord == 2 ? 2 : 1;
    p->log2ParMrgLevelMinus2 = 3;
    p->ampEnabled = 0;
    p->cabacInitPresent = 1;
    p->qpMapMode = 0;
    // The encoded size is the output rounded up to coding blocks. For 1920x1080 the height becomes
    // 1088, which is 60 by 34 blocks for HEVC (2040) and 120 by 68 for H.264 (8160).
    p->encWidth = QuarnVencAlign(p->outputWidth, p->ctbSize);
    p->encHeight = QuarnVencAlign(p->outputHeight, p->ctbSize);
    p->blocksWide = QuarnVencCeilDiv(p->encWidth, p->ctbSize);
    p->blocksHigh = QuarnVencCeilDiv(p->encHeight, p->ctbSize);
    p->blockCount = p->blocksWide * p->blocksHigh;
    // Macroblock counts use units of 16 for each codec, so HEVC at 1920x1080 still has 8160 here
    // although it has 2040 coding blocks.
    p->mbWide = (p->outputWidth + 15) / 16;
    p->mbHigh = (p->outputHeight + 15) / 16;
    p->mbCount = p->mbWide * p->mbHigh;
    // 32. Slices. A size of 0 divides nothing: the property refuses it, the raw-block check refuses it.
    p->sliceModeLive = p->multiSliceMode;
    p->sliceParam = p->sliceSize;
    p->sliceCount = 1;
    const uint32_t size = p->sliceSize;
    switch (p->multiSliceMode) {
    case 0:
        p->sliceParam = 0;
        break;
    case 1:
        if (size == 0) {
            break;
        }
        // HEVC slices do not cross tiles here, so they are counted per tile column, with a
        // narrower last column counted apart. A 1920-wide picture with tiles of 960x1088 and a
        // size of 100 has 30 * 34 = 1020 blocks in a tile, so 11 slices each and 22 in all.
        if (IsHevc(p->codec) && p->tileWidth != 0) {
            const uint32_t full = p->outputWidth / p->tileWidth;
            const uint32_t rest = p->outputWidth % p->tileWidth;
            const uint32_t rows = QuarnVencCeilDiv(p->tileHeight, 32);
            uint32_t count = full * QuarnVencCeilDiv(QuarnVencCeilDiv(p->tileWidth, 32) * rows, size);
            if (rest != 0) {
                count += QuarnVencCeilDiv(QuarnVencCeilDiv(rest, 32) * rows, size);
            }
            // At least one slice per tile column, however large the slice size is.
            p->sliceCount = count < p->tileColumns ? p->tileColumns : count;
        } else {
            // Without tiles it is the block count divided by the size, rounded up: 8160 blocks at
            // 1000 each give 9.
            p->sliceCount = QuarnVencCeilDiv(p->blockCount, size);
        }
        break;
    case 2:
        // Slices limited by bytes cannot be handed out one by one, so delivery is switched off.
        // Only live fields change; the tuning block keeps the host's choice.
        if (p->sliceDelivery != 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): QUARN_SW_MULTI_SLICE_BYTE cannot run in slice delivery mode\n",
                             __func__, __LINE__);
            p->sliceDelivery = 0;
            p->sliceCount = 1;
            p->streamingOffLive = 1;
        }
        break;
    case 3: {
        // The size counts groups of macroblock rows: 1 row up to 396 macroblocks, 2 up to 1584,
        // then 4. With 68 rows and a size of 2 in a large picture this gives 68 / 8 rounded up, 9,
        // plus 1, so 10.
        const uint32_t k = p->mbCount < 397 ? 1 : p->mbCount < 1585 ? 2 : 4;
        if (size != 0) {
            p->sliceCount = QuarnVencCeilDiv(p->mbHigh, size * k) + 1;
        }
        break;
    }
    default:
        break;
    }
    if (p->mode2D != 0) {
        if (p->multiSliceMode == 1 && p->blocksWide != 0) {
            // The parameter changes its unit from blocks to rows. A size of 150 over 60 blocks
            // gives 2 rows, and 34 rows then make 17 slices. A size below one row gives 0, which
            // must not divide, so the earlier count stays.
            p->sliceParam = size / p->blocksWide;
            if (p->sliceParam != 0) {
                p->sliceCount = QuarnVencCeilDiv(p->blocksHigh, p->sliceParam);
            }
        } else if (p->multiSliceMode == 2) {
            // The number of byte-limited slices is not known in advance, so the worst case of one
            // slice per block is assumed.
            p->sliceCount = p->blockCount;
        }
    }
    // Tested after the switch because byte-limited slices may just have turned delivery off.
    if (p->sliceDelivery != 0) {
        h->sendOutputForSkipped = 0;
    }
    // 33.
    p->bufAlign = 256;
    // The mask and its inverse belong to the alignment of 256 and must change with it: (300 + 255)
    // & 0xFFFFFF00 is 512.
    p->bufAlignMask = 255;
    p->bufAlignInvMask = 0xFFFFFF00u;
    p->extradataDebugInfo = h->extradataDebugInfo;
    p->extradataSliceInfo = h->extradataSliceInfo;
    p->extradataAny = p->extradataDebugInfo != 0 || p->extradataSliceInfo != 0 || p->extradataLtrInfo != 0 ||
                              p->extradataFrameQp != 0
                          ? 1
                          : 0;
    // 34. Layers.
    const uint32_t layers = 1u + (l.raw ? h->rawHierPLayers : h->hierPMaxLayers);
    // The count includes the base layer. Only the low byte is kept, so 255 enhancement layers
    // would give 0, which the lower bound on maxSubLayers below covers.
    p->temporalLayers = Low8(layers);
    p->hybridEnable = h->hybridEnable;
    p->hybridLayerCount = Low8(h->hybrid_layers + 1u);
    p->maxSubLayers = p->temporalLayers < 1 ? 1 : p->temporalLayers;
    if (QuarnVencIsLayeredH264(p)) {
        p->layerStructure = 1;
    } else if (IsHevc(p->codec) && (p->gopCode == 8 || p->gopCode == 15 || p->gopCode == 16)) {
        p->layerStructure = 2;
        // Replaces the value from the P layers: B hierarchies with codes 8, 15 and 16 use 4, 3 and
        // 2 sub-layers.
        p->maxSubLayers = p->gopCode == 8 ? 4 : p->gopCode == 15 ? 3 : 2;
    } else {
        p->layerStructure = 0;
    }
    // 35, 36.
    if (p->ltrMode != 0) {
        // Long-term references switch temporal motion prediction off on the host path for each
        // codec, but on the raw path for HEVC only.
        if (!l.raw || IsHevc(p->codec)) {
            t.temporalMvpEnable = 0;
        }
        p->gopVariant = 0;
    }
    // Priority 30 gives group 0, 10 gives group 2 and other values give 1. Sessions that are not
    // real-time are moved up by 3, into groups 3 to 5.
    uint32_t group = h->priority == 10 ? 2 : h->priority == 30 ? 0 : 1;
    if (h->realtime == 0) {
        group += 3;
    }
    l.s->nPriorityGroup = group;
    // 37.
    if (p->roiQpExtradata != 0) {
        // Set in both blocks because later steps read either one. Intra refresh on the host path
        // can still turn it into 6, and mode2D 1 turns a live 3 into 0.
        p->irModeCode = 3;
        t.irModeCode = 3;
    }
    p->qpMapMode =
        p->mbRcActive != 0 || p->irModeCode == 3 || p->irModeCode >= 6 || p->pq_enable != 0 ? 1 : 0;
    p->halResetPending = 1;
    // Doubled in 32-bit two's complement: an offset the host gave far out of range wraps, as on the core.
    p->sliceAlphaOffset = static_cast<int32_t>(static_cast<uint32_t>(p->deblockAlpha) * 2u);
    p->sliceBetaOffset = static_cast<int32_t>(static_cast<uint32_t>(p->deblockBeta) * 2u);
}

// Step 39: the codec's own settings; a required combination that does not hold is refused.
void CodecSettings(Load& l) {
    // Runs after step 38 so that the profile tests follow the profile mapping. A Refuse here ends
    // in a failed load, whereas an Event reports a conflict that is corrected on the spot.
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    if (IsH264(p->codec)) {
        p->h264PocStep = 1000;
        // CABAC is not part of the H.264 Baseline profile, whose number is 66.
        if (p->cabacEnable != 0 && p->profile == 66) {
            l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, 0x2005002);
        }
        if (!l.raw && p->mbi_dumping_extra_mode != 0x11) {
            p->deblockMode = h->deblockModeCfg;
        } else {
            h->deblockModeCfg = t.loopFilterDisable != 0 ? 1 : t.deblockAcrossSlices == 0 ? 2 : 3;
            if (h->deblockModeCfg == 3) {
                p->deblockMode = 0;
            }
        }
        p->chromaFormatIdc = 1;
        // Scaling matrices came to H.264 with the High profile, number 100; other profiles are
        // refused here.
        if (p->scalingMatrixPresent == 1 && p->profile != 100) {
            l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig);
        }
        if (p->hybridEnable == 1) {
            // Hybrid layering wins over hierarchical P: the latter is switched off, and
            // layerStructure, set in step 34, is cleared with it.
            if (p->hierPEnable != 0) {
                l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropHierPLayers);
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): HostDriver: HFI_PROPERTY_PARAM_VENC_HIER_P_HYBRID_MODE and "
                                 "HFI_PROPERTY_PARAM_VENC_HIER_P_MAX_NUM_ENH_LAYER cannot exit together!\n",
                                 __func__, __LINE__);
                p->hierPEnable = 0;
                p->layerStructure = 0;
            }
            if (p->ltrMode != 0) {
                l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropLtrMode);
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): HostDriver: HFI_PROPERTY_PARAM_VENC_HIER_P_HYBRID_MODE and "
                                 "HFI_PROPERTY_PARAM_VENC_LTRMODE cannot exit together!\n",
                                 __func__, __LINE__);
            }
            if (p->rcFrameMode == 2) {
                l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropRateControl);
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 "%s(%d): HostDriver: HFI_PROPERTY_PARAM_VENC_HIER_P_HYBRID_MODE and "
                                 "HFI_PROPERTY_PARAM_VENC_RATE_CONTROL cannot exit together!\n",
                                 __func__, __LINE__);
                h->rcFrameMode = 1;
            }
            p->ltrMode = 1;
            // Half of the hybrid layers, rounded up, less one. With hybrid_layers 4 the live count
            // is 5, and (6 >> 1) - 1 gives 2 long-term frames.
            h->ltrCount = ((p->hybridLayerCount + 1u) >> 1) - 1;
            p->ltrCount = h->ltrCount;
            p->picOrderCntType = 2;
        }
        p->svcNal = h->svcNal;
        // Reads the flag after the hybrid correction above, so a hybrid session takes this branch.
        if (p->hierPEnable == 0) {
            p->log2MaxFrameNumMinus4 = 0;
            p->numRefIdxL0Default = p->gopVariant != 0 ? 2 : 1;
            p->numRefIdxL1Default = 1;
        } else {
            if (p->temporalLayers > QUARN_VENC_MAX_H264_LAYERS) {
                l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropHierPLayers);
            }
            p->numRefIdxL0Default = 1;
            p->numRefIdxL1Default = 1;
            // Frame numbers need at least 4 bits, so up to five temporal layers give 0. Seven
            // layers give 6 - 4 = 2.
            const uint32_t layers = p->temporalLayers > 1 ? p->temporalLayers - 1u : 0u;
            p->log2MaxFrameNumMinus4 = static_cast<uint8_t>((layers > 4 ? layers : 4) - 4);
            // H.264 allows 0 to 12 for this field, so 13 and above cannot be written to the
            // stream. The GOP variant and the B pyramid do not combine with P layers either.
            if (p->gopVariant != 0 || p->bPyramid != 0 || p->log2MaxFrameNumMinus4 >= 13) {
                l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, l.raw ? kPropRawConfig : kPropHierPLayers);
            }
        }
    } else if (IsVpx(p->codec)) {
        p->bPyramid = 0;
        p->h264PocStep = 1000;
        p->layerStructure = p->hierPEnable == 1 ? 1 : 0;
        if (p->scalingMatrixPresent != 0) {
            l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig);
        }
        p->vpxErrorResilience = h->vpxErrorResilience;
        // Error resilience limits what frames may depend on, so golden refresh is turned off with
        // it.
        if (p->vpxErrorResilience != 0) {
            t.vp8GoldenRefresh = 0;
        }
    }
}

// Steps 40 to 53.
void RefreshAndSizes(Load& l) {
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    VencTuning& t = *l.t;
    // 40. Intra refresh.
    p->irMode = p->intraRefreshMode + 1u;
    // No more blocks can be refreshed in a frame than the frame has.
    p->irUnitsPerFrame = p->intraRefreshMbs < p->blockCount ? p->intraRefreshMbs : p->blockCount;
    if (!l.raw) {
        // irMode is the refresh mode plus one, so 1 stands for no intra refresh.
        if (p->irMode == 1) {
            t.constrainedIntraPred = 0;
        } else {
            // Overrides the 3 that ROI extradata may have set in step 37. Constrained intra
            // prediction keeps refreshed blocks from predicting out of inter-coded neighbours,
            // which would carry old errors into them; the mode2D case gives that up again.
            p->irModeCode = 6;
            t.irModeCode = 6;
            t.constrainedIntraPred = 1;
            if (p->mode2D == 1) {
                t.constrainedIntraPred = 0;
                // Mode 0 is left for H.264 without CABAC; each other combination uses 2.
                p->pipelineMode = p->cabacEnable != 0 || !IsH264(p->codec) ? 2 : 0;
            }
        }
    } else {
        p->irModeCode = t.irModeCode;
    }
    // Must come before irMapSize is computed, because a code of 0 means that no map is allocated.
    if (p->mode2D == 1 && p->irModeCode == 3) {
        p->irModeCode = 0;
    }
    // 41, 42.
    p->mbCycleEstimate = p->mbCount * 812 + (p->mbCount < 3601 ? 1000000 : 0);
    p->mbCycleEstimateCopy = p->mbCycleEstimate;
    // Needs each of these conditions at once: a layered structure, a B pyramid or pairing fixes
    // the GOP, which then cannot adapt.
    p->rcAdaptiveGop = (IsH264(p->codec) || IsHevc(p->codec)) && p->rcType == 2 && p->rcFrameMode == 1 &&
                               p->bPyramid == 0 && p->layerStructure == 0 && p->pairProcessActive == 0
                           ? 1
                           : 0;
    // 43. Buffer sizes; the input must have a layout.
    const bool layout = encCalcActualPlaneInfo(h);
    // The load goes on after this refusal, so the steps below must cope with sizes that could not
    // be computed.
    if (!QuarnVencCalcWorkingSizes(p)) {
        l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig);
    }
    // A missing layout is only recorded here. QuarnVencCheckLoadable turns the 0 into the refusal.
    p->inputLayoutValid = layout && p->inputYuvSize != 0 ? 1 : 0;
    // 44. Input extradata.
    p->extradataNeeded = p->extradataMetadata != 0 || p->extradataIndexA != 0 || p->extradataIndexB != 0 ||
                                 p->yuvStatExtradata != 0 || p->roiQpExtradata != 0 || p->extradataAux != 0
                             ? 1
                             : 0;
    if (p->extradataNeeded == 0) {
        p->inputExtradataSize = 0;
        p->inputExtradataAlign = 0;
    } else {
        p->inputExtradataAlign = 4;
        // Sums one record for each active kind. Metadata with ROI QP for 8160 blocks gives 56 + 44
        // + 2040 = 2140 bytes, since the ROI part packs four blocks into a byte and is rounded up
        // to 4.
        uint32_t size = p->extradataMetadata != 0 ? 56 : 24;
        size += p->extradataIndexA != 0 ? 52 : 0;
        size += p->extradataIndexB != 0 ? 44 : 0;
        size += p->yuvStatExtradata != 0 ? 120 : 0;
        size += p->roiQpExtradata != 0 ? 44 + QuarnVencAlign((p->blockCount + 3) / 4, 4) : 0;
        size += p->extradataAux != 0 ? 96 : 0;
        p->inputExtradataSize = size;
    }
    // 45. VUI.
    const bool vp8 = IsVp8(p->codec);
    p->vuiFlags = 0;
    // Both parts of the ratio must be nonzero, as a ratio with a 0 is undefined. This is the one
    // flag that VP8 can get as well.
    if (p->aspectRatioWidth != 0 && p->aspectRatioHeight != 0) {
        p->vuiFlags |= 1u << 0;
    }
    if (h->signalInfoEnable == 1 && !vp8) {
        p->vuiFlags |= 1u << 1;
    }
    // A value of 255 means that the host gave no chroma location.
    if (p->chroma_loc_info != 255 && !vp8) {
        p->vuiFlags |= 1u << 4;
    }
    if (h->vuiRestrictDefault == 1 && !vp8) {
        p->vuiFlags |= 1u << 3;
    }
    if (h->vuiTimingEnable != 0 && !vp8) {
        p->vuiFlags |= 1u << 2;
    }
    if (IsH264(p->codec)) {
        // Hybrid layering needs longer frame numbers, so this replaces the 0 from CodecSettings.
        // It also sets bit 3 when the host's restriction default did not.
        if (p->hybridEnable != 0) {
            p->log2MaxFrameNumMinus4 = 6;
            p->svcNal = 1;
            p->vuiFlags |= 1u << 3;
        }
        if (p->temporalLayers > 1) {
            p->svcNal = 1;
        }
    }
    // 46, 47, 48.
    p->irMapSize = p->irModeCode != 0
                       ? (((p->blockCount + 7) / 8) * 16 < 256 ? 256 : ((p->blockCount + 7) / 8) * 16)
                       : 0;
    // Bytes are counted as 3 per pixel for ten-bit video and 2 for eight-bit, so an encoded width
    // of 1920 gives 5760 or 3840.
    const uint32_t k = p->bitDepth10 != 0 ? 3 : 2;
    p->refLineB = p->tileWidth * k;
    p->refLineC = p->encWidth * k;
    // The low-latency reference works on the full picture width, the normal one on a tile's width.
    // The search windows below are chosen by the same flag and must match.
    if (t.lowLatencyRef != 0) {
        p->refLineA = p->refLineC;
        p->refLineBase = p->encWidth;
    } else {
        p->refLineA = p->tileWidth * k;
        p->refLineBase = p->tileWidth;
    }
    for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
        p->searchWindow[i] = t.lowLatencyRef != 0 ? p->searchWindowWide[i] : p->searchWindowTile[i];
    }
    if (p->vpssDsRotation == 0) {
        QuarnVencCalcPreprocLineBuffers(p);
    } else {
        QuarnVencCalcPreprocLineBuffersDs(
            p, static_cast<int16_t>(p->dsInWidth), static_cast<int16_t>(p->dsInHeight),
            static_cast<int16_t>(p->dsAlignWidth), static_cast<int16_t>(p->dsAlignHeight), 1, 1);
    }
    // 49, 50, 51, 52, 53.
    p->h264ForceNZCoeff = 0;
    // Forcing applies only if step 16 allowed it; these conditions alone do not switch it on.
    if (IsH264(p->codec) && (p->pq_enable != 0 || t.mbRcEnable != 0 || t.irModeCode == 3) &&
        p->tilesEnable != 0) {
        p->h264ForceNZCoeff = p->nzForceAllowed;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "pq_enable: %d h264ForceNZCoeff: %d\n", p->pq_enable,
                     p->h264ForceNZCoeff);
    p->iframeSizeLimit = h->iframeSize == 2 ? 10 : h->iframeSize == 3 ? 15 : h->iframeSize == 4 ? 255 : 3;
    p->toolOutA = t.intraBias[4];
    p->toolOutB = t.intraBias[5];
    p->toolOutC = t.intraBias[6];
    // Maps are needed for intra refresh or ROI QP, one per pipeline stage and doubled for pairing:
    // pipelineExtra 1 with pairing gives 4. QuarnVencCheckLoadable compares the count with the
    // fixed table.
    if (p->irMode != 1 || p->roiQpExtradata != 0) {
        p->irMapCount = (p->pipelineExtra + 1u) << p->enable_pair_process;
    }
    if (vp8) {
        p->vp8Partitions = 4;
        p->vp8BufUnit = 4096;
        p->vp8PartitionCount = 4;
    }
    if ((IsH264(p->codec) || vp8) && p->tilesEnable != 0) {
        // Ten-bit video doubles the per-row part: a height of 1088 gives 2432 in eight-bit and
        // 4608 in ten-bit.
        p->tileLineSize = p->encHeight * (p->bitDepth10 + 1u) * 2 + 256;
    }
    p->resetCount = 0;
    if (p->enable_pair_process == 0) {
        p->pairSlot = 0;
    }
    // What the pre-processing unit start reads.
    p->unitStart = {0, p->hwCycleBudget, p->encWidth, p->encHeight};
}

} // namespace

// The steps share the Load record and run in a fixed order, since each reads what earlier ones
// derived. A raw block that is refused on entry ends the load at once; later refusals are
// collected while the remaining steps still run.
VencRefusal QuarnVencSessionLoadConfig(QuarnVencSession* s) {
    Load l = {s, &s->settings, &s->param, &s->settings.tuning, false, {}};
    VencHostSettings* h = l.h;
    VencSharedParam* p = l.p;
    if (p->rawConfigAddr != 0) {
        if (!TakeRawConfig(l)) {
            // Returns before CopyIntoLive, so the live values it would write are not filled from a
            // refused block.
            return l.refusal;
        }
        l.raw = true;
    } else {
        p->rawConfigUsed = 0;
        // Image sessions skip the host fields, so their slicing, layer and search settings stay as
        // they are in the settings.
        if (p->imageMode == 0) {
            ApplyHostFields(l);
        }
        Prepare(l);
    }
    // 10. The H.264 8x8 transform (both paths).
    if (IsH264(h->codec) && h->profile == 4) {
        h->transform8x8 = l.t->intraShape8x8 > 0 ? 1 : 0;
        // Byte-limited slices without CABAC cannot use the 8x8 transform, so the intra shape is
        // cleared as well. On the next load the line above then gives 0 by itself.
        if (h->multiSliceMode == 2 && h->cabacEnable == 0) {
            h->transform8x8 = 0;
            l.t->intraShape8x8 = 0;
        }
    }
    // 11.
    if (l.raw && p->enable_pair_process != 0) {
        // Must stand before CopyIntoLive, which takes hierPEnable over. The live layer count on
        // the raw path comes from rawHierPLayers instead.
        h->hierPMaxLayers = 1;
        h->hierPEnable = 1;
    }
    CopyIntoLive(l);
    LimitsAndCopies(l);
    GopAndPairs(l);
    RateAndQuality(l);
    GeometryAndSlices(l);
    // 38. Level and the profile/level programming.
    if (h->level == 0 && !IsVp8(p->codec) && p->imageMode == 0) {
        QuarnVencChooseLevel(h, p);
        const uint32_t chosen = h->level;
        // Put back to 0, the sign for automatic, so that a second load chooses a level again for
        // its own size and rate.
        h->level = 0;
        if (!QuarnVencMapProfileLevel(p, h->profile, chosen, h->tier)) {
            l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, 0x1005);
        }
    } else if (!QuarnVencMapProfileLevel(p, h->profile, h->level, h->tier)) {
        l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, 0x1005);
    }
    // Follows the level step, and must come before RefreshAndSizes, which overrides the
    // frame-number length and svcNal for layered H.264.
    CodecSettings(l);
    RefreshAndSizes(l);
    // Dumping modes this codec has no form of.
    if ((p->mbi_dumping_extra_mode == 0x11 && IsHevc(p->codec)) ||
        (p->mbi_dumping_extra_mode == 0x12 && IsH264(p->codec))) {
        l.Event(QUARN_VENC_ERR_UNSUPPORTED, kPropMbiDumping);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         IsHevc(p->codec)
                             ? "%s(%d): HostDriver: HFI_VENC_MBIMODE_1 doesn't support for HEVC!\n"
                             : "%s(%d): HostDriver: HFI_VENC_MBIMODE_2 doesn't support for H.264!\n",
                         __func__, __LINE__);
        l.Refuse(QUARN_VENC_ERR_UNSUPPORTED, kPropMbiDumping);
    }
    if (l.raw) {
        // Checked last because the steps above rewrite parts of the tuning block, such as the
        // QP-adjustment bytes, and derive blocksWide and irMapSize, which the rules use. An
        // earlier refusal keeps its reason.
        const VencRefusal derived = QuarnVencCheckRawDerived(p);
        if (derived.refused()) {
            l.Refuse(derived.code, derived.detail);
        }
    }
    return l.refusal;
}
