// The H.264 SEI and slice-header parsers and the NAL walk on the header-engine model, fed with units the
// test writes: payload bounds, first_mb_in_slice against each slice's own picture, the bounds of the
// modification and marking operations, the weight table, the used-up marker and the engine's faults.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "h264_errors.h"
#include "h264_nal_walk.h"
#include "h264_parser_rig.h"
#include "h264_writer.h"
#include "hal_memory.h"
#include "vbuffer.h"

namespace {

using codecsim::RunResult;
using codecstreams::Nal;
using codecstreams::Operation;
using codecstreams::PpsFields;
using codecstreams::SliceFields;
using codecstreams::SpsFields;
using h264test::ParserRig;
using h264test::Walk;

// The parts keep their order in the stream, so a caller puts the parameter sets before the slices
// whose headers depend on them.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// recovery_point with recovery_frame_cnt 0 and every flag 0.
const std::vector<uint8_t> kRecoveryPoint = {0x80};

// --- SEI -----------------------------------------------------------------------------------------------

struct SeiCase {
    // This also becomes the gtest case name through the generator below, so it must be unique and
    // hold just letters, digits and underscores.
    const char* name;
    std::vector<uint8_t> rbsp;
    // The reader's errorCode right after the unit was parsed: 0 when its payloads were read or
    // skipped, 255 when a payload claims more bytes than its unit has.
    uint32_t error;
    // Compared for equality with the whole of sei.flags, so a flag set by a payload that should
    // have been skipped fails the case too.
    uint32_t flags;
};

std::vector<uint8_t> SeiOf(std::vector<std::pair<uint64_t, std::vector<uint8_t>>> payloads) {
    return codecstreams::SeiRbsp(payloads);
}

std::vector<SeiCase> SeiCases() {
    // The size claims 40 bytes where a single payload byte and the trailing bits follow, so a
    // parser trusting it would read on into whatever comes after the unit.
    codecstreams::BitWriter pastTheUnit; // a payload of 40 bytes in a unit of five
    pastTheUnit.Byte(6);
    pastTheUnit.Byte(40);
    pastTheUnit.Byte(0x80);
    pastTheUnit.Trailing();
    // The size adds up to 5116 over 21 bytes, so the bound has to hold for the accumulated sum and
    // not just for one size byte.
    codecstreams::BitWriter longSize; // payloadSize 20 x 255 + 16
    longSize.Byte(6);
    for (int i = 0; i < 20; ++i) {
        longSize.Byte(0xFF);
    }
    longSize.Byte(16);
    longSize.Byte(0x80);
    longSize.Trailing();
    const std::vector<uint8_t> userData680(680, 0x41);
    const std::vector<uint8_t> userData100(100, 0x42);
    // The rows that put a recovery point after a payload to be skipped show that the skip ends at
    // exactly the right byte: a wrong skip length would misread the second payload's type and lose
    // its flag.
    return {
        {"RecoveryPoint", SeiOf({{6, kRecoveryPoint}}), 0, H264_SEI_RECOVERY_POINT},
        {"PayloadPastTheUnit", pastTheUnit.bytes(), 255, 0},
        {"SizeOfManyBytesPastTheUnit", longSize.bytes(), 255, 0},
        // x264's version string: longer than the user-data record, skipped; the next payload is read.
        {"LongUserDataSkipped", SeiOf({{5, userData680}, {6, kRecoveryPoint}}), 0, H264_SEI_RECOVERY_POINT},
        {"UserDataKept", SeiOf({{5, userData100}}), 0, H264_SEI_USER_DATA_UNREGISTERED},
        // 255 + 45 is the reserved type 300, not frame packing (45).
        {"ReservedType300Skipped", SeiOf({{300, {0x12, 0x34}}, {6, kRecoveryPoint}}), 0,
         H264_SEI_RECOVERY_POINT},
    };
}

class SeiPayloads : public ::testing::TestWithParam<SeiCase> {};

// One unit goes straight to the SEI parser through ParseUnit, without the NAL walk, so the error
// seen is the parser's own.
TEST_P(SeiPayloads, AreReadWithinTheirUnit) {
    const SeiCase& c = GetParam();
    const std::vector<uint8_t> stream = Nal(6, 0, c.rbsp);
    // It starts at a value no case expects, so a body that did not run cannot pass as error 0.
    uint32_t error = ~0u;
    uint32_t flags = 0;
    ParserRig rig;
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          // The body sets this and the pool itself, because Run has just reset the
                          // decoder to an empty object.
                          d.seiUserDataEnabled = 1;
                          (void)VBUF_CreatePool(1, VDEC_USER_DATA_BYTES, &d.userDataPool, VBUF_POOL_OWNED);
                          error = ParserRig::ParseUnit(d, h264test::SplitUnits(stream)[0]);
                          flags = d.sei.flags;
                          // This runs in each case, also in those that kept no user data, and it
                          // comes before the pool that owns the buffer is destroyed.
                          h264DecReleaseUserData(&d);
                          VBUF_DestroyPool(&d.userDataPool);
                      }),
              RunResult::Idle);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(flags, c.flags);
}

