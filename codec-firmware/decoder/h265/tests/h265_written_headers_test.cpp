// H.265 headers the test writes itself, for what no encoder here makes: the values the parsers refuse or
// mend (sizes and counts taken as read, coding-block sizes for every profile, tiles against the active
// SPS, long-term totals, entry points, rising slice addresses, list entries), the stores (never parsing
// into the active record), the engine-parsed scaling lists and reference sets, the order count and the
// skipping of leading pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "h265_parser_rig.h"
#include "h265_rps.h"
#include "h265_writer.h"
#include "hal_memory.h"

namespace {

using namespace h265test;
using namespace codecstreams;

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> stream;
    for (const auto& unit : units) {
        stream.insert(stream.end(), unit.begin(), unit.end());
    }
    return stream;
}

// Every unit through its parser, with the picture bookkeeping of the walk; the errors and a probe run
// after each unit.
struct Outcome {
    // One entry per unit, parameter sets included: with an SPS and a PPS in front, the first slice
    // is entry 2.
    std::vector<uint32_t> errors;
    // Runs in step with pocs; a skipped picture has an order count too.
    std::vector<bool> skipped; // per slice segment that began a picture
    std::vector<int32_t> pocs;
};

// Parses the stream on a fresh rig, doing the walk's work around each unit. The probe sees the
// decoder after each unit, refused ones too, and must copy what it wants to keep, since the rig
// ends with this function.
Outcome ParseAll(const std::vector<uint8_t>& stream,
                 const std::function<void(H265Decoder&, size_t)>& probe = {}) {
    Outcome run;
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        size_t index = 0;
        for (const Unit& unit : SplitUnits(stream)) {
            const uint32_t type = (stream[unit.offset] >> 1) & 0x3Fu;
            const bool vcl = type <= H265_NAL_CRA && (type <= 9 || type >= H265_NAL_BLA_W_LP);
            if (vcl && (stream[unit.offset + 2] & 0x80u) != 0) {
                d.sliceCount = 0;
            }
            // Told to the decoder before the unit itself is parsed, so the next picture already
            // meets the ended sequence.
            if (type == H265_NAL_EOS) {
                h265DecEndOfSequence(&d);
            }
            const uint32_t error = ParserRig::ParseUnit(d, unit);
            run.errors.push_back(error);
            // A refused segment leaves the picture state alone: it adds no entry to skipped or
            // pocs and is not saved as the previous slice.
            if (vcl && error == 0) {
                if (d.sliceCount == 0 || h265DecIsNewPicture(&d)) {
                    // The skip is decided before the order count is read.
                    run.skipped.push_back(h265DecDecideSkip(&d));
                    run.pocs.push_back(d.poc.PicOrderCntVal);
                    h265DecSavePrevSliceInfo(&d, true);
                    d.sliceCount = 0;
                }
                ++d.sliceCount;
            }
            // The default probe is an empty function, which must not be called.
            if (probe) {
                probe(d, index);
            }
            ++index;
        }
    });
    return run;
}

uint32_t SpsError(const H265SpsFields& sps) {
    return ParseAll(WriteH265Sps(sps)).errors.at(0);
}

TEST(H265WrittenSps, CodingBlockSizesAreCheckedAsReadForEveryProfile) {
    struct Case {
        uint32_t compatibility; // 0: profile code 77; flag 2: 88, as x265's Main streams
        uint64_t minCbMinus3;
        uint64_t diff;
        uint32_t expected;
    };
    // The smallest block has 3 + minCbMinus3 bits and the CTB diff more. 0 and 1 give 8 and 16, 0
    // and 3 give 8 and 64. Refused are a CTB of 8 (0, 0), of 128 (0, 4 and 3, 1) and a smallest
    // block of 128 (4, 0). The last two rows repeat this without compatibility flag 2, so the
    // check may not hang on one profile.
    const Case cases[] = {
        {0x60000000, 0, 1, 0},   {0x60000000, 0, 3, 0},   {0x60000000, 4, 0, 127},
        {0x60000000, 0, 4, 127}, {0x60000000, 0, 0, 127}, {0x60000000, 1ull << 31, 0, 127},
        {0x40000000, 3, 1, 127}, {0x40000000, 0, 0, 127},
    };
    for (const Case& c : cases) {
        H265SpsFields sps;
        sps.compatibility = c.compatibility;
        sps.log2MinCbMinus3 = c.minCbMinus3;
        sps.log2DiffMaxMinCb = c.diff;
        EXPECT_EQ(SpsError(sps), c.expected) << c.minCbMinus3 << " " << c.diff;
    }
}

