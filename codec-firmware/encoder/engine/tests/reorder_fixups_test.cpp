// The Reorder's fix-ups of a finished frame: parameter sets put in front of an IDR picture only when both
// fit the buffer, length prefixes over the start codes, the VP8 frame tag and size header, and the flags
// and picture type the host reads in the fill-buffer done.
#include <gtest/gtest.h>

#include <vector>

#include "quarn_venc_prefix.h"
#include "quarn_venc_reorder_fixups.h"

namespace {

TEST(ParamSetInsertion, MovesTheFrameUpAndPutsTheSetsInFront) {
    std::vector<uint8_t> buffer = {0, 0, 0, 1, 0x26, 0xAA, 0xBB, 0, 0, 0, 0, 0};
    const uint8_t sets[3] = {0x40, 0x42, 0x44};
    EXPECT_EQ(QuarnVencInsertParamSets(buffer.data(), 7, 12, sets, 3), 10u);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x40, 0x42, 0x44, 0, 0, 0, 1, 0x26, 0xAA, 0xBB, 0, 0}));
}

TEST(ParamSetInsertion, AFrameThatFillsTheBufferIsLeftAsItIs) {
    std::vector<uint8_t> buffer(16, 0x55);
    const std::vector<uint8_t> before = buffer;
    const uint8_t sets[4] = {1, 2, 3, 4};
    EXPECT_EQ(QuarnVencInsertParamSets(buffer.data(), 13, 16, sets, 4), 0u) << "13 + 4 bytes in 16";
    EXPECT_EQ(buffer, before) << "nothing is written past the end or moved";
    EXPECT_EQ(QuarnVencInsertParamSets(buffer.data(), 12, 16, sets, 4), 16u) << "exactly full fits";
}

TEST(LengthPrefixes, ReplaceEachSlicesStartCodeWithItsLength) {
    // Two slices of 9 and 7 bytes (start codes included) and a third whose prefix would pass the end.
    std::vector<uint8_t> buffer = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 0, 0, 0, 1, 0x65, 5, 6};
    VencReorderEntry e{};
    e.sliceCount = 3;
    e.sliceSizes[0] = 9;
    e.sliceOffsets[0] = 0;
    e.sliceSizes[1] = 7;
    e.sliceOffsets[1] = 9;
    e.sliceSizes[2] = 8;
    e.sliceOffsets[2] = 14;
    EXPECT_EQ(QuarnVencWriteLengthPrefixes(buffer.data(), static_cast<uint32_t>(buffer.size()), &e, 4), 2u);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0, 5, 0x65, 1, 2, 3, 4, 0, 0, 0, 3, 0x65, 5, 6}));
}

TEST(Vp8Header, KeyFrameOfFortyAndAHundredBytes) {
    // The area as the stream processor wrote it: the frame-size word, then the tag with its key-frame bit
    // and version, show-frame bit set.
    uint8_t area[16] = {};
    area[12] = 0x10; // show_frame (bit 4), key frame (bit 0 clear), version 0
    const uint32_t length = QuarnVencVp8FixHeader(area, 40 * 8 - 100, 100, 100 * 8, true);
    EXPECT_EQ(length, 140u);
    const uint32_t tag = area[12] | area[13] << 8 | area[14] << 16;
    EXPECT_EQ(tag >> 5, 18u) << "first_part_size";
    EXPECT_EQ(tag & 0x1Fu, 0x10u) << "the tag's low bits are kept";
    EXPECT_EQ(area[0] | area[1] << 8, 128) << "the frame-size word the host's frame is measured by";
    EXPECT_EQ(QuarnVencVp8FixHeader(area, 40 * 8, 0, 0, true), 0u) << "no token partition: nothing to send";
}

struct FbdCase {
    const char* name;
    uint32_t codec;
    uint8_t frameType, idr, eosKind2;
    uint32_t filled, flagsIn;
    uint8_t grid;
    uint32_t partition, partitions;
    uint32_t flags, pictureType;
};

void PrintTo(const FbdCase& c, std::ostream* os) {
    *os << c.name;
}

class FbdKind : public ::testing::TestWithParam<FbdCase> {};

TEST_P(FbdKind, FlagsAndPictureType) {
    const FbdCase& c = GetParam();
    VencReorderEntry e{};
    e.head.lead.frameType = c.frameType;
    e.head.lead.idr = c.idr;
    e.head.lead.eosKind2 = c.eosKind2;
    e.head.nFlags = c.flagsIn;
    e.nFilledLen = c.filled;
    e.partition_index = c.partition;
    const VencFbdKind k = QuarnVencFbdKind(&e, {c.codec, 0, c.grid, c.partitions});
    EXPECT_EQ(k.flags, c.flags);
    EXPECT_EQ(k.pictureType, c.pictureType);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FbdKind,
    ::testing::Values(FbdCase{"h264_idr", QUARN_VENC_CODEC_H264, 0, 1, 0, 100, 0, 0, 0, 0, 0x20, 8},
                      FbdCase{"h264_i_not_idr", QUARN_VENC_CODEC_H264, 0, 0, 0, 100, 0, 0, 0, 0, 0, 1},
                      FbdCase{"hevc_i", QUARN_VENC_CODEC_HEVC, 0, 0, 0, 100, 0, 0, 0, 0, 0x20, 1},
                      FbdCase{"vp8_key", QUARN_VENC_CODEC_VP8, 0, 0, 0, 100, 0, 0, 0, 0, 0x20, 1},
                      FbdCase{"b_frame", QUARN_VENC_CODEC_H264, 2, 0, 0, 100, 0, 0, 0, 0, 0, 4},
                      // A dropped frame: no picture type; the input's end of stream is cleared, the entry's
                      // own end of stream set.
                      FbdCase{"dropped_end", QUARN_VENC_CODEC_H264, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0},
                      FbdCase{"dropped", QUARN_VENC_CODEC_H264, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
                      FbdCase{"grid_partial", QUARN_VENC_CODEC_HEVC, 0, 1, 1, 100, 0, 1, 1, 4, 0x420, 8},
                      FbdCase{"grid_last", QUARN_VENC_CODEC_HEVC, 0, 1, 1, 100, 0, 1, 3, 4, 0x31, 8}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
