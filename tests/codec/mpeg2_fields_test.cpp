// Field pictures: no packaged encoder makes them here, so the suite writes header-only MPEG-2 streams with
// a small bit writer (sequence header and extension, group of pictures, picture header and coding
// extension with picture_structure 1 or 2, one slice each), checks them with ffmpeg's trace_headers first,
// then decodes them: two fields make one output, a lone first field is passed on alone, and a field of
// the held field's own parity is not taken as its second field.
#include "mpeg2_session_fixture.h"
#include "trace_reader.h"

namespace mpeg2e2e {
namespace {

class BitWriter {
public:
    void Put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            current_ = static_cast<uint8_t>(current_ << 1 | ((value >> i) & 1u));
            if (++filled_ == 8) {
                bytes_.push_back(current_);
                current_ = 0;
                filled_ = 0;
            }
        }
    }
    void Align() {
        while (filled_ != 0) {
            Put(0, 1);
        }
    }
    void StartCode(uint8_t value) {
        Align();
        for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{1}, value}) {
            bytes_.push_back(b);
        }
    }
    std::vector<uint8_t> Take() {
        Align();
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    uint8_t current_ = 0;
    uint32_t filled_ = 0;
};

enum Field : uint32_t { kTop = 1, kBottom = 2 };

// One field picture, with the sequence headers in front when asked.
std::vector<uint8_t> FieldPicture(uint32_t type, Field field, bool headers, uint32_t width = 176,
                                  uint32_t height = 144, uint32_t profileLevel = 0x48) {
    BitWriter w;
    if (headers) {
        w.StartCode(0xB3);
        w.Put(width, 12);
        w.Put(height, 12);
        w.Put(2, 4); // 4:3
        w.Put(3, 4); // 25 Hz
        w.Put(0x3FFFF, 18);
        w.Put(1, 1); // marker
        w.Put(112, 10);
        w.Put(0, 3); // constrained, no matrices
        w.StartCode(0xB5);
        w.Put(1, 4);            // sequence extension
        w.Put(profileLevel, 8); // main profile, main level by default
        w.Put(0, 1);            // interlaced sequence
        w.Put(1, 2);            // 4:2:0
        w.Put(0, 4);
        w.Put(0, 12);
        w.Put(1, 1);
        w.Put(0, 8 + 1 + 2 + 5);
        w.StartCode(0xB8);
        w.Put(1u << 12, 25); // time code with its marker
        w.Put(1, 1);         // closed
        w.Put(0, 1);
    }
    w.StartCode(0x00);
    w.Put(0, 10);
    w.Put(type, 3);
    w.Put(0xFFFF, 16);
    if (type != 1) {
        w.Put(0, 1);
        w.Put(7, 3);
    }
    w.Put(0, 1);
    w.StartCode(0xB5);
    w.Put(8, 4); // picture coding extension
    w.Put(type == 1 ? 15 : 1, 4);
    w.Put(type == 1 ? 15 : 1, 4);
    w.Put(15, 4);
    w.Put(15, 4);
    w.Put(0, 2);     // intra_dc_precision
    w.Put(field, 2); // picture_structure
    w.Put(0, 10);    // top_field_first ... composite_display_flag
    w.StartCode(0x01);
    w.Put(8, 5); // quantiser_scale_code
    w.Put(0, 1);
    for (int i = 0; i < 16; ++i) {
        w.Put(0xAA, 8);
    }
    return w.Take();
}

