// The host's side of an encode session apart from the firmware: the walk over the extradata records of a
// returned bitstream buffer (outside data: every fault ends it with a reason and keeps what came before),
// the layout the host gives its raw frames, and the stream file the collector writes.
#include <gtest/gtest.h>

#include <cstring>

#include "encoder_extradata.h"
#include "host_encode_driver.h"
#include "ivf_file.h"

namespace {

using codecsim::EncoderExtradata;
using codecsim::ParseEncoderExtradata;

constexpr uint32_t kVersion = 0x01010200;

void Put(std::vector<uint8_t>& out, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        const auto* b = reinterpret_cast<const uint8_t*>(&w);
        out.insert(out.end(), b, b + 4);
    }
}

// The four records a session writes when every kind is on: LTR info, frame QP, two slices, debug info.
std::vector<uint8_t> FourRecords() {
    std::vector<uint8_t> area;
    Put(area, {24, kVersion, 2, 0x7F100004, 4, 0x0002FFFF});
    Put(area, {28, kVersion, 2, 15, 4, 31, 0});
    Put(area, {160, kVersion, 2, 0x7F100000, 140, 2, 0, 700, 700, 650});
    area.resize(area.size() + 140 - 20, 0);
    Put(area, {68, kVersion, 2, 0x7F100777, 48});
    for (uint32_t i = 0; i < 12; ++i) {
        Put(area, {i});
    }
    area.resize(area.size() + 64, 0); // the host's zeroed rest of the area
    return area;
}

TEST(EncoderExtradata, TheFourRecordsOfASessionReadBackWithTheirValues) {
    const EncoderExtradata xd = ParseEncoderExtradata(FourRecords());
    EXPECT_EQ(xd.error, "");
    ASSERT_EQ(xd.records.size(), 4u);
    EXPECT_STREQ(xd.records[0].name(), "ltr-info");
    EXPECT_STREQ(xd.records[3].name(), "debug-info");
    EXPECT_EQ(xd.records[3].offset, 24u + 28 + 160);
    EXPECT_EQ(xd.records[3].data.size(), 12u);
    EXPECT_EQ(xd.ltr_word(), 0x0002FFFFu);
    EXPECT_EQ(xd.frame_qp(), 31u);
    const auto slices = xd.slices();
    ASSERT_TRUE(slices.has_value());
    ASSERT_EQ(slices->size(), 2u);
    EXPECT_EQ((*slices)[1].offset, 700u);
    EXPECT_EQ((*slices)[1].size, 650u);
}

struct Fault {
    const char* name;
    std::size_t at;     // byte offset of the word changed in FourRecords()
    uint32_t value;     // its new value
    std::size_t kept;   // records read before the fault
    const char* reason; // the start of the error text
};

class ExtradataFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(ExtradataFaults, AFaultEndsTheWalkWithItsOffsetAndKeepsTheRecordsBefore) {
    const Fault f = GetParam();
    std::vector<uint8_t> area = FourRecords();
    std::memcpy(area.data() + f.at, &f.value, 4);
    const EncoderExtradata xd = ParseEncoderExtradata(area);
    EXPECT_EQ(xd.records.size(), f.kept);
    EXPECT_EQ(xd.error.rfind(f.reason, 0), 0u) << xd.error;
}

