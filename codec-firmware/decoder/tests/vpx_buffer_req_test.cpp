// The internal buffers of VP8 and VP9 sessions against the documented figures: the direct-mode limit, the
// bin sizes on either side of the large-frame limit, the persist buffer, the scratch sections and how the
// areas are placed.
#include <gtest/gtest.h>

#include "vpx_buffer_req.h"

namespace {

TEST(VpxBufferReq, DirectModeBelow942081Pixels) {
    struct Case {
        uint32_t width, height;
        bool twoStage;
    };
    for (const Case c : {Case{640, 360, false}, Case{1280, 736, false}, Case{1280, 737, true},
                         Case{176, 144, false}, Case{1920, 1080, true}}) {
        EXPECT_EQ(vpxDec_IsTwoStage(c.width, c.height), c.twoStage) << c.width << "x" << c.height;
    }
    EXPECT_EQ(vpxDec_CalcBinSizes(640, 360, false).total, 4096u);
}

TEST(VpxBufferReq, HeaderBinsTakeSixFifthsUpTo1088LinesOf1080p) {
    // 1920x1088: a = 2,088,960, y = 3,133,440.
    const VpxBinSizes hd = vpxDec_CalcBinSizes(1920, 1088, true);
    EXPECT_EQ(hd.header, 3133440u * 6 / 5);
    EXPECT_EQ(hd.residue, 4u * 3133440);
    EXPECT_EQ(hd.total, hd.header + hd.residue);
    // One macroblock row more: a = 2,119,680, y = 3,179,520, 101/100.
    const VpxBinSizes taller = vpxDec_CalcBinSizes(1920, 1089, true);
    EXPECT_EQ(taller.header, 3179520u * 101 / 100);
    EXPECT_EQ(taller.residue, 4u * 3179520);
    // The first two-stage size: 1280x752 aligned, y = 1,443,840.
    const VpxBinSizes first = vpxDec_CalcBinSizes(1280, 737, true);
    EXPECT_EQ(first.header, 1443840u * 6 / 5);
    EXPECT_EQ(first.residue, 4u * 1443840);
    // The floors: 1 MiB of header bins, 4 MiB of residue bins.
    const VpxBinSizes small = vpxDec_CalcBinSizes(640, 360, true);
    EXPECT_EQ(small.header, 1048576u * 6 / 5);
    EXPECT_EQ(small.residue, 4194304u);
}

TEST(VpxBufferReq, PersistAndInputSizes) {
    EXPECT_EQ(vpxDec_PersistSize(true), 9001472u);
    EXPECT_EQ(vpxDec_PersistSize(false), 23040u);
    EXPECT_EQ(vpxDec_InputBufferSize(1920, 1080), 3110400u);
    EXPECT_EQ(vpxDec_InputBufferSize(176, 144), 38144u);
}

TEST(VpxBufferReq, ScratchSectionsOfBothCodecs) {
    uint32_t vp9[VPX_SCRATCH_SECTIONS + 1];
    // 1920x1080, superblocks of 64: W = 1920, n = 30.
    const uint32_t vp9Total = vpxDec_CalcScratchSizes(true, 1920, 1080, vp9);
    const uint32_t vp9Expected[] = {4352, 19200, 9728, 9728, 256, 256, 5376, 15616, 0};
    uint32_t sum = 0;
    for (uint32_t i = 0; i <= VPX_SCRATCH_SECTIONS; ++i) {
        EXPECT_EQ(vp9[i], vp9Expected[i]) << "VP9 section " << i + 1;
        sum += vp9Expected[i];
    }
    EXPECT_EQ(vp9Total, sum);
    uint32_t vp8[VPX_SCRATCH_SECTIONS + 1];
    // 176x144, superblocks of 32: W = 192, n = 6; 11 x 9 macroblocks.
    (void)vpxDec_CalcScratchSizes(false, 176, 144, vp8);
    const uint32_t vp8Expected[] = {768, 2048, 1024, 1024, 256, 256, 768, 768, 1792};
    for (uint32_t i = 0; i <= VPX_SCRATCH_SECTIONS; ++i) {
        EXPECT_EQ(vp8[i], vp8Expected[i]) << "VP8 section " << i + 1;
    }
}

TEST(VpxBufferReq, CarvingRefusesWhatDoesNotFit) {
    const uint32_t persist[] = {88320, 8912896, 256};
    uint32_t starts[3] = {};
    EXPECT_EQ(vpxDec_CarveSections(0x10000000, 256, persist, 3, 9001471, starts), 0u);
    EXPECT_EQ(starts[0], 0u);
    EXPECT_EQ(vpxDec_CarveSections(0x10000000, 256, persist, 3, 9001472, starts), 9001472u);
    EXPECT_EQ(starts[1], 0x10000000u + 88320);
    EXPECT_EQ(starts[2], 0x10000000u + 88320 + 8912896);
    // Sections are started on the alignment.
    const uint32_t odd[] = {100, 100};
    EXPECT_EQ(vpxDec_CarveSections(0x1000, 256, odd, 2, 4096, starts), 356u);
    EXPECT_EQ(starts[1], 0x1100u);
}

TEST(VpxBufferReq, BinAreasOfBothModes) {
    const VpxBinSizes hd = vpxDec_CalcBinSizes(1920, 1088, true);
    const VpxBinAreas twoStage = vpxDec_PlaceBinAreas(0x20000010, 256, hd, true);
    EXPECT_EQ(twoStage.bin1, 0x20000100u);
    EXPECT_EQ(twoStage.bin2, 0x20000100u + ((hd.header + 255) & ~255u));
    const VpxBinAreas direct =
        vpxDec_PlaceBinAreas(0x20000000, 256, vpxDec_CalcBinSizes(640, 360, false), false);
    EXPECT_EQ(direct.bin2, 0x20000800u);
    EXPECT_EQ(direct.end, 0x20001000u);
}

} // namespace
