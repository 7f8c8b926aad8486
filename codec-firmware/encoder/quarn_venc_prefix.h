// The common prefix of the encoder's configuration records: the first 348 bytes of the live parameter block
// (VencSharedParam), of the host settings (VencHostSettings) and of a raw configuration block that a host
// may name. Every offset is the field's byte offset in the raw block, which the host lays out: the layout
// is fixed and checked below. Positions between named fields are reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Codec codes of the encoder records.
inline constexpr uint32_t QUARN_VENC_CODEC_H264 = 0x2;
inline constexpr uint32_t QUARN_VENC_CODEC_VP8 = 0x1000;
inline constexpr uint32_t QUARN_VENC_CODEC_HEVC = 0x2000;
inline constexpr uint32_t QUARN_VENC_CODEC_VP9 = 0x4000;
inline constexpr uint32_t QUARN_VENC_CODEC_STILL_IMAGE = 0x8000; // becomes HEVC with imageMode 2

struct VencConfigPrefix {
    uint32_t configHeader; // copied unchanged
    uint32_t codec;
    uint32_t profile;    // host settings: the host profile code; live block: profile_idc
    uint32_t level;      // host settings: the host level code (0: automatic); live block: level syntax value
    uint32_t tier;       // HEVC tier (1 main, 2 high)
    uint32_t coreSelect; // 0 core 0, 1 core 1, 2 or more both cores
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t inputKprs; // input frames in the KPRS compressed layout
    uint32_t cropLeft;
    uint32_t cropTop;
    uint32_t cropWidth;
    uint32_t cropHeight;
    uint8_t reserved52[16];
    uint32_t outputWidth;
    uint32_t outputHeight;
    uint8_t reserved76[8];
    uint32_t frameRateQ16;
    uint32_t frameRateInt;
    uint32_t targetBitrate;
    uint8_t rcFrameMode; // 0 off, 1 constant frame rate, 2 variable frame rate (raw blocks: packed byte)
    uint8_t reserved97[3];
    uint8_t multiSliceMode; // 0 single, 1 by coding blocks, 2 by bytes, 3 by block rows
    uint8_t reserved101[3];
    uint32_t sliceSize;
    uint16_t initQpI; // compared as signed 16-bit values
    uint16_t initQpP;
    uint16_t initQpB;
    uint8_t initQpMask;
    uint8_t reserved115[9];
    uint32_t gopLength;
    uint8_t reserved128[4];
    uint32_t inputFormat;
    uint32_t inputFormatAux;
    uint8_t intraRefreshMode;
    uint8_t reserved141[3];
    uint32_t intraRefreshMbs;
    uint8_t deblockModeCfg;
    uint8_t reserved149[3];
    int32_t deblockAlpha;
    int32_t deblockBeta;
    uint8_t cabacEnable;
    uint8_t cabacModel;
    uint8_t reserved162[14];
    uint8_t vp8Version;
    uint8_t vp8Reg2000Flag;
    uint8_t auxCodingFlagA;
    uint8_t auxCodingFlagB;
    uint8_t adaptiveB;
    uint8_t reserved181[3];
    uint32_t vbvBufferSize;
    uint32_t peakBitrate;
    uint8_t rcType;
    uint8_t reserved193;
    uint8_t constantQuality;
    uint8_t reserved195;
    uint32_t heicQuality;
    uint8_t heicGridEnable;
    uint8_t rawHierPLayers;
    uint8_t rawLayerWiseRc;
    uint8_t reserved203[53];
    uint8_t hierPEnable;
    uint8_t reserved257[3];
    uint32_t ltrMode;
    uint32_t ltrCount;
    uint32_t ltrAux;
    union {
        uint8_t hybrid_layers;    // host settings: hybrid hier-P layers as sent
        uint8_t hybridLayerCount; // live block: those layers + 1
    };
    uint8_t hybridEnable;
    uint8_t reserved274[2];
    uint32_t bFrames;
    uint32_t tileWidth;
    uint32_t tileWidthCopy;
    uint32_t tileHeight;
    uint32_t lowLatency;
    uint32_t tileColumns;
    uint32_t tileRows;
    uint8_t kprsConfig[8];
    uint8_t kprsExtra;
    uint8_t tilesEnable;
    uint8_t tilesEnableCopy;
    uint8_t reserved315[14];
    uint8_t imageMode; // still image: 2 or 3 by profile, 1 for small images
    uint8_t imagePredMode;
    uint8_t inputBitDepth10;
    uint8_t bitDepth10;
    uint8_t mode2D;
    uint8_t pipelineMode; // 1 separate stream stage (VSPAP), 2 direct in the Worker
    uint8_t pipelineExtra;
    uint8_t pipelineAux;
    uint8_t reserved337;
    uint8_t gopVariant;
    uint8_t reserved339;
    uint8_t transform8x8;
    uint8_t maxNumRefFrames;
    uint8_t scalingMatrixPresent;
    uint8_t reserved343[2];
    uint8_t lineSizeMode;
    uint8_t reserved346;
    uint8_t nalLengthPrefix;
};

inline constexpr uint32_t QUARN_VENC_PREFIX_SIZE = 348;