// Each row becomes a test of its own named after the row, so a failure names the payload
// concerned.
INSTANTIATE_TEST_SUITE_P(Payloads, SeiPayloads, ::testing::ValuesIn(SeiCases()),
                         [](const ::testing::TestParamInfo<SeiCase>& info) { return info.param.name; });

// Unregistered user data waits in a pool buffer until its picture's output: with every buffer held, a
// further payload is dropped and parsing goes on; once a buffer is back, the next payload is kept.
TEST(SeiUserData, AnUnregisteredPayloadWithoutAPoolBufferIsDropped) {
    // The 20 bytes run from 0x30 to 0x43, all different and none zero: a shifted or cut copy shows
    // up in the comparison, and the writer has no zero runs to escape.
    std::vector<uint8_t> payload(20);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0x30 + i);
    }
    // The recovery point behind the user data is the probe: its flag is set in all three units
    // just when parsing goes on after the user data was kept or dropped.
    const std::vector<uint8_t> unit = Nal(6, 0, SeiOf({{5, payload}, {6, kRecoveryPoint}}));
    const std::vector<uint8_t> stream = Join({unit, unit, unit});
    std::vector<uint32_t> errors;
    std::vector<uint32_t> flags;
    std::vector<uint8_t> kept;
    ParserRig rig;
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          d.seiUserDataEnabled = 1;
                          (void)VBUF_CreatePool(1, VDEC_USER_DATA_BYTES, &d.userDataPool, VBUF_POOL_OWNED);
                          const std::vector<h264test::Unit> units = h264test::SplitUnits(stream);
                          errors.push_back(ParserRig::ParseUnit(d, units[0]));
                          flags.push_back(d.sei.flags);
                          // The test plays the picture that takes the buffer over. The handle
                          // moves to held, so the pool's single buffer stays in use while the
                          // second unit is parsed.
                          VbufHandle* held = d.sei.userData; // taken by its picture
                          // With the pointer cleared, the decoder no longer holds the buffer, and
                          // the release further down is the one that gives it back.
                          d.sei.userData = nullptr;
                          // Cleared so that the next reading shows what the second unit alone has
                          // set; a user-data flag left from the first would hide the drop.
                          d.sei.flags = 0;
                          errors.push_back(ParserRig::ParseUnit(d, units[1]));
                          flags.push_back(d.sei.flags);
                          (void)VBUF_Release(held);
                          d.sei.flags = 0;
                          // The buffer is back in the pool, so this payload finds room again
                          // although the one before it was dropped.
                          errors.push_back(ParserRig::ParseUnit(d, units[2]));
                          flags.push_back(d.sei.flags);
                          uint32_t data = 0;
                          VBUF_GetData(d.sei.userData, &data);
                          // VBUF_GetData hands out the buffer's address as a 32-bit firmware
                          // value, which has to be turned into a host pointer before the test can
                          // read through it.
                          const auto* bytes = hal_fw_ptr_as<uint8_t>(data);
                          // The whole buffer is copied, not just the 20 payload bytes, so the tail
                          // can be checked as well. The copy must come before the release and the
                          // pool's end below.
                          kept.assign(bytes, bytes + VDEC_USER_DATA_BYTES);
                          h264DecReleaseUserData(&d);
                          VBUF_DestroyPool(&d.userDataPool);
                      }),
              RunResult::Idle);
    EXPECT_EQ(errors, (std::vector<uint32_t>{0, 0, 0}));
    const uint32_t both = H264_SEI_USER_DATA_UNREGISTERED | H264_SEI_RECOVERY_POINT;
    EXPECT_EQ(flags, (std::vector<uint32_t>{both, H264_SEI_RECOVERY_POINT, both}));
    std::vector<uint8_t> expected = payload;
    // Beyond the 20 payload bytes the buffer must read as zero up to VDEC_USER_DATA_BYTES, hence
    // the zero fill.
    expected.resize(VDEC_USER_DATA_BYTES, 0);
    EXPECT_EQ(kept, expected);
}

