// The decoder DMA configuration: internal-memory partition by LCU size and layout flags, the report of a
// partition above the core's memory, compression defaults and overrides.
#include <gtest/gtest.h>

#include "quarn_dma_config.h"

namespace {

uint32_t Offset(uint32_t entry) {
    return entry & 0xFFFF;
}
uint32_t Size(uint32_t entry) {
    return entry >> 16;
}

TEST(DMAConfigDec, Lcu32With8BitContentGivesTheBaseSizesAndTheSecondPassFactor) {
    QuarnDmaStreamConfig config{};
    QuarnDmaRegisterImage image{};
    config.lineWidth = 1920;
    config.pictureHeight = 1088;
    config.lcuSizeCode = 5;
    config.secondSecondary = 1; // shows P2 and P3
    const uint32_t total = DMAConfigDec(&config, &image);
    EXPECT_EQ(config.partition[0], 60u << 16);          // P0 = 60
    EXPECT_EQ(config.partition[1], 60u | 36u << 16);    // P1 = 36
    EXPECT_EQ(Size(config.partition[2]), 176u / 4 * 5); // c 56 -> 176
    EXPECT_EQ(Size(config.partition[3]), 112u / 4 * 5); // d 40 -> 112
    EXPECT_EQ(config.partition[4], config.partition[0]);
    EXPECT_EQ(Offset(config.partition[10]), 60u + 36 + 220 + 140);
    EXPECT_EQ(total, 60u + 36 + 220 + 140 + 256 + 128);
    EXPECT_EQ(image.control, 1u << 14);
    EXPECT_EQ(image.lumaLine, 1920u | 1088u << 16);
    EXPECT_EQ(image.chromaLine, 1920u | 544u << 16);
    EXPECT_EQ(image.burstCount, 4u);
    EXPECT_EQ(image.accessPattern, 0x10001u);
    EXPECT_EQ(image.byteIndex[1], 0x07060504u);
}

TEST(DMAConfigDec, APartitionAboveTheCoreMemoryIsReportedNotStopped) {
    // 10-bit, LCU 64, second pass 0, secondary output: 2000 units.
    QuarnDmaStreamConfig config{};
    QuarnDmaRegisterImage image{};
    config.lineWidth = 4096;
    config.pictureHeight = 2176;
    config.lcuSizeCode = 6;
    config.tenBit = 1;
    config.secondaryOutput = 1;
    EXPECT_EQ(DMAConfigDec(&config, &image), 2000u);
    EXPECT_GT(DMAConfigDec(&config, &image), QUARN_DMA_INTERNAL_UNITS);
    EXPECT_EQ(image.burstCount, 3u);
}

TEST(DMAConfigDec, AnUnknownLcuSizeLeavesEverySizeZero) {
    QuarnDmaStreamConfig config{};
    QuarnDmaRegisterImage image{};
    config.lcuSizeCode = 7;
    EXPECT_EQ(DMAConfigDec(&config, &image), 384u);
    EXPECT_EQ(config.partition[0], 0u);
    EXPECT_EQ(config.partition[1], 0u);
}

} // namespace