TEST(H265WrittenSps, SizesOutsideTheRecordOrTheHardwareAreUnsupported) {
    struct Case {
        uint64_t width;
        uint64_t height;
        uint32_t keptWidth;
    };
    // 0 and 65,536 up do not fit the record (kept as 176x144); 8192x8192 exceeds the hardware (kept).
    const Case cases[] = {
        {0, 144, 176}, {176, 0, 176}, {65536, 144, 176}, {65536 + 176, 144, 176}, {8192, 8192, 8192}};
    for (const Case& c : cases) {
        H265SpsFields sps;
        sps.width = c.width;
        sps.height = c.height;
        H265Sps record{};
        const Outcome run = ParseAll(WriteH265Sps(sps), [&](H265Decoder& d, size_t) {
            // The slot stays null if the SPS is not stored; the zeroed record then fails the check
            // below instead of the probe following a null pointer.
            if (d.params.sps[0] != nullptr) {
                record = *d.params.sps[0];
            }
        });
        // An unsupported size is a mark in the stored record, not a parse error.
        EXPECT_EQ(run.errors.at(0), 0u);
        EXPECT_NE(record.unsupported, 0u) << c.width << "x" << c.height;
        EXPECT_EQ(record.pic_width_in_luma_samples, c.keptWidth);
    }
}

TEST(H265WrittenSps, WindowOffsetsAreComparedInLumaSamples) {
    struct Case {
        uint64_t offsets[4];
        uint16_t kept[4];
    };
    const Case cases[] = {
        {{43, 44, 0, 0}, {43, 44, 0, 0}},               // 2 x 87 = 174 < 176
        {{44, 44, 0, 0}, {0, 0, 0, 0}},                 // 2 x 88 = 176: nothing would be left
        {{0, 0, 36, 36}, {0, 0, 0, 0}},                 // 2 x 72 = 144
        {{0, 0, 1, 2}, {0, 0, 1, 2}},                   // the 346x282 kind of window
        {{1ull << 31, 1ull << 31, 0, 0}, {0, 0, 0, 0}}, // sums that would wrap 32 bits
    };
    for (const Case& c : cases) {
        H265SpsFields sps;
        sps.window = true;
        // Left, right, top, bottom: the order of the four checks below.
        std::memcpy(sps.windowOffsets, c.offsets, sizeof c.offsets);
        H265Sps record{};
        ParseAll(WriteH265Sps(sps), [&](H265Decoder& d, size_t) { record = *d.params.sps[0]; });
        // An offset counts two luma samples in 4:2:0. A window that would leave nothing of the
        // picture is stored as zeros, so the full picture is shown.
        EXPECT_EQ(record.conf_win_left_offset, c.kept[0]);
        EXPECT_EQ(record.conf_win_right_offset, c.kept[1]);
        EXPECT_EQ(record.conf_win_top_offset, c.kept[2]);
        EXPECT_EQ(record.conf_win_bottom_offset, c.kept[3]);
    }
}

TEST(H265WrittenSps, ChromaFormatOtherThan420IsStoredUnsupportedThenReplaced) {
    H265SpsFields yuv422;
    yuv422.chromaFormat = 2;
    H265SpsFields yuv420;
    yuv420.width = 352;
    std::vector<H265Sps> records;
    // Both SPS go to slot 0. The record is copied after each unit, so the first is seen before the
    // second takes its place.
    ParseAll(Join({WriteH265Sps(yuv422), WriteH265Sps(yuv420)}),
             [&](H265Decoder& d, size_t) { records.push_back(*d.params.sps[0]); });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].unsupported, 0u);
    EXPECT_EQ(records[0].pic_width_in_luma_samples, 176);
    EXPECT_EQ(records[0].pic_height_in_luma_samples, 144);
    EXPECT_EQ(records[1].unsupported, 0u);
    EXPECT_EQ(records[1].pic_width_in_luma_samples, 352);
}