// --- The walk --------------------------------------------------------------------------------------------

const SpsFields kSps = [] {
    // The picture has 99 macroblocks, so the first_mb_in_slice values 0, 30 and 50 used by the
    // walk tests are all in range and cannot fail for being too large.
    SpsFields sps;
    sps.widthInMbsMinus1 = 10; // 11 x 9 macroblocks
    sps.heightInMapUnitsMinus1 = 8;
    return sps;
}();

SliceFields IdrSlice(uint64_t firstMb) {
    SliceFields slice;
    slice.nalType = 5;
    // An IDR picture is a reference picture, so its nal_ref_idc must not be 0.
    slice.refIdc = 3;
    slice.firstMb = firstMb;
    slice.skipData = true;
    return slice;
}

// The writer lays out the header by these sets, because several header fields are present or sized
// according to them. They must be the same sets the stream carries, or the parser reads the fields
// at the wrong bits.
std::vector<uint8_t> SliceNal(const SliceFields& slice, const SpsFields& sps = kSps,
                              const PpsFields& pps = {}) {
    return Nal(slice.nalType, slice.refIdc, codecstreams::SliceRbsp(sps, pps, slice));
}

std::vector<Walk> WalkStream(const std::vector<uint8_t>& stream, ParserRig& rig) {
    std::vector<Walk> walks;
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void. A
    // failed run therefore still returns, perhaps with no walks, and callers check the size before
    // indexing.
    EXPECT_EQ(rig.Run(stream, [&](H264Decoder& d) { walks = ParserRig::WalkAll(d); }), RunResult::Idle);
    return walks;
}

// The first walk passes both parameter sets and stops at slice 0, the second drops the repeated 0
// and stops at 50, and the third finds the end of the data.
TEST(NalWalk, SlicesOfAPictureMustAdvance) {
    SliceFields slice = IdrSlice(0);
    slice.frameNum = 0;
    ParserRig rig;
    const std::vector<Walk> walks = WalkStream(Join({codecstreams::ParameterSets(kSps, {}), SliceNal(slice),
                                                     SliceNal(IdrSlice(0)), SliceNal(IdrSlice(50))}),
                                               rig);
    // The repeated first_mb_in_slice 0 is dropped; 50 continues the picture.
    ASSERT_EQ(walks.size(), 3u);
    // Result 1 means the slice begins a new picture; WalkAll then marks a picture as in progress,
    // which is what the following slices are judged against.
    EXPECT_EQ(walks[0].result, 1u);
    EXPECT_EQ(walks[0].firstMb, 0u);
    EXPECT_EQ(walks[1].result, 0u);
    EXPECT_EQ(walks[1].firstMb, 50u);
    // Result 0 comes back both for a further slice of the picture and for the end of the data. The
    // remaining count tells them apart, and it is 0 just at the end.
    EXPECT_NE(walks[1].remaining, 0u);
    EXPECT_EQ(walks[2].remaining, 0u);
}

TEST(NalWalk, APictureBeginningPastItsFirstMacroblockLostItsFirstSlices) {
    ParserRig rig;
    const std::vector<Walk> lost =
        WalkStream(Join({codecstreams::ParameterSets(kSps, {}), SliceNal(IdrSlice(30))}), rig);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost[0].result, 1u);
    // The loss is reported beside the result and does not replace it: the slice still begins its
    // picture, with macroblocks 0 to 29 missing before it.
    EXPECT_EQ(lost[0].errorCode, 42u);
    EXPECT_EQ(lost[0].firstMb, 30u);
}