class Mpeg2Fields : public Mpeg2Session {
protected:
    // Decodes the inputs; extradata is asked for when a type is given (0x201006 takes its identifier).
    void Run(const std::vector<std::vector<uint8_t>>& inputs, uint32_t width = 176, uint32_t height = 144,
             uint32_t extradataType = 0) {
        Open(kMpeg2, width, height);
        if (extradataType != 0) {
            host->set_property(0x201006, {1, extradataType});
            host->set_property(0x1203014, {1});
        }
        ToExecuting();
        GiveOutputs();
        Decode(inputs);
        ASSERT_FALSE(machine.halted()) << Halt();
        EXPECT_EQ(inputsDone.size(), inputs.size() + 1) << "every input comes back";
        ASSERT_FALSE(outputs.empty());
        EXPECT_NE(outputs.back().word(8) & hfi::EOS_FLAG, 0u) << "the end of stream reaches the host";
        for (const codecsim::HardwareViolation& v : hardware_violations()) {
            ADD_FAILURE() << v.line();
        }
    }
};

TEST_F(Mpeg2Fields, TheWrittenStreamIsWhatTheToolReads) {
    std::vector<uint8_t> stream = FieldPicture(1, kTop, true);
    const std::vector<uint8_t> second = FieldPicture(2, kBottom, false);
    stream.insert(stream.end(), second.begin(), second.end());
    const std::string path = codecstreams::WrittenFile("fields_top_bottom.m2v", stream);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    std::vector<int64_t> structures;
    std::vector<int64_t> types;
    for (const codecstreams::TraceUnit& unit : trace->units) {
        if (auto s = unit.value("picture_structure")) {
            structures.push_back(*s);
        }
        if (auto t = unit.value("picture_coding_type")) {
            types.push_back(*t);
        }
    }
    EXPECT_EQ(structures, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(types, (std::vector<int64_t>{1, 2}));
}

TEST_F(Mpeg2Fields, TwoFieldsMakeOneOutputWithBothInputTags) {
    Run({FieldPicture(1, kTop, true), FieldPicture(2, kBottom, false), FieldPicture(1, kTop, true),
         FieldPicture(2, kBottom, false)});
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].word(19), 2u) << "the second field's input";
    EXPECT_EQ(shown[0].word(20), 1u) << "the first field's input";
    EXPECT_EQ(shown[0].word(8) & 0x8u, 0u) << "a P second field of an intra first field is intact";
    const std::vector<codecsim::EngineRun> runs = PixelRuns();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ((runs[0].reg(0x1408) >> 4) & 3u, 1u);
    EXPECT_EQ((runs[1].reg(0x1408) >> 4) & 3u, 2u);
    EXPECT_EQ(runs[0].reg(0x2008) >> 16, 80u) << "field lines: ((9 + 1) rounded down to even) x 8";
    EXPECT_NE(StreamRuns()[1].reg(0xE20) & (1u << 25), 0u) << "the second-field flag";
}

TEST_F(Mpeg2Fields, A720x576FieldHas45MacroblocksAcross36DownAnd288Lines) {
    Run({FieldPicture(1, kTop, true, 720, 576), FieldPicture(2, kBottom, false)}, 720, 576);
    ASSERT_EQ(Pictures().size(), 1u);
    const std::vector<codecsim::EngineRun> runs = PixelRuns();
    ASSERT_EQ(runs.size(), 2u);
    for (const codecsim::EngineRun& run : runs) {
        EXPECT_EQ(run.reg(0x2008) >> 16, 288u) << "L";
        EXPECT_EQ((run.reg(0x2008) >> 4) & 0xFFFu, 45u) << "W";
        EXPECT_EQ(run.reg(0x140C) & 0xFFFFu, 36u * 8u) << "Hm x 8 for a field";
    }
    for (const codecsim::EngineRun& run : StreamRuns()) {
        EXPECT_EQ(run.reg(0xC04), 288u | (45u << 20));
    }
}

TEST_F(Mpeg2Fields, AHighProfileSequenceAnswersItsInputWith0x100d) {
    Run({FieldPicture(1, kTop, true, 176, 144, 0x18)});
    ASSERT_FALSE(inputsDone.empty());
    EXPECT_EQ(inputsDone[0].word(3), 0x100du);
}

