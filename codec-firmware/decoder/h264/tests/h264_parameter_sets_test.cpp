// The H.264 SPS and PPS parsers on the header-engine model, fed with parameter sets the test writes:
// which records are kept, refused or kept unsupported, the sizes and limits derived from them, and the
// fields that do not fit the records.
#include <gtest/gtest.h>

#include <vector>

#include "h264_errors.h"
#include "h264_parser_rig.h"
#include "h264_writer.h"

namespace {

using codecsim::RunResult;
using h264test::ParserRig;
using codecstreams::Nal;
using codecstreams::PpsFields;
using codecstreams::SpsFields;

// The error and the count start at ~0u, so a run that stops before the parse cannot pass for a
// success. The record is a copy, which lets the tests read it after the rig's task has ended.
struct SpsOutcome {
    uint32_t error = ~0u;
    bool stored = false;
    uint32_t waiting = ~0u; // results left in the engine's FIFO after the parse
    H264Sps record{};
};

// Parses one SPS (and, when given, more units after it) and reports on the SPS's slot.
SpsOutcome ParseSps(ParserRig& rig, const SpsFields& fields, uint32_t scalingBuffers = 288) {
    SpsOutcome outcome;
    // NAL unit type 7 is a sequence parameter set; the 3 is its nal_ref_idc.
    const std::vector<uint8_t> stream = Nal(7, 3, codecstreams::SpsRbsp(fields));
    // A function that returns a value cannot use ASSERT_EQ, so a run that does not reach Idle is
    // recorded here and the caller still gets the outcome.
    EXPECT_EQ(rig.Run(
                  stream,
                  [&](H264Decoder& d) {
                      outcome.error = ParserRig::ParseUnit(d, h264test::SplitUnits(stream)[0]);
                      outcome.waiting = CceReader_Waiting(&d.reader);
                      // The id serves as the index of the slot, so fields.id must lie within the
                      // SPS slots.
                      const H264Sps* sps = d.params.sps[fields.id];
                      outcome.stored = sps != nullptr;
                      if (sps != nullptr) {
                          outcome.record = *sps;
                      }
                  },
                  scalingBuffers),
              RunResult::Idle);
    return outcome;
}

// An SPS can be refused with an error, or stored with its unsupported flag set and error 0. The
// unsupported and levelKept values are compared only when stored is true.
struct ProfileCase {
    const char* name;
    uint32_t profile;
    uint32_t level;
    uint32_t error;
    bool stored;
    bool unsupported;
    uint32_t levelKept;
};

class SpsProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SpsProfiles, AreKeptRefusedOrKeptUnsupported) {
    const ProfileCase& c = GetParam();
    ParserRig rig;
    SpsFields sps;
    sps.profile = c.profile;
    sps.level = c.level;
    const SpsOutcome outcome = ParseSps(rig, sps);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.waiting, 0u) << "the parse leaves the engine drained";
    // This has to be an assertion that stops the test, as the record holds nothing but zeros when
    // no SPS was stored.
    ASSERT_EQ(outcome.stored, c.stored);
    if (c.stored) {
        EXPECT_EQ(outcome.record.unsupported != 0, c.unsupported);
        EXPECT_EQ(outcome.record.level_idc, c.levelKept);
    }
}

// Profiles 244 and 122 are recognised and kept, but flagged as not decodable, while 200 is refused
// with error 19. A level above 52 is not refused: 60 is recorded as 41, whereas 52 itself is kept.
INSTANTIATE_TEST_SUITE_P(Profiles, SpsProfiles,
                         ::testing::Values(ProfileCase{"High444KnownNotDecoded", 244, 30, 0, true, true, 30},
                                           ProfileCase{"High422KnownNotDecoded", 122, 30, 0, true, true, 30},
                                           ProfileCase{"UnknownEndsTheInput", 200, 30, 19, false, false, 0},
                                           ProfileCase{"LevelAbove52", 77, 60, 0, true, false, 41},
                                           ProfileCase{"Level52", 100, 52, 0, true, false, 52}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) { return info.param.name; });