TEST(NalWalk, ASeiPayloadPastItsUnitLeavesTheNextSliceIntact) {
    codecstreams::BitWriter sei;
    sei.Byte(6);
    // The unit holds one payload byte against the 200 claimed, and the slice unit follows directly
    // in the stream.
    sei.Byte(200); // the slice's bytes would be read as the payload
    sei.Byte(0x80);
    sei.Trailing();
    SliceFields slice = IdrSlice(0);
    // Values other than 0 here and in idrPicId show that the header was read from its own first
    // bit; 0 could also be left over from the decoder's reset.
    slice.pocLsb = 6;
    slice.idrPicId = 3;
    ParserRig rig;
    std::vector<Walk> walks;
    uint32_t pocLsb = 0;
    uint32_t idrPicId = 0;
    const std::vector<uint8_t> stream =
        Join({codecstreams::ParameterSets(kSps, {}), Nal(6, 0, sei.bytes()), SliceNal(slice)});
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          // Braced initialisers are evaluated from left to right, so the error,
                          // the slice and the remaining count are read after the call has set
                          // them. The same values passed as plain function arguments would have no
                          // such order.
                          walks.push_back({h264DecProcessNAL(&d, d.bufferStart, d.bufferSize),
                                           d.reader.errorCode, d.slice.first_mb_in_slice, d.remaining});
                          pocLsb = static_cast<uint32_t>(d.slice.pic_order_cnt_lsb);
                          idrPicId = d.slice.idr_pic_id;
                      }),
              RunResult::Idle);
    ASSERT_EQ(walks.size(), 1u);
    EXPECT_EQ(walks[0].result, 1u);
    // The same kind of SEI gives 255 when parsed alone. In the walk that error must not stay
    // behind and be taken for the slice's.
    EXPECT_EQ(walks[0].errorCode, 0u);
    EXPECT_EQ(pocLsb, 6u);
    EXPECT_EQ(idrPicId, 3u);
}

TEST(NalWalk, DataEndingWithASliceHeaderLeavesTheUsedUpMarker) {
    // A slice of only its header whose last bits share a byte with the trailing bits.
    SliceFields slice = IdrSlice(0);
    ParserRig rig;
    const std::vector<uint8_t> stream = Join({codecstreams::ParameterSets(kSps, {}), SliceNal(slice)});
    std::vector<Walk> walks;
    // The start value differs from the expected 0, so a second call that did not happen cannot
    // look like the end of the data.
    uint32_t afterUsedUp = ~0u;
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          walks.push_back({h264DecProcessNAL(&d, d.bufferStart, d.bufferSize),
                                           d.reader.errorCode, d.slice.first_mb_in_slice, d.remaining});
                          // No slice is left, so this call has just the marker to work on: it must
                          // turn 0xFFFFFFFF into 0 and return 0.
                          afterUsedUp = h264DecProcessNAL(&d, d.bufferStart, d.bufferSize);
                          walks.push_back({afterUsedUp, d.reader.errorCode, 0, d.remaining});
                      }),
              RunResult::Idle);
    ASSERT_EQ(walks.size(), 2u);
    EXPECT_EQ(walks[0].result, 1u);
    // All bytes are used, yet remaining is not 0. A last slice that continues a picture returns 0,
    // and with 0 remaining as well a caller such as WalkAll would take it for the end of the data
    // and lose it.
    EXPECT_EQ(walks[0].remaining, 0xFFFFFFFFu);
    EXPECT_EQ(walks[1].result, 0u);
    EXPECT_EQ(walks[1].remaining, 0u);
}

