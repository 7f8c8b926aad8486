// What the Worker reads of an input frame before it programs it: the extra-data records the host placed
// behind the frame (a walk bounded by the session's area, malformed records left out) and the crop and
// scale of the frame (corrected within the scaler's range, refused beyond it).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quarn_venc_crop_scale.h"
#include "quarn_venc_extradata_in.h"
#include "quarn_venc_session.h"

namespace {

// Builds an extra-data area record by record.
class Area {
public:
    // The natural size is the 20-byte header plus four bytes per data word. A size or dataSize
    // argument changes only what the header claims, not the words stored, which is how the
    // malformed records are made. Size 0 means natural, so a record with a size word of 0 has to
    // be built by hand.
    Area& Record(uint32_t type, std::vector<uint32_t> data, uint32_t size = 0, uint32_t dataSize = ~0u) {
        const uint32_t natural = 20 + 4 * static_cast<uint32_t>(data.size());
        const std::vector<uint32_t> header = {size != 0 ? size : natural, 1, 1, type,
                                              dataSize != ~0u ? dataSize
                                                              : 4 * static_cast<uint32_t>(data.size())};
        words_.insert(words_.end(), header.begin(), header.end());
        words_.insert(words_.end(), data.begin(), data.end());
        return *this;
    }
    // Type 0 ends the list. It still carries one data word, so it takes 24 bytes.
    Area& End() { return Record(0, {0}); }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> bytes(words_.size() * 4);
        std::memcpy(bytes.data(), words_.data(), bytes.size());
        return bytes;
    }

private:
    std::vector<uint32_t> words_;
};

// The firmware address the first byte of an area is taken to have; the parser reports data
// pointers as this base plus an offset.
constexpr uint32_t kBase = 0x40000000;

// Runs the parser on plain byte vectors, with no firmware run needed. Results land in d_, and for
// the VUI flags in p_; both keep their values from one Parse to the next within a test.
class ExtradataWalk : public ::testing::Test {
protected:
    ExtradataWalk() {
        QuarnVencInitExtradataHeaders(&p_);
        p_.extradataIndexB = 1;
    }
    // Returns the number of records refused. A size of 0 stands for the whole vector; a smaller
    // one pretends that the session's area ends earlier.
    uint32_t Parse(const std::vector<uint8_t>& bytes, uint32_t size = 0) {
        return QuarnVencParseExtradataArea(
            bytes.data(), size != 0 ? size : static_cast<uint32_t>(bytes.size()), &p_, &d_, kBase);
    }
    VencSharedParam p_{};
    VencFrameDecision d_{};
};

// Parses one area twice: first with all records acceptable, then with a block count the region map
// is too small for.
TEST_F(ExtradataWalk, TakesCropAspectAndDataPointersUpToTheEnd) {
    const auto area = Area()
                          .Record(2, {QUARN_VENC_INDEX_CROP, 0, 0, 0, 8, 16, 160, 128})
                          .Record(2, {QUARN_VENC_INDEX_ASPECT, 0, 0, 0, 16, 9})
                          .Record(19, {1, 2, 1, 4, 0})
                          .End()
                          .Record(6, {1}) // behind the end: not read
                          .Bytes();
    EXPECT_EQ(Parse(area), 0u);
    EXPECT_EQ(d_.cropRect[0], 8u);
    EXPECT_EQ(d_.cropRect[1], 16u);
    EXPECT_EQ(d_.cropRect[2], 160u);
    EXPECT_EQ(d_.cropRect[3], 128u);
    EXPECT_EQ(d_.aspectRatio[0], 16u);
    EXPECT_EQ(d_.aspectRatio[1], 9u);
    EXPECT_EQ(p_.vuiFlags & 1u, 1u) << "a changed aspect ratio is signalled in the VUI";
    // The crop record takes 20 + 32 = 52 bytes, the aspect record 20 + 24 = 44, and the region
    // record's data starts 20 bytes into it, so the offset is 116.
    EXPECT_EQ(d_.regionRecord, kBase + 52 + 44 + 20) << "the region data's firmware address";
    // Four bytes for 16 blocks is two bits per block, so a 17th block needs more than the record
    // holds.
    p_.blockCount = 17;
    // Reset by hand because the first parse left its address here, which would hide whether the
    // second one wrote it.
    d_.regionRecord = 0;
    EXPECT_EQ(Parse(area), 1u) << "a map of 4 bytes holds 16 blocks, not 17";
    EXPECT_EQ(d_.regionRecord, 0u);
    EXPECT_EQ(d_.extradataPointers[0], 0u);
}