TEST_F(Mpeg2Fields, AWidthOf2000IsKeptAs1920) {
    Run({FieldPicture(1, kTop, true, 2000, 144), FieldPicture(2, kBottom, false)}, 1920, 144);
    ASSERT_FALSE(StreamRuns().empty());
    for (const codecsim::EngineRun& run : StreamRuns()) {
        EXPECT_EQ(run.reg(0xC04) >> 20, 120u) << "1920 / 16";
    }
}

TEST_F(Mpeg2Fields, AFieldOfTheHeldFieldsParityIsNotItsSecondField) {
    // Two top fields in a row: the first is passed on alone, the second pairs with the bottom field.
    Run({FieldPicture(1, kTop, true), FieldPicture(1, kTop, false), FieldPicture(1, kBottom, false)});
    const std::vector<HostPacket> shown = Pictures();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].word(19), 1u) << "the lone first field";
    EXPECT_EQ(shown[1].word(19), 3u);
    EXPECT_EQ(shown[1].word(20), 2u);
    EXPECT_TRUE(host->logged("Hit error case: no 2nd field"));
}

TEST_F(Mpeg2Fields, TenTopFieldsInARowDoNotStallThePipeline) {
    std::vector<std::vector<uint8_t>> inputs = {FieldPicture(1, kTop, true)};
    for (int i = 1; i < 10; ++i) {
        inputs.push_back(FieldPicture(1, kTop, false));
    }
    Run(inputs);
    EXPECT_EQ(Pictures().size(), 10u) << "each passed on alone, the last one by the end of stream";
}

// The checksum record of a field pair carries each field's plane checksums as the pixel engine left them:
// the short form on most hardware steps, the long form on the steps with the larger checksum block.
struct ChecksumCase {
    const char* name;
    uint32_t version;
    uint32_t payload;
};

class Mpeg2Checksums : public Mpeg2Fields, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(Mpeg2Checksums, TheRecordCarriesBothFieldsChecksums) {
    const ChecksumCase c = GetParam();
    powerReset.set_version(c.version);
    core0.pixel_engine().queue_misrs({{0x11, 0x12, 0x13, 0x14}, {0x21, 0x22, 0x23, 0x24}});
    Run({FieldPicture(1, kTop, true), FieldPicture(1, kBottom, false)}, 176, 144, 0x700000F);
    const std::vector<Words> areas = PictureExtradata();
    ASSERT_EQ(areas.size(), 1u);
    const Words& area = areas[0];
    std::size_t at = area.size();
    for (const AreaRecord& r : AreaRecords(area)) {
        if (r.type == 0x7F100002 && area[r.at + 5] == 0x700000F) {
            at = r.at;
        }
    }
    ASSERT_LE(at + c.payload / 4 + 5, area.size()) << "no checksum record";
    const uint32_t* record = &area[at];
    EXPECT_EQ(record[0], c.payload + 20);
    EXPECT_EQ(record[4], c.payload);
    EXPECT_EQ(record[6], 80u);
    EXPECT_EQ(record[8], 2u) << "output port";
    EXPECT_EQ(record[11], 176u);
    EXPECT_EQ(record[12], 144u);
    EXPECT_EQ(record[13], 176u);
    EXPECT_EQ(record[14], 160u) << "2 x ceil(144 / 32) macroblock rows";
    if (c.payload == 84) {
        EXPECT_EQ(std::vector<uint32_t>(record + 18, record + 26),
                  (std::vector<uint32_t>{0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24}));
    } else {
        EXPECT_EQ(record[18], 1u);
        EXPECT_EQ(record[51], 1u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(record[19 + 8 * i], 0x11u + i) << i;
            EXPECT_EQ(record[52 + 8 * i], 0x21u + i) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hardware, Mpeg2Checksums,
                         ::testing::Values(ChecksumCase{"Step1034", 0x4044040A, 84},
                                           ChecksumCase{"Step266", 0x4044010A, 316},
                                           ChecksumCase{"Step522", 0x4044020A, 316}),
                         [](const ::testing::TestParamInfo<ChecksumCase>& info) { return info.param.name; });

} // namespace
} // namespace mpeg2e2e