static_assert(std::is_standard_layout_v<VencConfigPrefix> && std::is_trivially_copyable_v<VencConfigPrefix>);
static_assert(sizeof(VencConfigPrefix) == QUARN_VENC_PREFIX_SIZE);
static_assert(offsetof(VencConfigPrefix, configHeader) == 0 && offsetof(VencConfigPrefix, codec) == 4);
static_assert(offsetof(VencConfigPrefix, profile) == 8 && offsetof(VencConfigPrefix, level) == 12);
static_assert(offsetof(VencConfigPrefix, tier) == 16 && offsetof(VencConfigPrefix, coreSelect) == 20);
static_assert(offsetof(VencConfigPrefix, inputWidth) == 24 && offsetof(VencConfigPrefix, inputHeight) == 28);
static_assert(offsetof(VencConfigPrefix, inputKprs) == 32 && offsetof(VencConfigPrefix, cropLeft) == 36);
static_assert(offsetof(VencConfigPrefix, cropTop) == 40 && offsetof(VencConfigPrefix, cropWidth) == 44);
static_assert(offsetof(VencConfigPrefix, cropHeight) == 48);
static_assert(offsetof(VencConfigPrefix, outputWidth) == 68 &&
              offsetof(VencConfigPrefix, outputHeight) == 72);
static_assert(offsetof(VencConfigPrefix, frameRateQ16) == 84 &&
              offsetof(VencConfigPrefix, frameRateInt) == 88);
static_assert(offsetof(VencConfigPrefix, targetBitrate) == 92 &&
              offsetof(VencConfigPrefix, rcFrameMode) == 96);
static_assert(offsetof(VencConfigPrefix, multiSliceMode) == 100 &&
              offsetof(VencConfigPrefix, sliceSize) == 104);
static_assert(offsetof(VencConfigPrefix, initQpI) == 108 && offsetof(VencConfigPrefix, initQpP) == 110);
static_assert(offsetof(VencConfigPrefix, initQpB) == 112 && offsetof(VencConfigPrefix, initQpMask) == 114);
static_assert(offsetof(VencConfigPrefix, gopLength) == 124 && offsetof(VencConfigPrefix, inputFormat) == 132);
static_assert(offsetof(VencConfigPrefix, inputFormatAux) == 136);
static_assert(offsetof(VencConfigPrefix, intraRefreshMode) == 140);
static_assert(offsetof(VencConfigPrefix, intraRefreshMbs) == 144);
static_assert(offsetof(VencConfigPrefix, deblockModeCfg) == 148 &&
              offsetof(VencConfigPrefix, deblockAlpha) == 152);
static_assert(offsetof(VencConfigPrefix, deblockBeta) == 156 &&
              offsetof(VencConfigPrefix, cabacEnable) == 160);
static_assert(offsetof(VencConfigPrefix, cabacModel) == 161 && offsetof(VencConfigPrefix, vp8Version) == 176);
static_assert(offsetof(VencConfigPrefix, vp8Reg2000Flag) == 177);
static_assert(offsetof(VencConfigPrefix, auxCodingFlagA) == 178);
static_assert(offsetof(VencConfigPrefix, auxCodingFlagB) == 179 &&
              offsetof(VencConfigPrefix, adaptiveB) == 180);
static_assert(offsetof(VencConfigPrefix, vbvBufferSize) == 184 &&
              offsetof(VencConfigPrefix, peakBitrate) == 188);
static_assert(offsetof(VencConfigPrefix, rcType) == 192 &&
              offsetof(VencConfigPrefix, constantQuality) == 194);
static_assert(offsetof(VencConfigPrefix, heicQuality) == 196 &&
              offsetof(VencConfigPrefix, heicGridEnable) == 200);
static_assert(offsetof(VencConfigPrefix, rawHierPLayers) == 201);
static_assert(offsetof(VencConfigPrefix, rawLayerWiseRc) == 202);
static_assert(offsetof(VencConfigPrefix, hierPEnable) == 256 && offsetof(VencConfigPrefix, ltrMode) == 260);
static_assert(offsetof(VencConfigPrefix, ltrCount) == 264 && offsetof(VencConfigPrefix, ltrAux) == 268);
static_assert(offsetof(VencConfigPrefix, hybrid_layers) == 272 &&
              offsetof(VencConfigPrefix, hybridEnable) == 273);
static_assert(offsetof(VencConfigPrefix, bFrames) == 276 && offsetof(VencConfigPrefix, tileWidth) == 280);
static_assert(offsetof(VencConfigPrefix, tileWidthCopy) == 284 &&
              offsetof(VencConfigPrefix, tileHeight) == 288);
static_assert(offsetof(VencConfigPrefix, lowLatency) == 292 &&
              offsetof(VencConfigPrefix, tileColumns) == 296);
static_assert(offsetof(VencConfigPrefix, tileRows) == 300 && offsetof(VencConfigPrefix, kprsConfig) == 304);
static_assert(offsetof(VencConfigPrefix, kprsExtra) == 312 && offsetof(VencConfigPrefix, tilesEnable) == 313);
static_assert(offsetof(VencConfigPrefix, tilesEnableCopy) == 314 &&
              offsetof(VencConfigPrefix, imageMode) == 329);
static_assert(offsetof(VencConfigPrefix, imagePredMode) == 330);
static_assert(offsetof(VencConfigPrefix, inputBitDepth10) == 331);
static_assert(offsetof(VencConfigPrefix, bitDepth10) == 332 && offsetof(VencConfigPrefix, mode2D) == 333);
static_assert(offsetof(VencConfigPrefix, pipelineMode) == 334 &&
              offsetof(VencConfigPrefix, pipelineExtra) == 335);
static_assert(offsetof(VencConfigPrefix, pipelineAux) == 336 &&
              offsetof(VencConfigPrefix, gopVariant) == 338);
static_assert(offsetof(VencConfigPrefix, transform8x8) == 340);
static_assert(offsetof(VencConfigPrefix, maxNumRefFrames) == 341);
static_assert(offsetof(VencConfigPrefix, scalingMatrixPresent) == 342);
static_assert(offsetof(VencConfigPrefix, lineSizeMode) == 345);
static_assert(offsetof(VencConfigPrefix, nalLengthPrefix) == 347);