// Records that would send the walk round for ever, out of the area or past a record's data: each ends
// the walk or is left out, and what came before is kept.
struct BadCase {
    const char* name;
    uint32_t size;     // the bad record's size word (0: its natural size)
    uint32_t dataSize; // its data-size word (~0: natural)
    std::vector<uint32_t> data;
    uint32_t type;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by name rather
// than as a dump of its bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtradataBadRecord : public ExtradataWalk, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ExtradataBadRecord, IsRefusedWithoutLeavingTheArea) {
    const BadCase& c = GetParam();
    // The bad record stands between a good one and the end, so the test sees both that earlier
    // results survive and that the bad record yields none.
    auto area = Area()
                    .Record(2, {QUARN_VENC_INDEX_ASPECT, 0, 0, 0, 4, 3})
                    .Record(c.type, c.data, c.size, c.dataSize)
                    .End()
                    .Bytes();
    // At least one: the test leaves open whether the walk stops at the bad record or goes on
    // behind it.
    EXPECT_GE(Parse(area), 1u);
    EXPECT_EQ(d_.aspectRatio[0], 4u) << "the record before the bad one is taken";
    EXPECT_EQ(d_.cropRect[2], 0u) << "no crop is read from a bad record";
}

// The sizes break one rule each: 20 bytes is a header without data, 26 is not a multiple of four,
// 4096 runs past the area, and 400 data bytes cannot fit a record of 52. The short crop index has
// three data words where a full one has eight.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtradataBadRecord,
    ::testing::Values(
        BadCase{"size_huge", 0x80000000u, ~0u, {QUARN_VENC_INDEX_CROP}, 2},
        BadCase{"size_below_a_record", 20, ~0u, {QUARN_VENC_INDEX_CROP}, 2},
        BadCase{"size_past_the_area", 4096, ~0u, {QUARN_VENC_INDEX_CROP, 0, 0, 0, 1, 2, 3, 4}, 2},
        BadCase{"size_unaligned", 26, ~0u, {QUARN_VENC_INDEX_CROP, 0}, 2},
        BadCase{"crop_index_too_short", 0, ~0u, {QUARN_VENC_INDEX_CROP, 0, 0}, 2},
        BadCase{"data_size_past_the_record", 0, 400, {QUARN_VENC_INDEX_CROP, 0, 0, 0, 1, 2, 3, 4}, 2},
        BadCase{"unknown_index", 0, ~0u, {0x12345678}, 2}, BadCase{"unknown_type", 0, ~0u, {1}, 0x55}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtradataWalk, AZeroSizeRecordEndsTheWalk) {
    // A size of 0 would advance by nothing: the walk ends at it.
    std::vector<uint8_t> area(256, 0);
    // Apart from its size of 0 this header looks like a proper index record, so the size alone
    // must cause the refusal.
    const uint32_t header[5] = {0, 1, 1, 2, 32};
    std::memcpy(area.data(), header, sizeof(header));
    EXPECT_EQ(Parse(area), 1u);
}