TEST(H265WrittenSps, BufferingAndReorderAreBoundedBySixteen) {
    H265SpsFields sps;
    // Buffering minus one, reordering, latency: 20 means 21 buffers. Both 21 and 20 are brought
    // down to 16.
    sps.ordering = {{20, 20, 3}};
    H265Sps record{};
    ParseAll(WriteH265Sps(sps), [&](H265Decoder& d, size_t) { record = *d.params.sps[0]; });
    EXPECT_EQ(record.max_dec_pic_buffering[0], 16);
    EXPECT_EQ(record.num_reorder_pics[0], 16);
    EXPECT_EQ(h265SpsMaxDecPicBuffering(&record), 16);
    // Three sub-layers without ordering information: one triple, in entry 0.
    H265SpsFields layers;
    layers.subLayersMinus1 = 2;
    layers.orderingInfo = false;
    layers.ordering = {{3, 1, 0}};
    ParseAll(WriteH265Sps(layers), [&](H265Decoder& d, size_t) { record = *d.params.sps[0]; });
    // The sub-layer count is 2 + 1, while only entry 0 is filled (3 + 1 = 4 buffers). The zero in
    // entry 1 shows that the triple is not copied to the other layers.
    EXPECT_EQ(record.subLayerCount, 3);
    EXPECT_EQ(record.max_dec_pic_buffering[0], 4);
    EXPECT_EQ(record.max_dec_pic_buffering[1], 0);
}

TEST(H265WrittenSps, ANewSpsNeverOverwritesTheActiveRecord) {
    H265SpsFields first;
    first.width = 352;
    // A copy of the first, so it has the same id and aims at the slot whose record is active.
    H265SpsFields replacement = first;
    replacement.width = 640;
    H265SpsFields other;
    other.id = 1;
    other.width = 1280;
    const auto stream =
        Join({WriteH265Sps(first), WriteH265Sps(replacement), WriteH265Sps(other), WriteH265Sps(other)});
    std::vector<uint32_t> activeWidths;
    ParseAll(stream, [&](H265Decoder& d, size_t index) {
        // The active record is set once, after the first unit, and stays the same for the three
        // units that follow.
        if (index == 0) {
            h265DecActivateSps(&d, d.params.sps[0]); // a picture of the first SPS is in progress
        }
        // Reads through the active pointer after each unit. Had the second SPS been parsed into
        // that record, 640 would show up here. The last two units repeat this for id 1, where the
        // stored record is not active.
        activeWidths.push_back(d.params.activeSps->pic_width_in_luma_samples);
    });
    EXPECT_EQ(activeWidths, (std::vector<uint32_t>{352, 352, 352, 352}));
}

TEST(H265WrittenSps, ReferenceSetsAreParsedPredictedAndClamped) {
    H265SpsFields sps;
    sps.ordering = {{5, 2, 0}}; // max_dec_pic_buffering 6
    H265RpsFields explicitSet;
    explicitSet.negative = {{0, true}, {1, false}}; // -1, -3
    explicitSet.positive = {{1, true}};             // +2
    H265RpsFields predicted;                        // from set 0 with deltaRps -1
    predicted.interPrediction = true;
    predicted.deltaRpsSign = true;
    // Four flags for a reference set of three pictures: -1, -3, +2 and, last, the reference
    // itself.
    predicted.usedByCurrPic = {true, false, true, true};
    predicted.useDelta = {true, true, true, true}; // -4 kept, but not used
    H265RpsFields clamped;
    // Six distances coded as 0, each one step further: -1 to -6.
    clamped.negative = {{0, true}, {0, true}, {0, true}, {0, true}, {0, true}, {0, true}};
    // The parser stops at the buffering of 6 and does not refuse the SPS. Only six pairs follow
    // the count of 20, so reading six keeps it in step with the bits behind them.
    clamped.numNegativeOverride = 20; // 20 announced, the six read
    clamped.positive = {};
    sps.sets = {explicitSet, predicted, clamped};
    H265Sps record{};
    std::vector<H265StRps> sets;
    const Outcome run = ParseAll(WriteH265Sps(sps), [&](H265Decoder& d, size_t) {
        for (uint32_t i = 0; i < 3; ++i) {
            sets.push_back(*d.params.sps[0]->stRps[i]);
        }
        record = *d.params.sps[0];
    });
    EXPECT_EQ(run.errors.at(0), 0u);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].NumNegativePics, 2);
    EXPECT_EQ(sets[0].DeltaPoc[0], -1);
    EXPECT_EQ(sets[0].DeltaPoc[1], -3);
    EXPECT_EQ(sets[0].DeltaPoc[2], 2);
    EXPECT_EQ(sets[0].UsedByCurrPic[1], 0);
    // Predicted: -1-1 = -2, -3-1 = -4 (not used), 2-1 = +1, and deltaRps itself -1.
    EXPECT_EQ(sets[1].NumNegativePics, 3);
    EXPECT_EQ(sets[1].NumPositivePics, 1);
    // deltaRps itself comes first because the negative side is ordered closest first; the positive
    // picture follows the three negative ones in the same array.
    const int32_t expected[] = {-1, -2, -4, 1};
    const uint8_t used[] = {1, 1, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sets[1].DeltaPoc[i], expected[i]) << i;
        EXPECT_EQ(sets[1].UsedByCurrPic[i], used[i]) << i;
    }
    EXPECT_EQ(sets[2].NumNegativePics, 6);
    EXPECT_EQ(sets[2].NumPositivePics, 0);
    EXPECT_EQ(sets[2].DeltaPoc[5], -6);
    EXPECT_EQ(record.num_short_term_ref_pic_sets, 3);
}

