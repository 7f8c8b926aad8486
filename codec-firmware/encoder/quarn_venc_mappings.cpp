/*
 * Translates host codes into encoder values through constant tables. Profile, level and the raw
 * frame-mode byte end in the parameter block. Rate control, rotation and flip stay in the host
 * settings, and the HEIC quality is returned as a QP. The mappings keep no state of their own, so
 * results depend on the two records passed in. Some read fields that must already be loaded:
 * codec, bitDepth10 and rawConfigUsed for the level, picture size for the QP.
 */
#include "quarn_venc_mappings.h"

#include "quarn_debuglog.h"

namespace {

struct LevelMap {
    uint32_t code;
    uint32_t level;
};

constexpr LevelMap kH264Levels[] = {
    {1, 10},   {4, 11},    {8, 12},    {16, 13},   {32, 20},   {64, 21},    {128, 22},   {256, 30},
    {512, 31}, {1024, 32}, {2048, 40}, {4096, 41}, {8192, 42}, {16384, 50}, {32768, 51},
};
// Level codes missing from the table are not refused: code 0, for example, becomes 52, which is
// level 5.2.
constexpr uint32_t kH264LevelOther = 52;
constexpr uint32_t kH264Level1b = 2;

// HEVC level values are 30 times the level number, so 93 is level 3.1 and the fallback 153 is
// level 5.1.
constexpr LevelMap kHevcLevels[] = {
    {1, 30},    {2, 60},    {4, 63},    {8, 90},     {16, 93},    {32, 120},   {64, 123},
    {128, 150}, {256, 153}, {512, 156}, {1024, 180}, {2048, 183}, {4096, 186},
};
constexpr uint32_t kHevcLevelOther = 153;

uint32_t MapLevel(const LevelMap* table, uint32_t entries, uint32_t code, uint32_t other) {
    for (uint32_t i = 0; i < entries; ++i) {
        if (table[i].code == code) {
            return table[i].level;
        }
    }
    return other;
}

bool MapH264Profile(VencSharedParam* p, uint32_t code) {
    switch (code) {
    case 1:
        p->profile = 66;
        p->constraintSet0Flag = 1;
        return true;
    case 2:
        p->profile = 77;
        return true;
    case 4:
        p->profile = 100;
        return true;
    case 8:
        p->profile = 118;
        p->forceHighProfile = 1;
        return true;
    case 16:
        p->profile = 128;
        p->forceHighProfile = 1;
        return true;
    // Constrained Baseline is profile_idc 66 with constraint flags 0 and 1 both set; code 1 sets
    // flag 0 alone.
    case 32:
        p->profile = 66;
        p->constraintSet0Flag = 1;
        p->constraintSet1Flag = 1;
        return true;
    // Constrained High shares profile_idc 100 with code 4, so only flags 4 and 5 tell the two
    // apart.
    case 64:
        p->profile = 100;
        p->constraintSet4Flag = 1;
        p->constraintSet5Flag = 1;
        return true;
    default:
        return false;
    }
}

// The change a rate-control code makes: frame mode, type (-1 unchanged), layer-wise word (-1 untouched)
// and whether that word is set only while unset.
struct RcMapping {
    uint32_t code;
    uint8_t frameMode;
    int8_t type;
    int16_t layerWise;
    bool onlyIfUnset;
    uint8_t constantQuality;
};

constexpr RcMapping kRcKind1[] = {
    {0x1000001, 0, 0, -1, false, 0}, {0x1000002, 2, 3, 0, true, 0},          {0x1000003, 1, 3, 0, true, 0},
    {0x1000004, 2, 1, 1, false, 0},  {0x1000005, 1, 1, 1, false, 0},         {0x1000006, 1, 2, 0, false, 0},
    {0x1000007, 2, 2, 0, false, 0},  {QUARN_VENC_RC_CQ, 0, 0, -1, false, 1},
};
constexpr RcMapping kRcKind2[] = {
    {0x2000001, 2, 1, 1, true, 0},    {0x2000002, 2, 3, 0, true, 0}, {0x2000003, 2, 3, 0, true, 0},
    {0x2000004, 0, -1, -1, false, 0}, {0x2000005, 1, 3, 0, true, 0}, {0x2000006, 1, 1, 1, true, 0},
};

// Marks a layer-wise setting not chosen yet; rows with onlyIfUnset replace this value only and
// keep an explicit 0 or 1.
constexpr uint8_t kLayerWiseUnset = 0xFF;

// Orientation bits {b0, b1, b2} by the rotation and flip index.
constexpr uint8_t kRotateCode[16] = {
    0, 1, 6, 7, 2, 3, 4, 5, 4, 5, 2, 3, 6, 7, 0, 1,
};

// QP by 100 - quality: pictures up to 1920 x 1088 (A) and larger ones (B).
struct Run {
    uint8_t value;
    uint8_t count;
};
// The counts of each run table must add up to 101, one entry for each index from 0 to 100.
constexpr Run kHeicRunsA[] = {{2, 1},  {6, 1},  {11, 1}, {14, 1},  {16, 1}, {17, 2},
                              {18, 3}, {19, 4}, {20, 3}, {21, 5},  {22, 5}, {23, 6},
                              {24, 7}, {25, 8}, {26, 9}, {27, 13}, {28, 31}};
constexpr Run kHeicRunsB[] = {{3, 1},  {6, 1},  {11, 1},  {15, 1},  {16, 1},  {18, 1}, {19, 1}, {20, 1},
                              {21, 1}, {22, 2}, {23, 2},  {24, 2},  {25, 4},  {26, 5}, {27, 5}, {28, 7},
                              {29, 9}, {30, 8}, {31, 11}, {32, 16}, {33, 20}, {34, 1}};
constexpr uint32_t kHeicSmallPicture = 2088960;

// Walks the runs, taking each count off the index until it falls inside one. Index 10 in the first
// table passes the runs of 2 to 18, which cover ten entries, and gives 19. An index past the end
// gives the last value.
template <uint32_t N> uint32_t RunValue(const Run (&runs)[N], uint32_t index) {
    for (const Run& run : runs) {
        if (index < run.count) {
            return run.value;
        }
        index -= run.count;
    }
    return runs[N - 1].value;
}

} // namespace