TEST_F(ExtradataWalk, TheWalkStaysWithinTheSessionsArea) {
    auto area = Area().Record(19, {1, 2, 1, 0}).Record(6, {1}).End().Bytes();
    // The first record is 20 + 16 = 36 bytes, so the bound falls exactly behind it. Reaching the
    // bound without an end record does not count as a refusal.
    EXPECT_EQ(Parse(area, 36), 0u) << "only the first record lies in the area";
    EXPECT_NE(d_.regionRecord, 0u);
    EXPECT_EQ(d_.extradataPointers[0], 0u);
}

// Calls QuarnVencSetupCropScale directly, starting from an input of 1280 x 720 and an output of
// 640 x 360. The HAL context receives the crop after any correction, along with the scale steps.
class CropScale : public ::testing::Test {
protected:
    CropScale() {
        p_.inputWidth = 1280;
        p_.inputHeight = 720;
        p_.outputWidth = 640;
        p_.outputHeight = 360;
    }
    uint32_t Crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        d_.cropRect[0] = x;
        d_.cropRect[1] = y;
        d_.cropRect[2] = w;
        d_.cropRect[3] = h;
        return QuarnVencSetupCropScale(&input_, &p_, &hal_, &d_, VencCropSource::Extradata);
    }
    VencSharedParam p_{};
    QuarnVencHalCtx hal_{};
    VencFrameDecision d_{};
    VencInputFrame input_{};
};

TEST_F(CropScale, ScalesTheCropToTheOutputInQ28) {
    ASSERT_EQ(Crop(0, 0, 1280, 720), 0u);
    EXPECT_EQ(hal_.scaleFlags, 3u);
    // The step is crop over output with 28 fraction bits: 1280 / 640 = 2, stored as 2 << 28.
    EXPECT_EQ(hal_.scaleStepX, 2u << 28);
    EXPECT_EQ(hal_.scaleStepY, 2u << 28);
    EXPECT_EQ(p_.cropWidth, 1280u) << "a crop from extra data is stored as the session's";
    ASSERT_EQ(Crop(0, 0, 640, 360), 0u);
    EXPECT_EQ(hal_.scaleFlags, 0u);
    // An unscaled axis has step 0, not 1 << 28; the flags tell that the scaler is unused.
    EXPECT_EQ(hal_.scaleStepX, 0u);
}

TEST_F(CropScale, ACropBeyondTheScalersRangeBecomesTheOutputSizeCentred) {
    ASSERT_EQ(Crop(0, 0, 8 * 640, 360), 0u);
    EXPECT_EQ(hal_.cropRect[2], 8u * 640) << "eight times the output is accepted as it is";
    p_.inputWidth = 8 * 640 + 100;
    // 5121 is one sample over eight times 640, so the crop is replaced by one of the output's
    // width.
    ASSERT_EQ(Crop(0, 0, 8 * 640 + 1, 360), 0u);
    EXPECT_EQ(hal_.cropRect[2], 640u);
    // The replacement is centred in the input: (5220 - 640) / 2 = 2290.
    EXPECT_EQ(hal_.cropRect[0], (8u * 640 + 100 - 640) / 2);
    // The lower limit is 640 / 20 = 32 samples, and 10 is below it.
    ASSERT_EQ(Crop(0, 0, 10, 360), 0u) << "below a twentieth of the output";
    EXPECT_EQ(hal_.cropRect[2], 640u);
}

// A crop of 8 is too narrow and an input this small has no room for a crop of 640, so the whole
// input is tried. 32 x 20 just reaches 640, while 31 x 20 = 620 does not.
TEST_F(CropScale, AnInputTwentyTimesSmallerThanTheOutputIsRefused) {
    p_.inputWidth = 32;
    EXPECT_EQ(Crop(0, 0, 8, 360), 0u) << "the whole input of 32 scales to 640";
    EXPECT_EQ(hal_.cropRect[2], 32u);
    p_.inputWidth = 31;
    EXPECT_EQ(Crop(0, 0, 8, 360), 0x1002u) << "31 samples cannot reach 640: the frame is refused";
}

} // namespace