TEST(H265WrittenSps, ScalingListsComeFromTheEngineIntoAPoolBuffer) {
    H265SpsFields sps;
    sps.scalingLists = true;
    // Each number is a difference to the entry before, starting from 8: 8 + 8 = 16, then one more
    // each time up to 31.
    sps.codedList = {8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}; // 16, 17, ..., 31
    std::vector<uint8_t> lists;
    H265Sps record{};
    const Outcome run = ParseAll(WriteH265Sps(sps), [&](H265Decoder& d, size_t) {
        record = *d.params.sps[0];
        // The address is a firmware one. The bytes are copied while the rig still holds the
        // buffer.
        const auto* bytes = static_cast<const uint8_t*>(hal_fw_ptr(record.scalingAddress));
        lists.assign(bytes, bytes + 1000);
    });
    EXPECT_EQ(run.errors.at(0), 0u);
    EXPECT_NE(record.scalingBuffer, nullptr);
    EXPECT_EQ(record.scalingWords[0], 1u);       // list 0 coded
    // Bits 1 to 19, so together with bit 0 above the 20 lists are each marked once.
    EXPECT_EQ(record.scalingWords[1], 0xFFFFEu); // the 19 others default
    // 6 x 16 + 6 x 64 + 6 x 64 + 2 x 64 = 992 bytes of lists, then 8 DC values. The 8x8 lists
    // therefore start at 96 and the DC values at 992.
    EXPECT_EQ(record.scalingWords[2], 1000u);
    ASSERT_EQ(lists.size(), 1000u);
    EXPECT_EQ(lists[0], 16);
    EXPECT_EQ(lists[15], 31);
    EXPECT_EQ(lists[16], 16);       // 4x4 defaults are flat
    EXPECT_EQ(lists[96 + 63], 115); // the 8x8 intra default's last entry
    EXPECT_EQ(lists[992], 16);      // DC of the defaults
}

TEST(H265WrittenSps, ScalingListsWithoutAFreeBufferRefuseTheSps) {
    // Nothing waits for a buffer in the forward path: the pictures that would give one back retire later.
    H265SpsFields sps;
    sps.scalingLists = true;
    uint32_t error = 0;
    // Starts as true, and error as 0, so the test fails if the callback never runs.
    bool stored = true;
    ParserRig rig;
    const auto stream = WriteH265Sps(sps);
    rig.Run(
        stream,
        [&](H265Decoder& d) {
            error = ParserRig::ParseUnit(d, SplitUnits(stream).at(0));
            stored = d.params.sps[0] != nullptr;
        },
        0);
    // The SPS is given up as a whole: the error is reported and slot 0 stays empty.
    EXPECT_EQ(error, 45u);
    EXPECT_FALSE(stored);
}