bool QuarnVencMapProfileLevel(VencSharedParam* p, uint32_t profileCode, uint32_t levelCode, uint32_t tier) {
    p->tier = tier;
    switch (p->codec) {
    case QUARN_VENC_CODEC_H264: {
        // MapH264Profile only sets flags, so those left by an earlier profile have to be cleared
        // first.
        p->constraintSet0Flag = 0;
        p->constraintSet1Flag = 0;
        p->constraintSet3Flag = 0;
        p->constraintSet4Flag = 0;
        p->constraintSet5Flag = 0;
        p->forceHighProfile = 0;
        if (!MapH264Profile(p, profileCode)) {
            return false;
        }
        // Level 1b has no table entry because its coding depends on the profile: 9 for profile_idc
        // 100, otherwise 11 with constraint flag 3, which separates it from level 1.1.
        if (levelCode == kH264Level1b) {
            if (p->profile == 100) {
                p->level = 9;
            } else {
                p->level = 11;
                p->constraintSet3Flag = 1;
            }
        } else {
            p->level =
                MapLevel(kH264Levels, sizeof kH264Levels / sizeof kH264Levels[0], levelCode, kH264LevelOther);
        }
        return true;
    }
    case QUARN_VENC_CODEC_HEVC:
        p->profile = profileCode == 4 ? 3 : 1;
        // Ten-bit coding overrides the profile picked from the host code, since Main 10 (2) is
        // needed for it.
        if (p->bitDepth10 == 1) {
            p->profile = 2;
        }
        // A raw configuration already carries the level syntax value, so it bypasses the table.
        p->level = p->rawConfigUsed != 0 ? levelCode
                                         : MapLevel(kHevcLevels, sizeof kHevcLevels / sizeof kHevcLevels[0],
                                                    levelCode, kHevcLevelOther);
        return true;
    case QUARN_VENC_CODEC_VP8:
        p->profile = profileCode;
        p->level = levelCode;
        p->vp8Version = 0;
        return true;
    default:
        return false;
    }
}