INSTANTIATE_TEST_SUITE_P(
    Walk, ExtradataFaults,
    ::testing::Values(Fault{"size_below_header", 24, 12, 1, "offset 24: record size 12"},
                      Fault{"size_not_whole_words", 0, 26, 0, "offset 0: record size 26"},
                      Fault{"record_past_area", 24, 0x10000, 1, "offset 24: record claims 65536 bytes"},
                      Fault{"data_past_record", 40, 12, 1, "offset 24: data size 12 passes"},
                      Fault{"frame_qp_without_value", 40, 0, 1, "offset 24: data size 0 is short"},
                      Fault{"slice_count_past_data", 72, 18, 2, "offset 52: slice count 18 passes"},
                      Fault{"huge_slice_count", 72, 0xFFFFFFFF, 2, "offset 52: slice count"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

TEST(EncoderExtradata, AZeroSizeEndsTheWalkAndAnAreaTooShortForAHeaderHoldsNone) {
    std::vector<uint8_t> area = FourRecords();
    std::memset(area.data() + 24, 0, 4);
    EXPECT_EQ(ParseEncoderExtradata(area).records.size(), 1u);
    EXPECT_EQ(ParseEncoderExtradata(area).error, "");
    area.resize(19);
    EXPECT_TRUE(ParseEncoderExtradata(area).records.empty());
    EXPECT_EQ(ParseEncoderExtradata(nullptr, 0).error, "");
}

TEST(EncoderInputLayout, PlanesFollowTheDefaultMultiplesOfALinearInput) {
    // 176 x 144 NV12: strides of 256, 160 luma rows, 80 chroma rows behind them.
    const codecsim::FrameLayout nv12 =
        codecsim::EncoderInputLayout(codecsim::RawFormat::Nv12, 176, 144, codecsim::PlaneMultiples{});
    EXPECT_EQ(nv12.lumaStride, 256u);
    EXPECT_EQ(nv12.lumaScanlines, 160u);
    EXPECT_EQ(nv12.chromaOffset, 256u * 160);
    EXPECT_EQ(nv12.chromaStride, 256u);
    EXPECT_EQ(nv12.chromaScanlines, 80u);
    // yuv420p: the chroma planes are half as wide (88 rounds to 128).
    const codecsim::FrameLayout yuv =
        codecsim::EncoderInputLayout(codecsim::RawFormat::Yuv420p, 176, 144, codecsim::PlaneMultiples{});
    EXPECT_EQ(yuv.chromaStride, 128u);
    // A grid image: 512-byte strides and rows, chroma rows in 256s.
    const codecsim::FrameLayout grid =
        codecsim::EncoderInputLayout(codecsim::RawFormat::Nv12, 1000, 600, codecsim::GRID_PLANE_MULTIPLES);
    EXPECT_EQ(grid.lumaStride, 1024u);
    EXPECT_EQ(grid.lumaScanlines, 1024u);
    EXPECT_EQ(grid.chromaScanlines, 512u);
}

TEST(EncodedStreamCollector, ByteStreamsAreConcatenatedAndVp8FramesWrappedAsIvf) {
    codecsim::EncodedOutput a;
    a.bytes = {0, 0, 0, 1, 0x67};
    codecsim::EncodedOutput empty;
    codecsim::EncodedOutput b;
    b.bytes = {0, 0, 1, 0x65, 0x88};
    codecsim::EncodedStreamCollector raw(codecsim::EncodedStreamCollector::Container::Raw, 176, 144, 30, 1);
    for (const auto* o : {&a, &empty, &b}) {
        raw.add(*o);
    }
    EXPECT_EQ(raw.file(), (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 0x88}));

    codecsim::EncodedStreamCollector ivf(codecsim::EncodedStreamCollector::Container::Ivf, 176, 144, 30, 1);
    for (const auto* o : {&a, &empty, &b}) {
        ivf.add(*o);
    }
    const codecsim::IvfResult read = codecsim::ReadIvf(ivf.file());
    ASSERT_TRUE(read.file.has_value()) << read.error;
    EXPECT_EQ(read.file->fourcc, codecsim::IVF_FOURCC_VP8);
    EXPECT_EQ(read.file->width, 176);
    EXPECT_EQ(read.file->rate, 30u);
    EXPECT_EQ(read.file->frameCount, 2u);
    ASSERT_EQ(read.file->frames.size(), 2u);
    EXPECT_EQ(read.file->frames[1].timestamp, 1u);
    EXPECT_EQ(read.file->frames[1].bytes, b.bytes);
}

} // namespace
