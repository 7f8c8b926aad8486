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
std::vector<uint8_t> FieldPicture(uint32_t type, Field field, bool headers) {
    BitWriter w;
    if (headers) {
        w.StartCode(0xB3);
        w.Put(176, 12);
        w.Put(144, 12);
        w.Put(2, 4); // 4:3
        w.Put(3, 4); // 25 Hz
        w.Put(0x3FFFF, 18);
        w.Put(1, 1); // marker
        w.Put(112, 10);
        w.Put(0, 3); // constrained, no matrices
        w.StartCode(0xB5);
        w.Put(1, 4);    // sequence extension
        w.Put(0x48, 8); // main profile, main level
        w.Put(0, 1);    // interlaced sequence
        w.Put(1, 2);    // 4:2:0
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
    void Run(const std::vector<std::vector<uint8_t>>& inputs) {
        Open();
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

} // namespace
} // namespace mpeg2e2e