TEST(H265WrittenPps, CountsAreCheckedAsRead) {
    struct Case {
        uint64_t l0Minus1;
        uint64_t l1Minus1;
        uint32_t expected;
    };
    // 14 means 15 entries, the most that is accepted. 255 + 1 = 256 would be 0 in 8 bits, and 2^32
    // - 2 is the largest number this coding can hold, so the check has to look at the value as
    // read.
    const Case cases[] = {{14, 14, 0}, {15, 0, 74}, {0, 15, 74}, {255, 0, 74}, {(1ull << 32) - 2, 0, 74}};
    const H265SpsFields sps;
    for (const Case& c : cases) {
        H265PpsFields pps;
        pps.l0DefaultMinus1 = c.l0Minus1;
        pps.l1DefaultMinus1 = c.l1Minus1;
        // Unit 1 is the PPS; the SPS before it gives it something to refer to.
        EXPECT_EQ(ParseAll(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps)})).errors.at(1), c.expected)
            << c.l0Minus1;
    }
}

TEST(H265WrittenPps, TileCountsAreRefusedAtParse) {
    struct Case {
        uint64_t width;
        uint64_t columnsMinus1;
        uint64_t rowsMinus1;
        uint32_t expected;
    };
    // The CTBs are 16 samples wide, so 176x144 is 11x9 of them. The last two rows stand on both
    // sides of a limit: 160 columns pass and 161 do not, although the picture is 162 CTBs wide.
    const Case cases[] = {
        {176, 10, 8, 0},     // 11x9 CTBs, one tile per CTB
        {176, 11, 0, 74},    // more columns than CTBs
        {176, 65535, 0, 74}, // a count that wraps 16 bits to 0
        {2592, 160, 0, 74},  // 162 CTBs wide, 161 columns: beyond the FIFOs
        {2592, 159, 0, 0},
    };
    for (const Case& c : cases) {
        H265SpsFields sps;
        sps.width = c.width;
        H265PpsFields pps;
        pps.tiles = true;
        pps.columnsMinus1 = c.columnsMinus1;
        pps.rowsMinus1 = c.rowsMinus1;
        EXPECT_EQ(ParseAll(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps)})).errors.at(1), c.expected)
            << c.columnsMinus1;
    }
}

// A picture whose first slice segment completes the tile sizes: its error and the layout left.
struct Tiles {
    uint32_t error;
    uint8_t enabled;
    std::vector<uint16_t> sizes;
};

// The probe overwrites the result after each unit, so what comes back is the state after the last
// one; the slice has to end the stream.
Tiles FirstSliceTiles(const std::vector<uint8_t>& stream) {
    Tiles tiles{};
    ParseAll(stream, [&](H265Decoder& d, size_t) {
        const H265Pps* pps = d.params.activePps;
        tiles.error = d.reader.errorCode;
        tiles.enabled = pps->tiles_enabled_flag;
        // Columns first, then rows. If no sizes are held, the range is empty and no pointer is
        // followed.
        tiles.sizes.assign(pps->tileSizes,
                           pps->tileSizes +
                               (pps->tileSizes != nullptr ? pps->num_tile_columns + pps->num_tile_rows : 0));
    });
    return tiles;
}

TEST(H265WrittenPps, UniformTilesOfA1080pPictureStartWhereTheStandardPutsThem) {
    H265SpsFields sps;
    sps.width = 1920;
    sps.height = 1080;
    // 3 + 3 = 6 bits give 64; 1920 / 64 = 30, and 1080 / 64 is rounded up to 17.
    sps.log2DiffMaxMinCb = 3; // 64x64 CTBs: 30x17
    H265PpsFields pps;
    pps.tiles = true;
    pps.columnsMinus1 = 3;
    pps.rowsMinus1 = 2;
    H265SliceFields slice;
    slice.nalType = 19;
    slice.sliceType = 2;
    const Tiles tiles =
        FirstSliceTiles(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps), WriteH265Slice(slice, pps, sps)}));
    EXPECT_EQ(tiles.error, 0u);
    // Four columns and three rows.
    ASSERT_EQ(tiles.sizes.size(), 7u);
    // Columns start at 0, 448, 960, 1408 and rows at 0, 320, 704 luma samples.
    EXPECT_EQ(tiles.sizes, (std::vector<uint16_t>{7, 8, 7, 8, 5, 6, 6}));
}