// The width and height are the coded values: a width of 119 means 120 macroblocks, or 1920 pixels.
// Without frameMbsOnly a map unit covers two macroblock rows, so 33 means 34 x 2 = 68 rows, or
// 1088 lines.
struct SizeCase {
    const char* name;
    uint64_t widthInMbsMinus1;
    uint64_t heightInMapUnitsMinus1;
    bool frameMbsOnly;
    uint32_t level;
    uint32_t maxNumRefFrames;
    uint32_t error;
    bool unsupported;
    uint32_t maxDpbFrames;
};

class SpsSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SpsSizes, GiveTheDpbSizeOrAreRefused) {
    const SizeCase& c = GetParam();
    ParserRig rig;
    SpsFields sps;
    sps.widthInMbsMinus1 = c.widthInMbsMinus1;
    sps.heightInMapUnitsMinus1 = c.heightInMapUnitsMinus1;
    sps.frameMbsOnly = c.frameMbsOnly;
    sps.level = c.level;
    sps.maxNumRefFrames = c.maxNumRefFrames;
    const SpsOutcome outcome = ParseSps(rig, sps);
    EXPECT_EQ(outcome.error, c.error);
    ASSERT_EQ(outcome.stored, c.error == 0);
    if (c.error == 0) {
        EXPECT_EQ(outcome.record.unsupported != 0, c.unsupported);
        // An unsupported SPS is stored without a DPB size to compare, so the 0 in its case is just
        // a filler.
        if (!c.unsupported) {
            EXPECT_EQ(outcome.record.MaxDpbFrames, c.maxDpbFrames);
        }
    }
}