TEST(NalWalk, AStartCodeSearchThatNeverEndsIsError15AndResetsTheEngine) {
    ParserRig rig;
    // Set on the engine model before the run, so that the search the walk starts does not
    // complete.
    rig.core0.header_engine().set_long_command_hang(true);
    uint32_t result = ~0u;
    uint32_t error = 0;
    ASSERT_EQ(rig.Run(codecstreams::ParameterSets(kSps, {}),
                      [&](H264Decoder& d) {
                          // This bounds the wait on the hung command; without a limit that runs
                          // out the call would not come back. It is set in the body because Run
                          // has replaced the whole decoder, reader included.
                          d.reader.watchdogTime = 1000;
                          result = h264DecProcessNAL(&d, d.bufferStart, d.bufferSize);
                          error = d.reader.errorCode;
                      }),
              RunResult::Idle);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(error, 15u);
    // Comparing the whole list asks for exactly one write of 1 to this register, so a missing
    // reset and a repeated one both fail.
    EXPECT_EQ(rig.core0.values_written(0x410), (std::vector<uint32_t>{1}));
}

// --- Slice headers --------------------------------------------------------------------------------------

struct SliceOutcome {
    // No case expects this value, so an outcome that the body did not fill in cannot be mistaken
    // for a clean parse.
    uint32_t error = ~0u;
    H264SliceHeader header{};
};

// The parameter sets, then the slice, each through its parser.
SliceOutcome ParseSlice(ParserRig& rig, const SpsFields& sps, const PpsFields& pps,
                        const SliceFields& slice) {
    SliceOutcome outcome;
    // The same sets go into the stream and into the slice writer, which keeps the header's layout
    // and the parsed sets in step.
    const std::vector<uint8_t> stream =
        Join({codecstreams::ParameterSets(sps, pps), SliceNal(slice, sps, pps)});
    EXPECT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          // Each unit is handed directly to its parser, so the walk's checks
                          // between slices do not apply: a lone slice starting at macroblock 197
                          // gives 0 here, where the walk would report lost slices.
                          const std::vector<uint32_t> errors = ParserRig::ParseUnits(d, stream);
                          EXPECT_EQ(errors[0], 0u);
                          EXPECT_EQ(errors[1], 0u);
                          // The errors follow the order of the units: SPS, PPS, then the slice.
                          outcome.error = errors[2];
                          outcome.header = d.slice;
                      }),
              RunResult::Idle);
    return outcome;
}

struct FirstMbCase {
    const char* name;
    bool frameMbsOnly;
    bool mbaff;
    bool field;
    // Wide enough to write a value beyond 16 bits into the stream, which the last case needs.
    uint64_t firstMb;
    uint32_t error;
};

class FirstMbInSlice : public ::testing::TestWithParam<FirstMbCase> {};

// 11 macroblocks across and 18 rows: 198 in a frame, 99 in a field or in 99 MBAFF pairs.
TEST_P(FirstMbInSlice, IsCheckedAgainstTheSlicesOwnPicture) {
    const FirstMbCase& c = GetParam();
    SpsFields sps = kSps;
    sps.frameMbsOnly = c.frameMbsOnly;
    sps.mbaff = c.mbaff;
    // With frame_mbs_only_flag set a map unit is one macroblock row, otherwise it covers two. So
    // 17 + 1 units and 2 x (8 + 1) units both give the 18 rows.
    sps.heightInMapUnitsMinus1 = c.frameMbsOnly ? 17 : 8;
    SliceFields slice = IdrSlice(c.firstMb);
    slice.field = c.field;
    ParserRig rig;
    EXPECT_EQ(ParseSlice(rig, sps, {}, slice).error, c.error);
}

// Each picture structure is tested at its last permitted value and one above it: 197 and 198 for
// the frame, 98 and 99 for the field and for the MBAFF pairs.
INSTANTIATE_TEST_SUITE_P(Limits, FirstMbInSlice,
                         ::testing::Values(FirstMbCase{"FrameLast", true, false, false, 197, 0},
                                           FirstMbCase{"FrameBeyond", true, false, false, 198, 1},
                                           FirstMbCase{"FieldLast", false, false, true, 98, 0},
                                           FirstMbCase{"FieldBeyond", false, false, true, 99, 1},
                                           FirstMbCase{"MbaffLastPair", false, true, false, 98, 0},
                                           FirstMbCase{"MbaffBeyond", false, true, false, 99, 1},
                                           // 65536 + 5 would be 5 in 16 bits.
                                           FirstMbCase{"Beyond16Bits", true, false, false, 0x10005, 1}),
                         [](const ::testing::TestParamInfo<FirstMbCase>& info) { return info.param.name; });