TEST(H265WrittenPps, TilesThatDoNotFitTheActiveSpsAreTurnedOff) {
    H265SpsFields wide;
    H265SpsFields narrow = wide;
    // A copy of the wide one, so the id is the same and it replaces that SPS under a PPS already
    // parsed.
    narrow.width = 48; // 3 CTBs
    H265PpsFields uniform;
    uniform.tiles = true;
    uniform.columnsMinus1 = 3;
    H265PpsFields explicitSizes = uniform;
    explicitSizes.uniform = false;
    // Widths are coded minus one: 65,535 + 1 cut to 16 bits would be 0 and would seem to fit.
    explicitSizes.widthsMinus1 = {65535, 0, 0}; // 65,536 CTBs: no wrap to 0
    H265PpsFields overflow = explicitSizes;
    overflow.widthsMinus1 = {4, 4, 0}; // 5 + 5 + 1 = 11: nothing left for the last column
    H265SliceFields slice;
    slice.nalType = 19;
    slice.sliceType = 2;
    struct Case {
        std::vector<uint8_t> stream;
        uint32_t error;
        uint8_t enabled;
    };
    // The layout is made when a slice brings PPS and SPS together, so the error expected here is
    // the slice's. With it the tiles flag of the active PPS must be cleared, so that no layout
    // that does not fit stays in force.
    const Case cases[] = {
        {Join({WriteH265Sps(wide), WriteH265Pps(uniform, wide), WriteH265Slice(slice, uniform, wide)}), 0, 1},
        // The same id now names a 3-CTB picture: four uniform columns cannot be laid out.
        {Join({WriteH265Sps(wide), WriteH265Pps(uniform, wide), WriteH265Sps(narrow),
               WriteH265Slice(slice, uniform, narrow)}),
         127, 0},
        {Join({WriteH265Sps(wide), WriteH265Pps(explicitSizes, wide),
               WriteH265Slice(slice, explicitSizes, wide)}),
         127, 0},
        {Join({WriteH265Sps(wide), WriteH265Pps(overflow, wide), WriteH265Slice(slice, overflow, wide)}), 127,
         0},
    };
    for (const Case& c : cases) {
        const Tiles tiles = FirstSliceTiles(c.stream);
        EXPECT_EQ(tiles.error, c.error);
        EXPECT_EQ(tiles.enabled, c.enabled);
    }
}

// The slice error of a stream's last unit.
uint32_t LastError(const std::vector<uint8_t>& stream) {
    // Errors of the units before the last are not looked at here.
    return ParseAll(stream).errors.back();
}