// Session kind 2 has its own table and every other kind uses the first. Fields are written only
// after a match, so an unknown code leaves the settings as they were. Code 0x2000001 gives frame
// mode 2 and type 1, and turns layer-wise control on only if it is still unset.
bool encMappingRCType(VencHostSettings* h, uint32_t sessionKind, uint32_t code) {
    const RcMapping* table = sessionKind == 2 ? kRcKind2 : kRcKind1;
    const uint32_t entries =
        sessionKind == 2 ? sizeof kRcKind2 / sizeof kRcKind2[0] : sizeof kRcKind1 / sizeof kRcKind1[0];
    for (uint32_t i = 0; i < entries; ++i) {
        const RcMapping& m = table[i];
        if (m.code != code) {
            continue;
        }
        h->rcFrameMode = m.frameMode;
        if (m.type >= 0) {
            h->rcType = static_cast<uint8_t>(m.type);
        }
        if (m.layerWise >= 0 && (!m.onlyIfUnset || h->layer_wise_rc_enable == kLayerWiseUnset)) {
            h->layer_wise_rc_enable = static_cast<uint8_t>(m.layerWise);
        }
        // Written on every match, so leaving constant-quality mode clears the flag again.
        h->constantQuality = m.constantQuality;
        return true;
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Frame RC Mode\n", __func__, __LINE__);
    return false;
}

bool QuarnVencMapRotationFlip(VencHostSettings* h, uint32_t rotation, uint32_t flip) {
    if (rotation < 1 || rotation > 4) {
        return false;
    }
    // The index is rotation - 1, plus 4 for flip bit 0 and 8 for flip bit 1, hence at most 15.
    // Rotation 3 without flip (index 2) and rotation 1 with both flips (index 12) both give code
    // 6, being the same orientation.
    uint32_t index = rotation - 1;
    if ((flip & 1u) != 0) {
        index += 4;
    }
    if ((flip & 2u) != 0) {
        index += 8;
    }
    h->tuning.rotationSetting = static_cast<uint8_t>(rotation);
    h->tuning.rotateCode = kRotateCode[index];
    return true;
}

uint32_t QuarnVencHeicQualityToQp(const VencHostSettings* h) {
    // Without the cap, 100 - quality would wrap around as an unsigned value.
    const uint32_t quality = h->heicQuality > 100 ? 100 : h->heicQuality;
    // Widened before multiplying so that large dimensions cannot overflow 32 bits.
    const uint64_t samples = static_cast<uint64_t>(h->inputWidth) * h->inputHeight;
    return samples <= kHeicSmallPicture ? RunValue(kHeicRunsA, 100 - quality)
                                        : RunValue(kHeicRunsB, 100 - quality);
}

// Looks at the GOP code and layer count only; the codec is not examined.
bool QuarnVencIsLayeredH264(const VencSharedParam* p) {
    return p->gopCode == 11 && p->temporalLayers > 1;
}

// Run this once per loaded raw configuration: it replaces the packed byte with the unpacked mode,
// and a second pass would read mode 2 as packed mode 2 and turn it into 1. Byte 0xA1 sets
// pq_enable and nzForceAllowed, clears both other flags and gives frame mode 2.
void QuarnVencUnpackRawFrameMode(VencSharedParam* p, VencHostSettings* h) {
    if (p->rawConfigUsed == 0) {
        return;
    }
    const uint8_t packed = h->rcFrameMode;
    p->pqFlagA = (packed >> 4) & 1;
    p->pq_enable = (packed >> 5) & 1;
    p->pqFlagB = (packed >> 6) & 1;
    p->pqSmallFrame = p->outputWidth < 1280 && p->codec == QUARN_VENC_CODEC_HEVC ? 1 : 0;
    p->pqStrength = 0x10A00;
    p->pqLevel = 14;
    p->nzForceAllowed = (packed >> 7) & 1;
    const uint8_t mode = packed & 7;
    // Packed modes 1 and 3 both become variable frame rate, 2 becomes constant, and the remaining
    // values switch rate control off.
    const uint8_t frameMode = (mode == 1 || mode == 3) ? 2 : mode == 2 ? 1 : 0;
    h->rcFrameMode = frameMode;
    p->rcFrameMode = frameMode;
}