// Level 4.1 allows 32768 macroblocks in the DPB: 32768 / (120 x 68) gives 4 frames, and five
// reference frames raise that to 5. At 8192 x 4096 macroblocks of 384 bytes a frame takes 3 x 2^32
// bytes, which would wrap to 0 in 32 bits; the level's share rounds down to 0 frames and the 2
// reference frames decide. The refused sizes are the first past 16 bits: 0xFFFF + 1 = 65536
// macroblocks across, and (0x7FFF + 1) x 2 = 65536 rows.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SpsSizes,
    ::testing::Values(SizeCase{"Interlaced1920x1088", 119, 33, false, 41, 4, 0, false, 4},
                      SizeCase{"Interlaced2048x1088", 127, 33, false, 41, 4, 0, true, 0},
                      SizeCase{"Level41At1920x1088", 119, 67, true, 41, 4, 0, false, 4},
                      SizeCase{"FiveReferenceFrames", 119, 67, true, 41, 5, 0, false, 5},
                      // 8192 x 4096 macroblocks: the frame size in bytes needs more than 32 bits.
                      SizeCase{"FrameBeyond32Bits", 8191, 4095, true, 51, 2, 0, false, 2},
                      SizeCase{"WidthBeyond16Bits", 0xFFFF, 8, true, 30, 4, 28, false, 0},
                      SizeCase{"FieldHeightBeyond16Bits", 10, 0x7FFF, false, 30, 4, 28, false, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// The crop values are those written to the stream and kept those expected in the record. Offsets
// that leave nothing of the picture do not refuse the SPS; they are replaced by 0.
struct CropCase {
    const char* name;
    bool frameMbsOnly;
    uint64_t crop[4]; // left, right, top, bottom
    uint32_t kept[4];
};

class SpsCropping : public ::testing::TestWithParam<CropCase> {};

// 22 macroblocks across (176 crop units); 9 rows of frame coding (72 crop units) or 8 of field coding (32).
TEST_P(SpsCropping, KeepsAPairOnlyWhenAColumnOrALineRemains) {
    const CropCase& c = GetParam();
    ParserRig rig;
    SpsFields sps;
    sps.widthInMbsMinus1 = 21;
    sps.heightInMapUnitsMinus1 = c.frameMbsOnly ? 8 : 3; // 9 or 8 macroblock rows
    sps.frameMbsOnly = c.frameMbsOnly;
    sps.cropping = true;
    for (int i = 0; i < 4; ++i) {
        sps.crop[i] = c.crop[i];
    }
    const SpsOutcome outcome = ParseSps(rig, sps);
    ASSERT_EQ(outcome.error, 0u);
    ASSERT_TRUE(outcome.stored);
    // Left with right and top with bottom are judged as separate pairs, so one pair can be cleared
    // while the other is kept.
    EXPECT_EQ(outcome.record.frame_crop_left_offset, c.kept[0]);
    EXPECT_EQ(outcome.record.frame_crop_right_offset, c.kept[1]);
    EXPECT_EQ(outcome.record.frame_crop_top_offset, c.kept[2]);
    EXPECT_EQ(outcome.record.frame_crop_bottom_offset, c.kept[3]);
}

// A pair is kept while its sum stays below the size in crop units: 1 + 174 = 175 of 176 is kept, 0
// + 176 is cleared. For rows, 35 + 36 = 71 of 72 is kept in frame coding, and in field coding 15 +
// 16 = 31 of 32 is kept but 16 + 16 is cleared.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SpsCropping,
    ::testing::Values(CropCase{"OneColumnLeft", true, {1, 174, 0, 0}, {1, 174, 0, 0}},
                      CropCase{"NoColumnLeft", true, {0, 176, 1, 2}, {0, 0, 1, 2}},
                      CropCase{"RightBeyondThePicture", true, {5, 1000, 0, 0}, {0, 0, 0, 0}},
                      CropCase{"OneLineLeft", true, {0, 0, 35, 36}, {0, 0, 35, 36}},
                      // Field coding: 8 rows are 32 field crop units.
                      CropCase{"OneFieldLineLeft", false, {0, 0, 15, 16}, {0, 0, 15, 16}},
                      CropCase{"NoFieldLineLeft", false, {2, 2, 16, 16}, {2, 2, 0, 0}}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return info.param.name; });

// The offsets alternate in sign (0, -1, 2, -3 and so on), so each entry shows both its position
// and that its sign survived: entry 17 is -17 and entry 254, the last, is 254.
TEST(SpsPocCycle, HoldsAtMost255OffsetsAndRefusesALongerCycle) {
    SpsFields sps;
    sps.pocType = 1;
    for (int32_t i = 0; i < 255; ++i) {
        sps.offsetForRefFrame.push_back(i % 2 == 0 ? i : -i);
    }
    {
        ParserRig rig;
        const SpsOutcome outcome = ParseSps(rig, sps);
        ASSERT_EQ(outcome.error, 0u);
        ASSERT_TRUE(outcome.stored);
        EXPECT_EQ(outcome.record.num_ref_frames_in_pic_order_cnt_cycle, 255u);
        EXPECT_EQ(outcome.record.offset_for_ref_frame[17], -17);
        EXPECT_EQ(outcome.record.offset_for_ref_frame[254], 254);
    }
    // This makes 256 offsets, one more than the longest cycle accepted. The refusal must still
    // leave no results waiting, or the next unit's reads would begin with leftovers.
    sps.offsetForRefFrame.push_back(-255);
    ParserRig rig;
    const SpsOutcome outcome = ParseSps(rig, sps);
    EXPECT_EQ(outcome.error, 26u);
    EXPECT_FALSE(outcome.stored);
    EXPECT_EQ(outcome.waiting, 0u);
}

TEST(SpsScalingLists, WithoutAFreeBufferTheSpsIsRefusedAtOnce) {
    SpsFields sps;
    // Scaling lists can be coded in an SPS only for the High profiles, hence profile 100.
    sps.profile = 100;
    sps.scalingMatrix = true;
    {
        ParserRig rig;
        const SpsOutcome outcome = ParseSps(rig, sps, 0); // an empty pool
        EXPECT_EQ(outcome.error, 62u);
        EXPECT_FALSE(outcome.stored);
    }
    // A pool of one buffer: the first SPS takes it, the second finds none.
    SpsFields second = sps;
    // A different id puts the second SPS in a slot of its own, so the first one stays stored and
    // goes on holding the only buffer.
    second.id = 1;
    std::vector<uint8_t> stream = Nal(7, 3, codecstreams::SpsRbsp(sps));
    const std::vector<uint8_t> more = Nal(7, 3, codecstreams::SpsRbsp(second));
    stream.insert(stream.end(), more.begin(), more.end());
    std::vector<uint32_t> errors;
    uint32_t firstLists = 0;
    // Starting from true makes the final check fail if the task never gets as far as setting it.
    bool secondStored = true;
    ParserRig rig;
    ASSERT_EQ(rig.Run(
                  stream,
                  [&](H264Decoder& d) {
                      errors = ParserRig::ParseUnits(d, stream);
                      firstLists = d.params.sps[0] != nullptr ? d.params.sps[0]->scalingListAddress : 0;
                      secondStored = d.params.sps[1] != nullptr;
                  },
                  1),
              RunResult::Idle);
    EXPECT_EQ(errors, (std::vector<uint32_t>{0, 62}));
    EXPECT_EQ(firstLists, h264test::kScalingBase);
    EXPECT_FALSE(secondStored);
    // The fall-back lists of an SPS without lists of its own are Tables 7-3 and 7-4.
    const auto* lists = static_cast<const uint8_t*>(rig.machine.pointer(h264test::kScalingBase));
    // The values are in zig-zag order, as the tables list them; in raster order the intra list
    // would begin 6, 13, 20, 28. Each 4x4 list takes 16 bytes, so the three intra lists fill the
    // first 48 and the inter lists begin at offset 48.
    EXPECT_EQ(std::vector<uint8_t>(lists, lists + 4), (std::vector<uint8_t>{6, 13, 13, 20}));
    EXPECT_EQ(std::vector<uint8_t>(lists + 48, lists + 52), (std::vector<uint8_t>{10, 14, 14, 20}));
}

TEST(SpsScalingLists, AFailedEngineParseRefusesTheSps) {
    ParserRig rig;
    // The failure is set before the run, and the pool has its default number of buffers, so error
    // 62 comes from the engine's parse here and not from a lack of buffers.
    rig.core0.header_engine().set_scaling_failure(true);
    SpsFields sps;
    sps.profile = 100;
    sps.scalingMatrix = true;
    const SpsOutcome outcome = ParseSps(rig, sps);
    EXPECT_EQ(outcome.error, 62u);
    EXPECT_FALSE(outcome.stored);
    EXPECT_EQ(outcome.waiting, 0u);
}

// A default SpsFields parses with error 0 in the PPS tests below, so the 255 is due to the error
// bit injected here.
TEST(SpsReader, ErrorBitsOfTheEngineRefuseTheSps) {
    ParserRig rig;
    rig.core0.header_engine().set_error_at(3, 1u << 28);
    const SpsOutcome outcome = ParseSps(rig, SpsFields{});
    EXPECT_EQ(outcome.error, 255u);
    EXPECT_FALSE(outcome.stored);
}

// The ids are wider than a slot index needs, so that the cases can write values far beyond the
// last slot.
struct PpsCase {
    const char* name;
    uint64_t id;
    uint64_t spsId;
    uint32_t error;
    int32_t slot; // the slot that holds the PPS afterwards, -1 none
};

class PpsIds : public ::testing::TestWithParam<PpsCase> {};

TEST_P(PpsIds, IndexTheirSlotsOrAreRefused) {
    const PpsCase& c = GetParam();
    PpsFields pps;
    pps.id = c.id;
    pps.spsId = c.spsId;
    const std::vector<uint8_t> stream = codecstreams::ParameterSets(SpsFields{}, pps);
    std::vector<uint32_t> errors;
    std::vector<int32_t> slots;
    ParserRig rig;
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          errors = ParserRig::ParseUnits(d, stream);
                          // Every slot is searched, not just the expected one, so an id cut to 8
                          // bits would be noticed: 256 would turn up in slot 0.
                          for (int32_t i = 0; i < static_cast<int32_t>(H264_MAX_PPS); ++i) {
                              if (d.params.pps[i] != nullptr) {
                                  slots.push_back(i);
                              }
                          }
                      }),
              RunResult::Idle);
    // The leading 0 belongs to the SPS, which must be accepted first because the PPS refers to it.
    EXPECT_EQ(errors, (std::vector<uint32_t>{0, c.error}));
    EXPECT_EQ(slots, c.slot >= 0 ? std::vector<int32_t>{c.slot} : std::vector<int32_t>{});
}

// Id 255 fills the last slot and 256 is the first to be refused, with error 31. The last case has
// a valid id but names SPS 1 while only SPS 0 is stored, which gives error 32.
INSTANTIATE_TEST_SUITE_P(Ids, PpsIds,
                         ::testing::Values(PpsCase{"Last", 255, 0, 0, 255},
                                           PpsCase{"BeyondTheSlots", 256, 0, 31, -1},
                                           PpsCase{"FarBeyond", 100000, 0, 31, -1},
                                           PpsCase{"MissingSps", 3, 1, 32, -1}),
                         [](const ::testing::TestParamInfo<PpsCase>& info) { return info.param.name; });

} // namespace
