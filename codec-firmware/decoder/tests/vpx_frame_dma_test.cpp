// The DMA set-up of a VP8/VP9 frame: the channel descriptors of the scratch sections, the configuration
// counts and mode words of each codec, and the on-chip placement of sections 2 to 4 together, then 7, then
// 5, beside the direct-mode reserve, with no on-chip memory beyond 4,096 pixels of width.
#include <gtest/gtest.h>

#include <cstdint>

#include "vpx_frame_dma.h"

namespace {

struct Frame {
    uint32_t sections[8];
    uint32_t sizes[8];
    VpxFrameDma dma;
    QuarnDmaRegisterImage image;
    uint32_t base; // units the DMA layer's partition uses
};

Frame Configure(bool vp9, bool twoStage, uint32_t width, const uint32_t (&sizes)[8]) {
    Frame f{};
    for (uint32_t i = 0; i < 8; ++i) {
        f.sections[i] = 0x60000000u + 0x100000u * i;
        f.sizes[i] = sizes[i];
    }
    VpxDmaInputs in{};
    in.vp9 = vp9;
    in.twoStage = twoStage;
    in.width = width;
    in.height = 1080;
    in.sections = f.sections;
    in.sectionSizes = f.sizes;
    const uint32_t none[8] = {};
    in.sectionSizes = none;
    vpxDec_ConfigFrameDma(in, &f.dma, &f.image);
    f.base = f.dma.onChipUnits;
    in.sectionSizes = f.sizes;
    vpxDec_ConfigFrameDma(in, &f.dma, &f.image);
    return f;
}

TEST(VpxFrameDma, SectionsGoToTheirChannelsInBothTablesAndEachCodecHasItsCounts) {
    const Frame vp9 = Configure(true, true, 1918, {1000, 2000, 3000, 4000, 500, 600, 700, 800});
    for (const auto& table : vp9.dma.channels) {
        EXPECT_EQ(table[0].address, 0x60000000u);
        EXPECT_EQ(table[0].size, 1000u);
        EXPECT_EQ(table[9].address, 0x60500000u); // section 6
        const uint32_t byDma[5][2] = {{12, 1}, {13, 2}, {14, 3}, {15, 4}, {16, 6}};
        for (const auto& [channel, section] : byDma) {
            EXPECT_EQ(table[channel].address, 0x60000000u + 0x100000u * section) << channel;
            EXPECT_EQ(table[channel].size, vp9.sizes[section]) << channel;
        }
        EXPECT_EQ(table[3].address, 0u); // no second output: no downscaler line buffers
    }
    EXPECT_EQ(vp9.dma.configCounts[0], 6u);
    EXPECT_EQ(vp9.dma.configCounts[1], 8u);
    EXPECT_EQ(vp9.dma.modeWords[0], 0u);
    EXPECT_EQ(vp9.dma.modeWords[1], 1u);
    EXPECT_EQ(vp9.dma.width, 1920u); // rounded up to 8 for VP9
    const Frame vp8 = Configure(false, true, 1918, {1000, 2000, 3000, 4000, 500, 600, 700, 800});
    EXPECT_EQ(vp8.dma.configCounts[0], 4u);
    EXPECT_EQ(vp8.dma.configCounts[1], 7u);
    EXPECT_EQ(vp8.dma.modeWords[0], 2u);
    EXPECT_EQ(vp8.dma.modeWords[1], 0u);
    EXPECT_EQ(vp8.dma.width, 1918u);
}

TEST(VpxFrameDma, LineSectionsArePlacedOnChipInUnitsOf128BytesInTheirOrder) {
    // Sections 2, 3, 4 of 1,000, 2,000 and 3,000 bytes: 8, 16 and 24 units; section 7 of 700: 6; 5 of 500: 4.
    const Frame f = Configure(true, true, 1920, {1000, 1000, 2000, 3000, 500, 600, 700, 800});
    EXPECT_EQ(f.dma.onChipPlaced, 7u);
    EXPECT_EQ(f.dma.channels[0][1].address, f.base | 8u << 16);
    EXPECT_EQ(f.dma.channels[0][2].address, (f.base + 8) | 16u << 16);
    EXPECT_EQ(f.dma.channels[0][7].address, (f.base + 24) | 24u << 16);
    EXPECT_EQ(f.dma.channels[0][10].address, (f.base + 48) | 6u << 16); // section 7
    EXPECT_EQ(f.dma.channels[0][8].address, (f.base + 54) | 4u << 16);  // section 5
    EXPECT_EQ(f.dma.channels[1][8].address, f.dma.channels[0][8].address);
    EXPECT_EQ(f.dma.onChipUnits, f.base + 58);
}

TEST(VpxFrameDma, GroupsThatDoNotFitBesideTheReserveStayOffChip) {
    // The line sections need 1,872 - base - 1 units: they fit in two-stage mode, not beside the 200 units
    // direct mode keeps free; the small sections after them still fit in direct mode.
    const Frame probe = Configure(true, true, 1920, {0, 0, 0, 0, 0, 0, 0, 0});
    const uint32_t room = (1872 - probe.base - 1 - 20) * 128;
    const Frame twoStage = Configure(true, true, 1920, {0, room, 0, 0, 1280, 0, 1280, 0});
    EXPECT_EQ(twoStage.dma.onChipPlaced, 7u);
    EXPECT_EQ(twoStage.dma.onChipUnits, 1872u - 1);
    const Frame direct = Configure(true, false, 1920, {0, room, 0, 0, 1280, 0, 1280, 0});
    EXPECT_EQ(direct.dma.onChipPlaced, 6u);
    EXPECT_EQ(direct.dma.channels[0][1].address, 0u);           // not on chip
    EXPECT_EQ(direct.dma.channels[0][12].address, 0x60100000u); // by DMA only
    // Wider than 4,096 pixels nothing goes on chip.
    const Frame wide = Configure(true, true, 4104, {1000, 1000, 2000, 3000, 500, 600, 700, 800});
    EXPECT_EQ(wide.dma.onChipPlaced, 0u);
    EXPECT_EQ(wide.dma.onChipUnits, wide.base);
}

TEST(VpxFrameDma, TheSecondOutputsLineBuffersTakeChannels3To6And19To22) {
    const uint32_t sections[8] = {0x60000000u, 0x60100000u, 0x60200000u, 0x60300000u,
                                  0x60400000u, 0x60500000u, 0x60600000u, 0x60700000u};
    const uint32_t sizes[8] = {256, 256, 256, 256, 256, 256, 256, 256};
    const uint32_t lines[8] = {0x61000000u, 0x61100000u, 0x61200000u, 0x61300000u,
                               0x61400000u, 0x61500000u, 0x61600000u, 0x61700000u};
    const uint32_t lineSizes[8] = {512, 512, 1024, 1024, 2048, 2048, 4096, 4096};
    VpxDmaInputs in{};
    in.vp9 = true;
    in.width = 176;
    in.height = 144;
    in.secondOutput = 1;
    in.sections = sections;
    in.sectionSizes = sizes;
    in.lines = lines;
    in.lineSizes = lineSizes;
    VpxFrameDma dma{};
    QuarnDmaRegisterImage image{};
    vpxDec_ConfigFrameDma(in, &dma, &image);
    EXPECT_EQ(dma.streams & kVpxDmaSecondOutput, kVpxDmaSecondOutput);
    const uint32_t channels[8] = {3, 4, 5, 6, 19, 20, 21, 22};
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(dma.channels[0][channels[i]].address, lines[i]) << channels[i];
        EXPECT_EQ(dma.channels[1][channels[i]].size, lineSizes[i]) << channels[i];
    }
}

} // namespace