struct OperationCase {
    const char* name;
    bool marking; // else list modification of list 0
    bool field;
    uint32_t operations;
    bool limitIgnored; // the engine gives every operation, beyond n
    // 55 when list modification is refused, 57 when marking is.
    uint32_t error;
};

class OperationBounds : public ::testing::TestWithParam<OperationCase> {};

// n is 16 for frames and 32 for fields; the records hold 32 operations and their end.
TEST_P(OperationBounds, MoreOperationsThanFitAreRefused) {
    const OperationCase& c = GetParam();
    SpsFields sps = kSps;
    // field_pic_flag is in the slice header just when the SPS allows fields, so the field cases
    // have to clear this.
    sps.frameMbsOnly = !c.field;
    sps.maxNumRefFrames = 16;
    SliceFields slice;
    // A P slice: it has a list 0 to modify, and not being IDR it can carry marking operations.
    slice.sliceType = 5;
    slice.frameNum = 1;
    slice.field = c.field;
    slice.skipData = true;
    for (uint32_t i = 0; i < c.operations; ++i) {
        if (c.marking) {
            // Operation 1 carries difference_of_pic_nums_minus1, here the index i. The different
            // operands let the check below tell whether the last operation landed in the last
            // slot.
            slice.marking.push_back(Operation{1, {i}});
        } else {
            slice.modification[0].push_back(Operation{0, {0}});
        }
    }
    ParserRig rig;
    // When the model ignores its limit it delivers every operation, and the parser's own count has
    // to stop them before they run past the record.
    rig.core0.header_engine().set_operation_limit_ignored(c.limitIgnored);
    const SliceOutcome outcome = ParseSlice(rig, sps, {}, slice);
    EXPECT_EQ(outcome.error, c.error);
    if (c.error != 0) {
        // A refused header must not leave list modification switched on, or later steps would work
        // from a partial list.
        EXPECT_EQ(outcome.header.modification[0].ref_pic_list_modification_flag, 0u);
        // The checks below use the operation count as an index. With 40 operations it would lie
        // outside the record, whose last index is 32.
        return;
    }
    if (c.marking) {
        EXPECT_EQ(outcome.header.marking.operationCount, c.operations);
        // The parser stores the operand plus 1: with 16 operations the last operand is 15 and the
        // stored difference 16.
        EXPECT_EQ(outcome.header.marking.difference_of_pic_nums[c.operations - 1], c.operations);
        // The entry after the last operation must be 0, the code that ends the list. With 32
        // operations that is index 32, the record's last entry.
        EXPECT_EQ(outcome.header.marking.memory_management_control_operation[c.operations], 0u);
    } else {
        // For list modification the end code is 3, also stored right behind the last operation.
        EXPECT_EQ(outcome.header.modification[0].modification_of_pic_nums_idc[c.operations], 3u);
    }
}

