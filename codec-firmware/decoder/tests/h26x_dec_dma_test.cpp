// The on-chip placement of an H.26x picture's line buffers: the main group of four only together, the
// fifth and sixth each on its own, the one-stage reserve, and no on-chip memory for wide H.265 pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "h26x_dec_dma.h"

namespace {

constexpr uint32_t kH264 = 0x2;

struct Placement {
    uint32_t base; // units the DMA layer's partition uses
    VDecDmaConfig config;
};

Placement Configure(const std::vector<uint32_t>& lineBytes, uint32_t codec, uint32_t twoStage,
                    uint32_t width = 1920) {
    H26xDecSession session{};
    H26xDecPipeline pipeline{};
    session.frameWidth = width;
    session.frameHeight = 1088;
    Placement p{};
    vDec_ConfigDecDma(&session, &pipeline, codec, twoStage, &p.config);
    p.base = p.config.onChipUnits; // nothing to place yet
    for (uint32_t i = 0; i < lineBytes.size(); ++i) {
        session.coreRegionSize[i] = lineBytes[i];
        pipeline.coreRegions[0][i] = 0x40000000u + 0x100000u * i;
        pipeline.coreRegions[1][i] = 0x48000000u + 0x100000u * i;
    }
    vDec_ConfigDecDma(&session, &pipeline, codec, twoStage, &p.config);
    return p;
}

TEST(OnChipLineBuffers, FourOf64KilobytesDoNotFitAndOnlyTheFifthAndSixthArePlaced) {
    const Placement p = Configure({65536, 65536, 65536, 65536, 4096, 1000}, kH264, 1);
    EXPECT_EQ(p.config.onChipPlaced, 0x30u);
    EXPECT_EQ(p.config.onChip[0][0], 0u);
    EXPECT_EQ(p.config.onChip[0][4], p.base | 32u << 16);
    EXPECT_EQ(p.config.onChip[0][5], (p.base + 32) | 8u << 16); // 1,000 bytes: 8 units
    EXPECT_EQ(p.config.onChip[1][5], p.config.onChip[0][5]);
    EXPECT_EQ(p.config.onChipUnits, p.base + 40);
    EXPECT_EQ(p.config.onChipEnabled, 1u);
    EXPECT_EQ(p.config.onChipMode, 2u);
    // The clients are the carved regions of both cores.
    EXPECT_EQ(p.config.clients[1][4].address, 0x48400000u);
    EXPECT_EQ(p.config.clients[1][4].size, 4096u);
}

TEST(OnChipLineBuffers, TheMainGroupTakesConsecutiveUnitsAndOneStageKeeps200Free) {
    // About 1,700 units in all with the main group: they fit in two stages, not beside the reserve.
    const uint32_t base = Configure({}, kH264, 1).base;
    const uint32_t mainUnits = 1700 - base; // the main group's units
    const uint32_t each = mainUnits / 4 * 128;
    const Placement two = Configure({each, each, each, each, 128, 128}, kH264, 1);
    EXPECT_EQ(two.config.onChipPlaced, 0x3Fu);
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(two.config.onChip[0][i] & 0xFFFFu,
                  (two.config.onChip[0][i - 1] & 0xFFFFu) + (two.config.onChip[0][i - 1] >> 16));
    }
    const Placement one = Configure({each, each, each, each, 128, 128}, kH264, 0);
    EXPECT_EQ(one.config.onChipPlaced, 0x30u);
    EXPECT_EQ(one.config.onChip[0][4], base | 1u << 16);
    EXPECT_LT(one.config.onChipUnits + VDEC_ONCHIP_ONE_STAGE_RESERVE, 1873u);
}

TEST(OnChipLineBuffers, AnH265PictureWiderThan4096UsesNoOnChipMemory) {
    const Placement wide = Configure({1024, 1024, 1024, 1024, 1024, 1024}, VDEC_CODEC_H265, 1, 4112);
    EXPECT_EQ(wide.config.onChipEnabled, 0u);
    EXPECT_EQ(wide.config.onChipPlaced, 0u);
    const Placement narrow = Configure({1024, 1024, 1024, 1024, 1024, 1024}, VDEC_CODEC_H265, 1, 4096);
    EXPECT_EQ(narrow.config.onChipEnabled, 1u);
    EXPECT_EQ(narrow.config.onChipPlaced, 0x3Fu);
    EXPECT_EQ(narrow.config.onChipMode, 0u);
}

} // namespace
