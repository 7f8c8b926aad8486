// The picture-level engine words of H.265 pictures: the CTB and transform fields of VSP 0xE20, the bit
// depths and single-stage bit, the scaling-list words of the parameter set that has lists, the uniform tile
// starts and the tile start table.
#include <gtest/gtest.h>

#include <vector>

#include "h265_decoder.h"
#include "h265_hw_frame.h"

namespace {

// Checks engine words computed from hand-filled parameter sets, without parsing a bitstream. A
// test builds a picture, changes SPS or PPS fields, optionally completes the tile grid, then has
// the words filled and compares single registers or bit fields. The grid must be completed first,
// because the tile starts are derived from the sizes it leaves in the PPS. The PPS points into its
// own picture object, so a copied picture would still use the original's tile sizes.
struct Picture {
    H265Sps sps{};
    H265Pps pps{};
    // Column widths come first, followed directly by the row heights, both in CTBs; there is room
    // for 40 entries in total.
    uint16_t tileSizes[2 * 20]{};

    Picture(uint32_t width, uint32_t height, uint32_t ctbLog2) {
        sps.pic_width_in_luma_samples = static_cast<uint16_t>(width);
        sps.pic_height_in_luma_samples = static_cast<uint16_t>(height);
        sps.chroma_format_idc = 1;
        sps.CtbLog2SizeY = static_cast<uint8_t>(ctbLog2);
        sps.CtbSizeY = static_cast<uint8_t>(1u << ctbLog2);
        sps.MinCbLog2SizeY = 3;
        sps.MinTbLog2SizeY = 2;
        sps.MaxTbLog2SizeY = 5;
        // Rounds up so that a partial CTB at the edge counts: 1080 lines in CTBs of 64 give (1080
        // + 63) >> 6 = 17 rows, the last one only partly covered.
        sps.PicWidthInCtbsY = static_cast<uint16_t>((width + sps.CtbSizeY - 1) >> ctbLog2);
        sps.PicHeightInCtbsY = static_cast<uint16_t>((height + sps.CtbSizeY - 1) >> ctbLog2);
        sps.pcm_sample_bit_depth_luma = 8;
        sps.pcm_sample_bit_depth_chroma = 8;
        pps.tileSizes = tileSizes;
    }
    // Uniform tiles completed against the SPS as the first slice segment does.
    void UniformTiles(uint32_t columns, uint32_t rows) {
        pps.tiles_enabled_flag = 1;
        pps.uniform_spacing_flag = 1;
        pps.num_tile_columns = static_cast<uint16_t>(columns);
        pps.num_tile_rows = static_cast<uint16_t>(rows);
        // Static and shared between calls, so it is cleared before each use; it keeps pointers to
        // this picture's parameter sets afterwards.
        static H265Decoder decoder;
        decoder = H265Decoder{};
        decoder.params.activeSps = &sps;
        decoder.params.activePps = &pps;
        h265DecCompleteTileSizes(&decoder);
        ASSERT_EQ(decoder.reader.errorCode, 0u);
    }
    // Refills the words from the current parameter sets at each call, so a test can change a flag
    // and call again. Omitted settings are zero.
    H265FrameWords Words(H265FrameSettings settings = {}) const {
        H265FrameWords words;
        h265HWFillFrame(&sps, &pps, settings, &words);
        return words;
    }
};

TEST(H265HwFrame, A1080pMainPictureIn64x64CtbsFillsTheCtbFieldsOfE20) {
    Picture picture(1920, 1080, 6);
    const H265FrameWords words = picture.Words();
    const uint32_t e20 = h265HWFrameWord(words, true, 0xE20);
    EXPECT_EQ((e20 >> 5) & 7, 6u);
    EXPECT_EQ((e20 >> 11) & 7, 6u);
    EXPECT_EQ((e20 >> 18) & 3, 2u);
    EXPECT_EQ((e20 >> 8) & 7, 3u) << "MinCbLog2SizeY";
    EXPECT_EQ((e20 >> 14) & 7, 4u) << "CtbLog2 - MinTbLog2";
    EXPECT_EQ(e20 >> 31, 1u);
    EXPECT_EQ((e20 >> 28) & 1, 1u) << "deblocking possible";
    // The two register sets pack the size in opposite order: here the height is in the low half,
    // while 0x2008 has the width there.
    EXPECT_EQ(h265HWFrameWord(words, true, 0xC04), 1080u | 1920u << 16);
    EXPECT_EQ(h265HWFrameWord(words, true, 0xC00), 9u | 1u << 14);
    EXPECT_EQ(h265HWFrameWord(words, false, 0x2008), 1920u | 1080u << 16);
    EXPECT_EQ(words.tileWord, 0u) << "no tiles";
}

TEST(H265HwFrame, BitDepthsSingleStageAndDeblockingReachTheirBits) {
    Picture picture(352, 288, 4);
    picture.sps.bit_depth_luma_minus8 = 2;
    picture.sps.bit_depth_chroma_minus8 = 2;
    picture.pps.pps_deblocking_filter_disabled_flag = 1;
    const H265FrameWords words = picture.Words({1, 0, 0});
    // The depth fields hold the depth minus 8, so 10-bit samples give 2 at bits 16 and 19. Bit 30
    // follows the first setting.
    EXPECT_EQ(h265HWFrameWord(words, true, 0xC00), 9u | 1u << 14 | 2u << 16 | 2u << 19 | 1u << 23 | 1u << 30);
    EXPECT_EQ(h265HWFrameWord(words, false, 0x1408),
              9u | 1u << 8 | 2u << 16 | 2u << 19 | 1u << 23 | 1u << 30);
    EXPECT_EQ((h265HWFrameWord(words, true, 0xE20) >> 28) & 1, 0u) << "no slice can turn deblocking on";
    EXPECT_EQ((h265HWFrameWord(words, false, 0x2000) >> 8) & 1, 0u);
    // The PPS still disables deblocking here; the permission to override is enough to bring the
    // bit back.
    picture.pps.deblocking_filter_override_enabled_flag = 1;
    EXPECT_EQ((h265HWFrameWord(picture.Words(), true, 0xE20) >> 28) & 1, 1u) << "a slice may override";
}

TEST(H265HwFrame, ScalingWordsComeFromThePpsThenTheSpsThenTheDefaults) {
    Picture picture(352, 288, 4);
    EXPECT_EQ(picture.Words().scaling[0], 0u) << "scaling lists off";
    picture.sps.scaling_list_enabled_flag = 1;
    const H265FrameWords defaults = picture.Words();
    // Bit 31 of the first word marks scaling as enabled and is added to the list value: 0x00777777
    // becomes 0x80777777. The other words carry no such mark.
    EXPECT_EQ(std::vector<uint32_t>(defaults.scaling, defaults.scaling + 3),
              (std::vector<uint32_t>{0x80777777, 0x00777777, 0x77777777}));
    picture.sps.sps_scaling_list_data_present_flag = 1;
    picture.sps.scalingWords[0] = 0x11;
    picture.sps.scalingWords[1] = 0x12;
    EXPECT_EQ(picture.Words().scaling[0], 0x80000011u);
    // The SPS lists stay present, which shows that the PPS lists take precedence.
    picture.pps.pps_scaling_list_data_present_flag = 1;
    picture.pps.scalingWords[0] = 0x21;
    picture.pps.scalingWords[2] = 0x23;
    const H265FrameWords pps = picture.Words();
    EXPECT_EQ(pps.scaling[0], 0x80000021u);
    EXPECT_EQ(pps.scaling[2], 0x23u);
}

TEST(H265HwFrame, Uniform4x3TilesOn1080pStartWhereTheCtbsDivide) {
    Picture picture(1920, 1080, 6); // 30 x 17 CTBs
    picture.UniformTiles(4, 3);
    const H265FrameWords words = picture.Words();
    EXPECT_EQ(words.tileWord, 1u | 3u << 1 | 4u << 15);
    EXPECT_EQ(std::vector<uint32_t>(words.columnStart, words.columnStart + words.columns),
              (std::vector<uint32_t>{0, 448, 960, 1408}));
    EXPECT_EQ(std::vector<uint32_t>(words.rowStart, words.rowStart + words.rows),
              (std::vector<uint32_t>{0, 320, 704}));
    EXPECT_EQ(picture.Words({0, 0, 1}).tileWord, 0u) << "a skipped picture programs no tiles";
    std::vector<uint32_t> table(H265_TILE_TABLE_WORDS);
    ASSERT_TRUE(h265HWBuildTileStartTable(&picture.pps, table.data()));
    // Columns of 7, 8, 7, 8 CTBs and rows of 5, 6, 6: the first tile holds 35 CTBs, the grid all 510.
    EXPECT_EQ(table[1], 35u);
    // Entry i counts the CTBs in the tiles before tile i, row by row: four tiles make up the first
    // tile row, 30 x 5 = 150.
    EXPECT_EQ(table[4], 150u);
    EXPECT_EQ(table[12], 510u);
}

TEST(H265HwFrame, AGridOf4096TilesDoesNotFitTheTileStartTable) {
    Picture picture(1920, 1080, 6);
    picture.pps.tiles_enabled_flag = 1;
    // The table needs one entry more than there are tiles, for the closing total. The refusal has
    // to come from the counts alone, since 64 + 64 sizes would run past the 40 entries the picture
    // holds.
    picture.pps.num_tile_columns = 64;
    picture.pps.num_tile_rows = 64;
    std::vector<uint32_t> table(H265_TILE_TABLE_WORDS, 0xABCD);
    EXPECT_FALSE(h265HWBuildTileStartTable(&picture.pps, table.data()));
    EXPECT_EQ(table[0], 0xABCDu) << "nothing written";
    picture.pps.num_tile_columns = 63;
    picture.pps.num_tile_rows = 65;
    // Tiles of one CTB make each start equal its index, so the last entry is 4095. The sizes need
    // not add up to the picture, as the builder is given only the PPS.
    std::vector<uint16_t> sizes(63 + 65, 1);
    picture.pps.tileSizes = sizes.data();
    EXPECT_TRUE(h265HWBuildTileStartTable(&picture.pps, table.data())) << "4,095 tiles fit";
    EXPECT_EQ(table[4095], 4095u);
}

} // namespace