// The 17-operation frame cases would still fit a record of 32, so their refusal shows the check
// against n. The field cases with 33 and 40 exceed the record itself.
INSTANTIATE_TEST_SUITE_P(
    Operations, OperationBounds,
    ::testing::Values(OperationCase{"ModificationFrameN", false, false, 16, false, 0},
                      OperationCase{"ModificationFrameBeyondN", false, false, 17, false, 55},
                      OperationCase{"ModificationFrameBeyondNGiven", false, false, 17, true, 55},
                      OperationCase{"ModificationFieldN", false, true, 32, false, 0},
                      OperationCase{"ModificationFieldBeyondRecordGiven", false, true, 33, true, 55},
                      OperationCase{"MarkingFrameN", true, false, 16, false, 0},
                      OperationCase{"MarkingFrameBeyondNGiven", true, false, 17, true, 57},
                      OperationCase{"MarkingFieldN", true, true, 32, false, 0},
                      OperationCase{"MarkingFieldBeyondRecord", true, true, 33, false, 57},
                      OperationCase{"MarkingFieldBeyondRecordGiven", true, true, 40, true, 57}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

TEST(SliceHeader, TheReservedMarkingOperation7IsKept) {
    SliceFields slice;
    slice.sliceType = 5;
    slice.frameNum = 1;
    slice.skipData = true;
    // Operation 7 has no operand and must neither be refused nor end the list. Operation 1 behind
    // it shows that reading continues at the right bit.
    slice.marking = {Operation{7, {}}, Operation{1, {2}}};
    ParserRig rig;
    const SliceOutcome outcome = ParseSlice(rig, kSps, {}, slice);
    EXPECT_EQ(outcome.error, 0u);
    EXPECT_EQ(outcome.header.marking.operationCount, 2u);
    EXPECT_EQ(outcome.header.marking.memory_management_control_operation[0], 7u);
    // 2 was written as difference_of_pic_nums_minus1, so the stored value is 3.
    EXPECT_EQ(outcome.header.marking.difference_of_pic_nums[1], 3u);
}

TEST(SliceHeader, ASliceNamingAPpsBeyondTheSlotsUsesTheActiveOne) {
    PpsFields pps;
    // An initial QP other than 26 makes visible which PPS was applied: a set with 0 here would
    // give 24 instead of 28.
    pps.picInitQpMinus26 = 4;
    // This slice names PPS 0 and makes it the active one, which the second slice then falls back
    // to.
    SliceFields first = IdrSlice(0);
    SliceFields second = IdrSlice(50);
    // The standard's ids run from 0 to 255, so this is the first one beyond them.
    second.ppsId = 256;
    second.qpDelta = -2;
    const std::vector<uint8_t> stream = Join(
        {codecstreams::ParameterSets(kSps, pps), SliceNal(first, kSps, pps), SliceNal(second, kSps, pps)});
    std::vector<uint32_t> errors;
    H264SliceHeader header{};
    ParserRig rig;
    ASSERT_EQ(rig.Run(stream,
                      [&](H264Decoder& d) {
                          errors = ParserRig::ParseUnits(d, stream);
                          header = d.slice;
                      }),
              RunResult::Idle);
    // SPS, PPS and both slices: the fallback counts as no error for the second slice.
    EXPECT_EQ(errors, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(header.first_mb_in_slice, 50u);
    EXPECT_EQ(header.pic_parameter_set_id, 0u);
    EXPECT_EQ(header.SliceQPY, 28) << "26 + 4 of the active PPS, - 2";
}

struct WeightCase {
    const char* name;
    // The number of weight-table words the engine model delivers; fewer than four must end in
    // error 8.
    uint32_t engineWords;
    uint32_t error;
};

class WeightTable : public ::testing::TestWithParam<WeightCase> {};

TEST_P(WeightTable, NeedsTheEnginesFourWords) {
    const WeightCase& c = GetParam();
    PpsFields pps;
    // This flag makes a P slice carry a weight table; without it the engine would not be asked for
    // the words.
    pps.weightedPred = true;
    // Two list-0 entries by default, the number expected below in the low byte of the first word.
    pps.refIdxL0DefaultMinus1 = 1;
    SliceFields slice;
    slice.sliceType = 5;
    slice.frameNum = 1;
    slice.skipData = true;
    // Different denominators for luma and chroma, so that swapping them would be noticed.
    slice.lumaLog2WeightDenom = 6;
    slice.chromaLog2WeightDenom = 2;
    ParserRig rig;
    rig.core0.header_engine().set_weight_words(c.engineWords);
    const SliceOutcome outcome = ParseSlice(rig, kSps, pps, slice);
    EXPECT_EQ(outcome.error, c.error);
    // On an error the header's weight fields are left unchecked, since the table was not
    // completed.
    if (c.error == 0) {
        EXPECT_EQ(outcome.header.luma_log2_weight_denom, 6u);
        EXPECT_EQ(outcome.header.chroma_log2_weight_denom, 2u);
        EXPECT_EQ(outcome.header.weights.valid, 1u);
        EXPECT_EQ(outcome.header.weights.words[0] & 0xFFu, 2u) << "two list-0 entries";
    }
}

// Three words is the case next to the limit, none the extreme one.
INSTANTIATE_TEST_SUITE_P(Words, WeightTable,
                         ::testing::Values(WeightCase{"Four", 4, 0}, WeightCase{"Three", 3, 8},
                                           WeightCase{"None", 0, 8}),
                         [](const ::testing::TestParamInfo<WeightCase>& info) { return info.param.name; });

} // namespace