TEST(H265WrittenSlices, RefusedValuesGiveTheirErrors) {
    H265SpsFields sps;
    sps.ordering = {{5, 2, 0}};
    H265PpsFields pps;
    // Lets the slices below write list entries.
    pps.listsModification = true;
    H265PpsFields wpp = pps;
    wpp.entropySync = true;
    const auto idr = [] {
        H265SliceFields s;
        s.nalType = 19;
        s.sliceType = 2;
        return s;
    }();
    // Builds a P slice that is accepted as it stands, with three used references at -1, -2 and -3,
    // and lets each case change just what it tests.
    auto p = [](auto change) {
        H265SliceFields s;
        s.pocLsb = 1;
        s.rps.negative = {{0, true}, {0, true}, {0, true}};
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        const H265PpsFields* pps;
        H265SliceFields slice;
        uint32_t expected;
    };
    // A count of 255 + 1 would be 0 in 8 bits. Five minus 5 leaves no merge candidate. 100 entry
    // points are more than the 99 CTBs, while 8 is one for each CTB row after the first; offsets
    // of 31 + 1 = 32 bits are taken and 33 refused.
    const Case cases[] = {
        {"accepted", &pps, p([](H265SliceFields&) {}), 0},
        {"l0 count 16", &pps, p([](H265SliceFields& s) { s.overrideCounts = true, s.l0Minus1 = 15; }), 68},
        {"l0 count wrapping to 0", &pps,
         p([](H265SliceFields& s) { s.overrideCounts = true, s.l0Minus1 = 255; }), 68},
        {"l1 count 16", &pps,
         p([](H265SliceFields& s) { s.sliceType = 0, s.overrideCounts = true, s.l1Minus1 = 15; }), 69},
        {"list entry past NumPicTotalCurr", &pps, p([](H265SliceFields& s) {
             // Three references need two bits per entry, so a 3 can be coded although only 0 to 2
             // name a picture.
             s.overrideCounts = true, s.l0Minus1 = 1, s.listEntryL0 = {0, 3};
         }),
         68},
        {"list entry inside", &pps, p([](H265SliceFields& s) {
             // The highest valid entry, 2, in a list of two entries.
             s.overrideCounts = true, s.l0Minus1 = 1, s.listEntryL0 = {2, 1};
         }),
         0},
        {"collocated index at the count", &pps, p([](H265SliceFields& s) {
             // Two active entries allow index 0 and 1, so 2 is the first one refused.
             s.temporalMvp = true, s.overrideCounts = true, s.l0Minus1 = 1, s.collocatedRefIdx = 2;
         }),
         67},
        {"collocated index below the count", &pps, p([](H265SliceFields& s) {
             s.temporalMvp = true, s.overrideCounts = true, s.l0Minus1 = 1, s.collocatedRefIdx = 1;
         }),
         0},
        {"merge candidates", &pps, p([](H265SliceFields& s) { s.fiveMinusMaxMergeCand = 5; }), 127},
        {"entry points beyond the CTBs", &wpp, p([](H265SliceFields& s) { s.entryPoints = 100; }), 255},
        {"entry offsets wider than 32 bits", &wpp,
         p([](H265SliceFields& s) { s.entryPoints = 1, s.offsetLenMinus1 = 32; }), 255},
        {"entry points accepted", &wpp,
         p([](H265SliceFields& s) { s.entryPoints = 8, s.offsetLenMinus1 = 31; }), 0},
        {"slice type 3", &pps, p([](H265SliceFields& s) { s.sliceType = 3; }), 57},
    };
    for (const Case& c : cases) {
        // A new stream for each case. The IDR picture in front starts the sequence, and the slice
        // under test is the last unit.
        EXPECT_EQ(LastError(Join({WriteH265Sps(sps), WriteH265Pps(*c.pps, sps),
                                  WriteH265Slice(idr, *c.pps, sps), WriteH265Slice(c.slice, *c.pps, sps)})),
                  c.expected)
            << c.name;
    }
}

TEST(H265WrittenSlices, SegmentAddressesMustRise) {
    const H265SpsFields sps;
    const H265PpsFields pps;
    H265SliceFields first;
    first.nalType = 19;
    first.sliceType = 2;
    // Further segments of the same picture: first is cleared, so an address is written.
    auto segment = [&](uint32_t address) {
        H265SliceFields s = first;
        s.first = false;
        s.address = address;
        return WriteH265Slice(s, pps, sps);
    };
    const Outcome run =
        ParseAll(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps), WriteH265Slice(first, pps, sps),
                       segment(20), segment(20), segment(0), segment(10), segment(99), segment(98)}));
    // 0 .. 98 are the CTBs of 11x9.
    EXPECT_EQ(run.errors, (std::vector<uint32_t>{0, 0, 0, 0, 48, 48, 48, 48, 0}));
    // 99 once more, straight after the first segment, so no earlier refusal has a part in its
    // error.
    EXPECT_EQ(LastError(Join(
                  {WriteH265Sps(sps), WriteH265Pps(pps, sps), WriteH265Slice(first, pps, sps), segment(99)})),
              48u);
}

