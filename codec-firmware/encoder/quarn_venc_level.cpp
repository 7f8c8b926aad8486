// The automatic level choice: the lowest level of the standard's limits that the session fits (H.264
// Table A-1; the H.265 general tier and level limits).
#include <cstdint>

#include "quarn_venc_defaults.h"

namespace {

// H.264, levels 1 to 5.2 with 1b: MaxMBPS, MaxFS, MaxDpbMbs (in macroblocks), MaxBR (kbit/s).
struct H264Level {
    uint32_t maxMbps;
    uint32_t maxFs;
    uint32_t maxDpbMbs;
    uint32_t maxBr;
};
// A row's index is its level bit and the search takes the first fit, so the rows must stay in
// ascending order with none added in between. The 17th row gives 1 << 16, the fallback value
// below.
constexpr H264Level kH264[] = {
    {1485, 99, 396, 64},
    {1485, 99, 396, 128},
    {3000, 396, 900, 192},
    {6000, 396, 2376, 384},
    {11880, 396, 2376, 768},
    {11880, 396, 2376, 2000},
    {19800, 792, 4752, 4000},
    {20250, 1620, 8100, 4000},
    {40500, 1620, 8100, 10000},
    {108000, 3600, 18000, 14000},
    {216000, 5120, 20480, 20000},
    {245760, 8192, 32768, 20000},
    {245760, 8192, 32768, 50000},
    {522240, 8704, 34816, 50000},
    {589824, 22080, 110400, 135000},
    {983040, 36864, 184320, 240000},
    {2073600, 36864, 184320, 240000},
};
constexpr uint32_t kMacroblockSamples = 256;
constexpr uint32_t kH264Fallback = 0x10000; // level 5.2

// H.265, levels 1 to 6.2: MaxLumaPs, MaxLumaSr (samples), MaxBR main and high tier (kbit/s).
struct HevcLevel {
    uint32_t maxLumaPs;
    uint32_t maxLumaSr;
    uint32_t mainBr;
    uint32_t highBr;
};
constexpr HevcLevel kHevc[] = {
    {36864, 552960, 128, 128},
    {122880, 3686400, 1500, 1500},
    {245760, 7372800, 3000, 3000},
    {552960, 16588800, 6000, 6000},
    {983040, 33177600, 10000, 10000},
    {2228224, 66846720, 12000, 30000},
    {2228224, 133693440, 20000, 50000},
    {8912896, 267386880, 25000, 100000},
    {8912896, 534773760, 40000, 160000},
    {8912896, 1069547520, 60000, 240000},
    {35651584, 1069547520, 60000, 240000},
    {35651584, 2139095040, 120000, 480000},
    {35651584, 4278190080u, 240000, 800000},
};
constexpr uint32_t kHevcFallback = 0x1000; // level 6.2

} // namespace

void QuarnVencChooseLevel(VencHostSettings* h, const VencSharedParam* p) {
    if (h->codec == QUARN_VENC_CODEC_VP8) {
        h->level = 0;
        return;
    }
    const uint64_t picture = static_cast<uint64_t>(p->encWidth) * p->encHeight;
    // Only the H.264 search uses this sum. 1920x1088 is 8160 macroblocks: four references need
    // 32640 and fit a limit of 32768, while five need 40800 and push the choice up.
    const uint64_t dpb = static_cast<uint64_t>(p->maxNumRefFrames) * picture;
    // 64 bits are needed here: 35651584 samples at 240 frames per second are over 8.5 billion.
    const uint64_t sampleRate = picture * h->frameRateInt;
    // Without rate control, one bit per sample is assumed. For 1920x1088 at 30 frames per second
    // that is 62668800 bit/s, which in the H.265 main tier selects row 11 (counted from 0), where
    // a 10 Mbit/s target would fit row 5.
    const uint64_t rate = h->rcFrameMode != 0 ? h->targetBitrate : sampleRate;
    if (h->codec == QUARN_VENC_CODEC_HEVC) {
        for (uint32_t i = 0; i < sizeof kHevc / sizeof kHevc[0]; ++i) {
            const uint64_t maxBr = uint64_t{h->tier == 2 ? kHevc[i].highBr : kHevc[i].mainBr} * 1000;
            if (picture <= kHevc[i].maxLumaPs && sampleRate <= kHevc[i].maxLumaSr && rate <= maxBr) {
                h->level = 1u << i;
                return;
            }
        }
        // Reached when no row fits: the top level is reported although a limit is exceeded, and
        // the tier becomes 1, for which the loop above reads the main-tier rates.
        h->level = kHevcFallback;
        h->tier = 1;
        return;
    }
    for (uint32_t i = 0; i < sizeof kH264 / sizeof kH264[0]; ++i) {
        const H264Level& l = kH264[i];
        if (picture <= uint64_t{l.maxFs} * kMacroblockSamples && rate <= uint64_t{l.maxBr} * 1000 &&
            dpb <= uint64_t{l.maxDpbMbs} * kMacroblockSamples &&
            sampleRate <= uint64_t{l.maxMbps} * kMacroblockSamples) {
            h->level = 1u << i;
            return;
        }
    }
    h->level = kH264Fallback;
    h->tier = 1;
}
