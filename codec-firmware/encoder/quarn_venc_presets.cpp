// Tuning presets: six columns of tool values per codec. The configuration load picks the preset from
// the performance class and the rate-control type.
#include <cstdint>

#include "quarn_venc_defaults.h"

namespace {

using Row = uint32_t[QUARN_VENC_PRESETS];

// Takes one column n of each table; n is used unchecked, so the caller must have tested it. Words
// 2, 3, 6, 7, 10 and 11 of intraBias are not written and keep what they held.
void LoadH264(VencTuning& t, uint32_t n, const VencHostSettings* h) {
    static constexpr Row kIntraI0 = {90, 90, 127, 117, 117, 127};
    static constexpr Row kIntraI1 = {5, 5, 25, 15, 15, 25};
    static constexpr Row kIntraP0 = {80, 80, 127, 100, 100, 127};
    static constexpr Row kIntraP1 = {10, 10, 30, 20, 20, 30};
    static constexpr Row kIntraB0 = {100, 100, 100, 127, 127, 100};
    static constexpr Row kIntraB1 = {20, 20, 40, 40, 40, 40};
    static constexpr int8_t kReg1868Byte2[QUARN_VENC_PRESETS] = {0, 0, -8, 0, 0, -8};
    static constexpr Row kShapeD = {0, 0, 0, 109, 109, 109};
    static constexpr Row kShape8x8 = {37, 37, 37, 109, 109, 109};
    static constexpr Row kShape16x16 = {13, 13, 13, 15, 15, 15};
    t.intraBias[0] = kIntraI0[n];
    t.intraBias[1] = kIntraI1[n];
    t.intraBias[4] = kIntraP0[n];
    t.intraBias[5] = kIntraP1[n];
    t.intraBias[8] = kIntraB0[n];
    t.intraBias[9] = kIntraB1[n];
    t.reg1868Fields[2] = kReg1868Byte2[n];
    t.intraShapeD = static_cast<int32_t>(kShapeD[n]);
    t.intraShape8x8 = static_cast<int32_t>(kShape8x8[n]);
    t.intraShape16x16 = static_cast<int32_t>(kShape16x16[n]);
    // Must follow the table load, as it overrides it: preset 4 first stores 109, and a profile
    // other than 4 or 0x40 then turns that into 0.
    if (h->profile != 4 && h->profile != 0x40) {
        t.intraShape8x8 = 0;
    }
}

// The bias tables here hold a pointer to a four-word row per preset. Preset 2 takes kBiasHigh for
// P, so intraBias[4..7] becomes 5, 25, 50, 60, and kBiasLow for B, so intraBias[8..11] becomes 5,
// 10, 20, 30.
void LoadHevc(VencTuning& t, uint32_t n, const VencHostSettings* h) {
    static constexpr uint32_t kBiasLow[4] = {5, 10, 20, 30};
    static constexpr uint32_t kBiasMid[4] = {5, 15, 30, 40};
    static constexpr uint32_t kBiasHigh[4] = {5, 25, 50, 60};
    static constexpr const uint32_t* kBiasP[QUARN_VENC_PRESETS] = {kBiasLow, kBiasLow, kBiasHigh,
                                                                   kBiasMid, kBiasMid, kBiasHigh};
    static constexpr const uint32_t* kBiasB[QUARN_VENC_PRESETS] = {kBiasLow, kBiasLow, kBiasLow,
                                                                   kBiasMid, kBiasMid, kBiasHigh};
    static constexpr Row kPresetWordK = {0, 0, 0, 5, 5, 5};
    static constexpr uint32_t kReg1864Low[3] = {0, 4, 16};
    static constexpr uint32_t kReg1864High[3] = {9, 3, 2};
    static constexpr Row kRefModeWord = {1, 1, 1, 0, 0, 0};
    static constexpr Row kReg2500Hi = {220, 220, 220, 250, 256, 256};
    static constexpr Row kReg2500Lo = {210, 210, 210, 250, 260, 260};
    static constexpr Row kShapeD = {0, 0, 0, 15, 15, 15};
    static constexpr Row kShapes = {7, 7, 7, 47, 47, 47};
    for (uint32_t i = 0; i < 4; ++i) {
        t.intraBias[4 + i] = kBiasP[n][i];
        t.intraBias[8 + i] = kBiasB[n][i];
    }
    t.presetWordK = kPresetWordK[n];
    // The chosen triple is repeated three times over the nine fields: presets 0 to 2 give 0, 4,
    // 16, 0, 4, 16, 0, 4, 16.
    const uint32_t* triple = n < 3 ? kReg1864Low : kReg1864High;
    for (uint32_t i = 0; i < 9; ++i) {
        t.reg1864Fields[i] = triple[i % 3];
    }
    t.refModeWord = kRefModeWord[n];
    t.reg2500Hi = kReg2500Hi[n];
    t.reg2500Lo = static_cast<uint16_t>(kReg2500Lo[n]);
    t.intraShapeD = static_cast<int32_t>(kShapeD[n]);
    t.intraShape8x8 = static_cast<int32_t>(kShapes[n]);
    t.intraShape16x16 = static_cast<int32_t>(kShapes[n]);
    t.intraShapeA = static_cast<int32_t>(kShapes[n]);
    // Comes last because it replaces the reg2500Lo value set from the table. Without constant
    // quality, intraBias[0..3] and reg1858Fields[7] are left as they were.
    if (h->constantQuality != 0) {
        t.intraBias[0] = 127;
        t.intraBias[1] = 8;
        t.intraBias[2] = 0;
        t.intraBias[3] = 0;
        t.reg2500Lo = 260;
        t.reg1858Fields[7] = 3;
    }
}

// Loads the preset's search range first, then narrows it for wide tiles.
void LoadVp8(VencTuning& t, uint32_t n, const VencHostSettings* h) {
    static constexpr Row kSearchX = {128, 128, 128, 192, 192, 192};
    static constexpr Row kSearchY = {32, 32, 32, 48, 48, 48};
    static constexpr Row kShapeD = {0, 0, 0, 127, 127, 127};
    static constexpr int8_t kReg1868Byte0[QUARN_VENC_PRESETS] = {0, 0, 0, 2, 2, 2};
    static constexpr uint8_t kNarrow[QUARN_VENC_PRESETS] = {1, 1, 1, 0, 0, 0};
    t.pSearchRangeX = kSearchX[n];
    t.pSearchRangeY = kSearchY[n];
    t.intraShapeD = static_cast<int32_t>(kShapeD[n]);
    t.reg1868Fields[0] = kReg1868Byte0[n];
    t.narrowSearch = kNarrow[n];
    // The two limits add up. With preset 3 a tile width of 960 keeps 192x48, 1280 gives 192x32 and
    // 1920 gives 128x32. Presets 0 to 2 start at 128x32, so neither limit changes them.
    if (h->tileWidth > 960) {
        t.pSearchRangeY = 32;
    }
    if (h->tileWidth >= 1824) {
        t.pSearchRangeX = 128;
    }
}

} // namespace

// Returns false only for a preset outside the tables, before anything is written. The loaders
// index their rows with preset directly and rely on this test.
bool QuarnVencLoadTuningPreset(VencTuning* t, uint32_t preset, uint32_t codec, const VencHostSettings* h) {
    if (preset >= QUARN_VENC_PRESETS) {
        return false;
    }
    switch (codec) {
    case QUARN_VENC_CODEC_H264:
        LoadH264(*t, preset, h);
        break;
    case QUARN_VENC_CODEC_HEVC:
        LoadHevc(*t, preset, h);
        break;
    case QUARN_VENC_CODEC_VP8:
        LoadVp8(*t, preset, h);
        break;
    // A codec without a table leaves the tuning untouched and still counts as success.
    default:
        break;
    }
    return true;
}