TEST(H265WrittenSlices, LongTermTotalsAreBoundedWithoutWrap) {
    H265SpsFields sps;
    sps.longTerm = true;
    sps.ordering = {{5, 2, 0}};
    const H265PpsFields pps;
    H265SliceFields idr;
    idr.nalType = 19;
    idr.sliceType = 2;
    // The count is given apart from the entries, so a case can announce more pictures than it
    // writes. Each slice also has one short-term picture, which counts towards the total.
    auto withLongTerm = [](uint64_t count, std::vector<H265LongTermEntry> entries) {
        H265SliceFields s;
        s.pocLsb = 8;
        s.rps.negative = {{0, true}};
        s.numLongTermPics = count;
        s.longTerm = std::move(entries);
        return s;
    };
    struct Case {
        const char* name;
        H265SliceFields slice;
        uint32_t expected;
    };
    // In the second case 1 short-term and 5 long-term pictures make 6, one above the 5 in the SPS.
    // In the third the count is near the top of 32 bits, where a sum kept in a narrow type could
    // come out small.
    const Case cases[] = {
        {"one with its MSB", withLongTerm(1, {{0, 3, true, true, 1}}), 0},
        {"as many as the DPB allows", withLongTerm(5, {}), 65},
        {"a count that would wrap", withLongTerm((1ull << 32) - 2, {}), 65},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LastError(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps), WriteH265Slice(idr, pps, sps),
                                  WriteH265Slice(c.slice, pps, sps)})),
                  c.expected)
            << c.name;
    }
    // The entry: DeltaPoc = 1 x 256 + 8 - 3 back from the picture, used.
    H265StRps rps{};
    // The probe runs after each unit, so the copy that remains is the one taken after the P slice.
    // Its own set lies in slot 0 of the SPS's sets.
    ParseAll(Join({WriteH265Sps(sps), WriteH265Pps(pps, sps), WriteH265Slice(idr, pps, sps),
                   WriteH265Slice(withLongTerm(1, {{0, 3, true, true, 1}}), pps, sps)}),
             [&](H265Decoder& d, size_t) { rps = *d.params.sps[0]->stRps[0]; });
    EXPECT_EQ(rps.num_long_term_pics, 1);
    // Entry 0 is the short-term picture, so the long-term one comes second.
    EXPECT_EQ(rps.DeltaPoc[1], 261);
    EXPECT_EQ(rps.UsedByCurrPic[1], 1);
}

TEST(H265WrittenSlices, OrderCountsWrapAndLeadingPicturesAreSkipped) {
    H265SpsFields sps;
    sps.log2PocLsbMinus4 = 0; // MaxPicOrderCntLsb 16
    const H265PpsFields pps;
    auto picture = [&](uint32_t type, uint32_t lsb, uint64_t sliceType = 1) {
        H265SliceFields s;
        s.nalType = type;
        s.pocLsb = lsb;
        s.sliceType = sliceType;
        return WriteH265Slice(s, pps, sps);
    };
    const auto header = Join({WriteH265Sps(sps), WriteH265Pps(pps, sps)});
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> pictures;
        std::vector<bool> skipped;
        std::vector<int32_t> pocs;
    };
    // The low part has 4 bits. From 14 to 1 it falls by 13, at least half of 16, so 16 is added:
    // 17. The picture at 7 is needed in between, as a jump from 0 to 14 would be taken for a step
    // back to -2. Type 8 is a RASL picture: skipped when its CRA starts the sequence, kept when an
    // IDR came before that CRA. After the end of sequence, the P picture waits for the CRA.
    const Case cases[] = {
        {"a P picture first",
         {picture(1, 3), picture(19, 0, 2), picture(1, 1)},
         {true, false, false},
         {3, 0, 1}},
        {"lsb 14 then 1 gives 17",
         {picture(19, 0, 2), picture(1, 7), picture(1, 14), picture(1, 1)},
         {false, false, false, false},
         {0, 7, 14, 17}},
        {"RASL after a starting CRA",
         {picture(21, 8, 2), picture(8, 6), picture(1, 9)},
         {false, true, false},
         {8, 6, 9}},
        {"RASL after an IDR",
         {picture(19, 0, 2), picture(21, 8, 2), picture(8, 6)},
         {false, false, false},
         {0, 8, 6}},
        {"after an end of sequence until an IRAP",
         {picture(19, 0, 2), picture(1, 1), WriteH265Unit(36, {}), picture(1, 2), picture(21, 4, 2),
          picture(8, 3)},
         {false, false, true, false, true},
         {0, 1, 2, 4, 3}},
    };
    for (const Case& c : cases) {
        // The SPS and PPS go in front of each case, and ParseAll starts from a new decoder, so no
        // picture of the case before counts as a predecessor.
        std::vector<std::vector<uint8_t>> units = {header};
        units.insert(units.end(), c.pictures.begin(), c.pictures.end());
        const Outcome run = ParseAll(Join(units));
        // An end-of-sequence unit adds no entry, so the last case has six units but five results.
        EXPECT_EQ(run.skipped, c.skipped) << c.name;
        EXPECT_EQ(run.pocs, c.pocs) << c.name;
    }
}

} // namespace
