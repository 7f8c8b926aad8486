// Output extradata of H.264 sessions on x264 streams: the frame-packing record of every picture whose
// access unit carries the SEI (its values read from trace_headers' payload bytes), the MISR record with
// the pixel engine's MISRs of the picture, and SEI user data: unregistered payloads (inserted by ffmpeg's
// h264_metadata filter) in the user-data record, registered ITU-T T.35 payloads (SEI units written into
// the x264 access units) in T.35 records ahead of the others.
#include <map>

#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "h264_writer.h"
#include "host_decode_driver.h"
#include "pixel_engine.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

struct Record {
    uint32_t type;
    std::vector<uint32_t> data;
    uint32_t dataSize = 0; // as the record's header gives it
};

class Extradata : public H264SessionTest {
protected:
    // Decodes the stream, keeping the extradata records of every main-output picture by its input.
    void Decode(const std::string& path) {
        Observe();
        DecodeUnits(codecsim::H264AccessUnits(codecstreams::ReadBytes(path)));
    }

    void Observe() {
        host->set_observer([this](const HostPacket& packet) {
            if (packet.type() != 0x221008 || packet.word(3) != 0 || (packet.word(8) & 0x40) == 0 ||
                packet.word(13) == 0) {
                return;
            }
            std::vector<Record>& records = recordsOf[packet.word(19) - 1];
            const uint32_t address = packet.word(24);
            for (uint32_t offset = 0;;) {
                const uint32_t size = host->buffers().read32(address + offset);
                const uint32_t type = host->buffers().read32(address + offset + 12);
                if (size < 20 || type == 0) {
                    break;
                }
                Record r{type, {}, host->buffers().read32(address + offset + 16)};
                for (uint32_t i = 20; i < size; i += 4) {
                    r.data.push_back(host->buffers().read32(address + offset + i));
                }
                records.push_back(r);
                offset += size;
            }
        });
    }

    void DecodeUnits(std::vector<std::vector<uint8_t>> units) {
        codecsim::HostDecodeSettings settings;
        for (std::vector<uint8_t>& unit : units) {
            settings.inputs.push_back({std::move(unit), 0});
        }
        codecsim::HostDecodeDriver driver(*host, std::move(settings));
        ASSERT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done)
            << driver.reason() << " " << Halt();
    }

    std::vector<const Record*> FindAll(uint32_t input, uint32_t type) const {
        std::vector<const Record*> found;
        const auto it = recordsOf.find(input);
        if (it != recordsOf.end()) {
            for (const Record& r : it->second) {
                if (r.type == type) {
                    found.push_back(&r);
                }
            }
        }
        return found;
    }

    const Record* Find(uint32_t input, uint32_t type) const {
        const auto it = recordsOf.find(input);
        if (it == recordsOf.end()) {
            return nullptr;
        }
        for (const Record& r : it->second) {
            if (r.type == type) {
                return &r;
            }
        }
        return nullptr;
    }

    std::map<uint32_t, std::vector<Record>> recordsOf; // by input index
};

// The payload bytes of the frame_packing_arrangement SEI (payload type 45) of a packet, if any.
std::optional<std::vector<uint8_t>> FramePackingPayload(const codecstreams::Trace& trace, uint32_t packet) {
    for (const codecstreams::TraceUnit* unit : trace.titled("Supplemental Enhancement Information", packet)) {
        bool inPayload = false;
        std::vector<uint8_t> bytes;
        for (const codecstreams::TraceElement& e : unit->elements) {
            if (e.name == "last_payload_type_byte") {
                inPayload = e.value == 45;
            } else if (inPayload && e.name.rfind("payload_byte[", 0) == 0) {
                bytes.push_back(static_cast<uint8_t>(e.value));
            } else if (inPayload && e.name != "last_payload_size_byte") {
                return bytes;
            }
        }
        if (inPayload) {
            return bytes;
        }
    }
    return std::nullopt;
}

// frame_packing_arrangement() of ITU-T H.264 clause D.1.26, in the order of the record's 18 words.
std::vector<uint32_t> ParseFramePacking(const std::vector<uint8_t>& bytes) {
    uint32_t bit = 0;
    auto u = [&](uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++bit) {
            v = v << 1 | ((bit / 8 < bytes.size() ? bytes[bit / 8] >> (7 - bit % 8) : 0) & 1u);
        }
        return v;
    };
    auto ue = [&] {
        uint32_t zeros = 0;
        while (u(1) == 0 && zeros < 32) {
            ++zeros;
        }
        return (1u << zeros) - 1 + u(zeros);
    };
    std::vector<uint32_t> w(18, 0);
    w[0] = ue();
    w[1] = u(1);
    if (w[1] == 0) {
        w[2] = u(7);
        for (uint32_t i = 3; i <= 10; ++i) {
            w[i] = i == 4 ? u(6) : u(1);
        }
        if (w[3] == 0 && w[2] != 5) {
            for (uint32_t i = 11; i <= 14; ++i) {
                w[i] = u(4);
            }
        }
        w[15] = u(8);
        w[16] = ue();
    }
    w[17] = u(1);
    return w;
}

TEST_F(Extradata, PicturesWithAFramePackingSeiCarryItsValues) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x201009, {1}); // frame-packing records
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-frame-packing",
        codecstreams::X264Arguments(320, 240, 6, "frame-packing=3:keyint=3:bframes=0", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    Decode(*path);
    uint32_t withSei = 0;
    for (uint32_t input = 0; input < 6; ++input) {
        SCOPED_TRACE("input " + std::to_string(input));
        const std::optional<std::vector<uint8_t>> payload = FramePackingPayload(*trace, input);
        const Record* record = Find(input, 6);
        ASSERT_EQ(record != nullptr, payload.has_value());
        if (payload) {
            ++withSei;
            EXPECT_EQ(record->data, ParseFramePacking(*payload));
            EXPECT_EQ(record->data[2], 3u); // side by side
        }
    }
    EXPECT_EQ(withSei, 2u); // the key frames
}

TEST_F(Extradata, TheMisrRecordHoldsThePixelEnginesMisrsOfThePicture) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x201006, {1, 0x700000F}); // MISR records
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-misr", codecstreams::X264Arguments(320, 240, 4, "bframes=1", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    Decode(*path);
    std::vector<codecsim::EngineRun> pixelRuns;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixelRuns.push_back(run);
        }
    }
    ASSERT_EQ(pixelRuns.size(), 4u);
    for (uint32_t input = 0; input < 4; ++input) {
        SCOPED_TRACE("input " + std::to_string(input));
        const Record* record = Find(input, 0x7F100002);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->data.size(), 84u / 4);
        const std::vector<uint32_t> head(record->data.begin(), record->data.begin() + 12);
        EXPECT_EQ(head,
                  (std::vector<uint32_t>{84, 0x01010200, 2, 0x700000F, 64, 240, 320, 0, 0, 320, 240, 0}));
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(record->data[12 + i], pixelRuns[input].misrs[i]) << i;
            EXPECT_EQ(record->data[16 + i], 0u) << i; // a frame: no second field
        }
    }
}

// The bytes of a record's data words from the n-th word on.
std::vector<uint8_t> Bytes(const Record& r, size_t fromWord, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(r.data[fromWord + i / 4] >> (8 * (i % 4))));
    }
    return bytes;
}

// The x264 stream of the T.35 cases, split into its access units.
std::vector<std::vector<uint8_t>> T35StreamUnits(uint32_t frames) {
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-t35", codecstreams::X264Arguments(320, 240, frames, "bframes=0", "-preset ultrafast"));
    EXPECT_TRUE(path.has_value());
    return path ? codecsim::H264AccessUnits(codecstreams::ReadBytes(*path))
                : std::vector<std::vector<uint8_t>>{};
}

// An SEI NAL unit of registered user data payloads in front of the access unit.
void WithT35(std::vector<uint8_t>& unit, const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sei;
    for (const std::vector<uint8_t>& p : payloads) {
        sei.emplace_back(4, p);
    }
    const std::vector<uint8_t> nal = codecstreams::Nal(6, 0, codecstreams::SeiRbsp(sei));
    unit.insert(unit.begin(), nal.begin(), nal.end());
}

// A T.35 payload: country code, provider and the picture's number.
std::vector<uint8_t> T35Payload(uint8_t number) {
    return {0xB5, 0x00, 0x31, 0x47, number};
}

TEST_F(Extradata, UnregisteredUserDataComesInTheUserDataRecord) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x120301C, {1}); // user-data records
    const std::string text = "user_data_of_the_first_access_unit";
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-user-data",
        codecstreams::X264Arguments(320, 240, 3, "bframes=0",
                                    "-preset ultrafast -bsf:v h264_metadata=sei_user_data="
                                    "086f3693-b7b3-4f2c-9653-21492feee5b8+" +
                                        text));
    ASSERT_TRUE(path.has_value());
    Decode(*path);
    // x264's own unregistered payload (its settings, longer than 256 bytes) is not kept.
    const Record* record = Find(0, 0x11);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->data.size(), 260u / 4);
    EXPECT_EQ(record->data[0], 256u);
    const std::vector<uint8_t> uuid = {0x08, 0x6f, 0x36, 0x93, 0xb7, 0xb3, 0x4f, 0x2c,
                                       0x96, 0x53, 0x21, 0x49, 0x2f, 0xee, 0xe5, 0xb8};
    EXPECT_EQ(Bytes(*record, 1, 16), uuid);
    const std::vector<uint8_t> bytes = Bytes(*record, 5, text.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_EQ(Find(1, 0x11), nullptr);
    EXPECT_EQ(Find(2, 0x11), nullptr);
}

// Every picture carries one T.35 payload: more pictures than the session has SEI buffers, so that they
// are used again in turn; each record holds its own picture's payload.
TEST_F(Extradata, RegisteredUserDataComesInT35RecordsOfItsPicture) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x1203017, {1}); // T.35 records
    host->set_property(0x1203014, {1}); // interlace records, after them
    std::vector<std::vector<uint8_t>> units = T35StreamUnits(12);
    ASSERT_EQ(units.size(), 12u);
    for (size_t i = 0; i < units.size(); ++i) {
        WithT35(units[i], {T35Payload(static_cast<uint8_t>(i))});
    }
    Observe();
    DecodeUnits(std::move(units));
    for (uint32_t input = 0; input < 12; ++input) {
        SCOPED_TRACE("input " + std::to_string(input));
        const std::vector<Record>& records = recordsOf[input];
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].type, 0xEu) << "first";
        ASSERT_EQ(records[0].data.size(), 3u); // 32 bytes: 5 rounded to 8, and 24
        EXPECT_EQ(records[0].dataSize, 9u);    // length + 4
        EXPECT_EQ(Bytes(records[0], 1, 5), T35Payload(static_cast<uint8_t>(input)));
        EXPECT_EQ(records[1].type, 2u);
    }
}

class T35Records : public Extradata {
protected:
    // Two x264 pictures, each with an SEI unit of the T.35 payloads given, decoded with T.35 records on.
    void DecodeTwoT35Pictures(const std::vector<std::vector<uint8_t>>& first,
                              const std::vector<std::vector<uint8_t>>& second) {
        Open();
        host->set_property(0x1003, {2, 0x8002});
        host->set_property(0x1203017, {1});
        std::vector<std::vector<uint8_t>> units = T35StreamUnits(2);
        ASSERT_EQ(units.size(), 2u);
        WithT35(units[0], first);
        WithT35(units[1], second);
        Observe();
        DecodeUnits(std::move(units));
    }
};

// 33 payloads in one access unit: the SEI buffer records 32; the 33rd is dropped, not written past it.
TEST_F(T35Records, APayloadBeyondTheThirtySecondIsDropped) {
    std::vector<std::vector<uint8_t>> payloads;
    for (uint8_t i = 0; i < 33; ++i) {
        payloads.push_back(T35Payload(i));
    }
    DecodeTwoT35Pictures(payloads, {T35Payload(99)});
    const std::vector<const Record*> first = FindAll(0, 0xE);
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(Bytes(*first[31], 1, 5), T35Payload(31));
    const std::vector<const Record*> second = FindAll(1, 0xE);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(Bytes(*second[0], 1, 5), T35Payload(99));
}

// The session's extradata holds 4096 bytes for T.35 records and the end record: a payload that fits by
// its length alone but not with its record's header is dropped, and the end record stays in the area.
TEST_F(T35Records, ARecordIsWrittenOnlyWhenItFitsWithItsHeader) {
    std::vector<uint8_t> large(4090, 0x5A);
    large[0] = 0xB5;
    DecodeTwoT35Pictures({large}, {T35Payload(1)});
    EXPECT_TRUE(FindAll(0, 0xE).empty());
    ASSERT_EQ(FindAll(1, 0xE).size(), 1u);
}

// The records that come from the SPS's VUI, each against what trace_headers reads of it: the frame rate
// (time_scale / num_units_in_tick / 2, in 16.16), the sample aspect ratio (Table E-1 of ITU-T H.264 and
// Extended_SAR, set by ffmpeg's setsar filter) and the video signal description; and the concealment
// record, 0 for pictures decoded without errors.
struct VuiCase {
    const char* name;
    std::string params;
    uint32_t sarWidth, sarHeight;
};

class VuiRecords : public Extradata, public ::testing::WithParamInterface<VuiCase> {};

TEST_P(VuiRecords, ComeFromTheSequencesVui) {
    const VuiCase& c = GetParam();
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x120300A, {1});            // frame rate
    host->set_property(0x201006, {1, 0x7F100003}); // aspect ratio
    host->set_property(0x120301B, {1});            // video signal
    host->set_property(0x1203007, {1});            // concealment
    const std::optional<std::string> path = codecstreams::X264Stream(
        std::string("extradata-vui-") + c.name,
        codecstreams::X264Arguments(320, 240, 2, "bframes=0:" + c.params, "-preset ultrafast",
                                    "setsar=" + std::to_string(c.sarWidth) + "/" +
                                        std::to_string(c.sarHeight)));
    ASSERT_TRUE(path.has_value());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const std::vector<const codecstreams::TraceUnit*> sps = trace->titled("Sequence Parameter Set");
    ASSERT_FALSE(sps.empty());
    auto value = [&](const char* name) { return static_cast<uint32_t>(sps[0]->value(name).value_or(0)); };
    Decode(*path);
    for (uint32_t input = 0; input < 2; ++input) {
        SCOPED_TRACE("input " + std::to_string(input));
        const Record* rate = Find(input, 7);
        ASSERT_NE(rate, nullptr);
        EXPECT_EQ(rate->data,
                  (std::vector<uint32_t>{value("time_scale") / value("num_units_in_tick") / 2 << 16}));
        EXPECT_EQ(rate->data[0], 25u << 16);
        const Record* aspect = Find(input, 0x7F100002);
        ASSERT_NE(aspect, nullptr);
        EXPECT_EQ(aspect->data,
                  (std::vector<uint32_t>{0x7F100003, 20, 0x01010200, 2, c.sarWidth, c.sarHeight}));
        const Record* signal = Find(input, 0x7F100006);
        ASSERT_NE(signal, nullptr);
        const std::vector<uint32_t> expected = {value("video_signal_type_present_flag"),
                                                value("video_format"),
                                                8,
                                                8,
                                                value("video_full_range_flag"),
                                                value("colour_description_present_flag"),
                                                value("colour_primaries"),
                                                value("transfer_characteristics"),
                                                value("matrix_coefficients"),
                                                value("chroma_loc_info_present_flag"),
                                                1, // 4:2:0
                                                0,
                                                value("chroma_sample_loc_type_top_field"),
                                                value("chroma_sample_loc_type_bottom_field")};
        EXPECT_EQ(signal->data, expected);
        const Record* concealed = Find(input, 0x7F100001);
        ASSERT_NE(concealed, nullptr);
        EXPECT_EQ(concealed->data, (std::vector<uint32_t>{0}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VuiRecords,
    ::testing::Values(VuiCase{"table", "colorprim=bt709:transfer=bt709:colormatrix=bt709", 10, 11},
                      VuiCase{"extended", "range=pc:chromaloc=2:colorprim=bt470bg", 7, 5}),
    [](const ::testing::TestParamInfo<VuiCase>& info) { return std::string(info.param.name); });

// A VUI timing whose num_units_in_tick is 0 says nothing of the frame rate: the picture carries no
// frame-rate record (and nothing divides by it), while the same picture with a tick of 1 in a time scale
// of 50 carries 25 frames a second in 16.16.
class FrameRateRecord : public Extradata, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FrameRateRecord, ComesOnlyFromAKnownTiming) {
    Open();
    host->set_property(0x120300A, {1}); // frame rate
    host->set_property(0x1203007, {1}); // concealment, written for every picture
    codecstreams::SpsFields sps;
    sps.widthInMbsMinus1 = 9;
    sps.heightInMapUnitsMinus1 = 8;
    sps.vui = true;
    sps.timing = true;
    sps.numUnitsInTick = GetParam();
    sps.timeScale = 50;
    const codecstreams::PpsFields pps;
    codecstreams::SliceFields idr;
    idr.nalType = 5;
    idr.refIdc = 2;
    idr.sliceType = 7;
    std::vector<uint8_t> stream = codecstreams::ParameterSets(sps, pps);
    const std::vector<uint8_t> picture = codecstreams::Picture(sps, pps, idr);
    stream.insert(stream.end(), picture.begin(), picture.end());
    Observe();
    DecodeUnits(codecsim::H264AccessUnits(stream));
    ASSERT_NE(Find(0, 0x7F100001), nullptr); // the picture came out with its extradata
    const Record* rate = Find(0, 7);
    if (GetParam() == 0) {
        EXPECT_EQ(rate, nullptr);
    } else {
        ASSERT_NE(rate, nullptr);
        EXPECT_EQ(rate->data, (std::vector<uint32_t>{25u << 16}));
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, FrameRateRecord, ::testing::Values(0u, 1u));

// Pan-scan SEI written into x264 access units: the rectangle's edges from the crop window and the offsets
// trace_headers reads, kept for the next pictures (repetition period 1) until a cancel ends it.
TEST_F(Extradata, PanScanRectanglesApplyWhileTheirRepetitionLasts) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x120300B, {1});
    std::vector<std::vector<uint8_t>> units = T35StreamUnits(4);
    ASSERT_EQ(units.size(), 4u);
    const std::vector<uint8_t> sei = codecstreams::Nal(
        6, 0, codecstreams::SeiRbsp({{2, codecstreams::PanScanPayload(0, 32, -48, 16, -64)}}));
    units[0].insert(units[0].begin(), sei.begin(), sei.end());
    codecstreams::BitWriter cancel; // pan_scan_rect_id 0, pan_scan_rect_cancel_flag 1
    cancel.Ue(0);
    cancel.Flag(true);
    if (!cancel.Aligned()) {
        cancel.Trailing();
    }
    const std::vector<uint8_t> cancelSei =
        codecstreams::Nal(6, 0, codecstreams::SeiRbsp({{2, cancel.bytes()}}));
    units[2].insert(units[2].begin(), cancelSei.begin(), cancelSei.end());
    const std::string path = codecstreams::WrittenFile("extradata-pan-scan.h264", [&] {
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t>& u : units) {
            all.insert(all.end(), u.begin(), u.end());
        }
        return all;
    }());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    std::vector<int64_t> offsets;
    for (const char* name : {"pan_scan_rect_left_offset[0]", "pan_scan_rect_right_offset[0]",
                             "pan_scan_rect_top_offset[0]", "pan_scan_rect_bottom_offset[0]"}) {
        for (const codecstreams::TraceUnit* unit : trace->titled("Supplemental Enhancement Information", 0)) {
            if (const std::optional<int64_t> v = unit->value(name)) {
                offsets.push_back(*v);
            }
        }
    }
    ASSERT_EQ(offsets, (std::vector<int64_t>{32, -48, 16, -64}));
    Observe();
    DecodeUnits(std::move(units));
    // 320x240: left 0 + 2, top 0 + 1, right 320 - 3, bottom 240 - 4.
    const std::vector<uint32_t> rectangle = {1, 2, 1, 317, 236};
    for (uint32_t input = 0; input < 2; ++input) {
        const Record* record = Find(input, 8);
        ASSERT_NE(record, nullptr) << input;
        EXPECT_EQ(record->data, rectangle) << input;
    }
    EXPECT_EQ(Find(2, 8), nullptr);
    EXPECT_EQ(Find(3, 8), nullptr);
}

// The compression statistics record holds the pixel engine's frame-compression counters of the picture
// (a frame: the first field's seven, then seven zeros), which its input-done message carries too.
TEST_F(Extradata, TheCompressionStatisticsAreThePixelEnginesCounters) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x1203022, {1});
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-misr", codecstreams::X264Arguments(320, 240, 4, "bframes=1", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    Decode(*path);
    std::vector<codecsim::EngineRun> pixelRuns;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixelRuns.push_back(run);
        }
    }
    ASSERT_EQ(pixelRuns.size(), 4u);
    std::map<uint32_t, std::vector<uint32_t>> ebdStatistics;
    for (const HostPacket& p : host->messages(hfi::INPUT_DONE)) {
        ebdStatistics[p.word(6) - 1] = {p.words.begin() + 11, p.words.begin() + 18};
    }
    for (uint32_t input = 0; input < 4; ++input) {
        SCOPED_TRACE("input " + std::to_string(input));
        const Record* record = Find(input, 0x19);
        ASSERT_NE(record, nullptr);
        const std::array<uint32_t, 7> counters =
            codecsim::PixelEngine::compression_counters(pixelRuns[input]);
        std::vector<uint32_t> expected(counters.begin(), counters.end());
        EXPECT_EQ(ebdStatistics[input], expected);
        expected.resize(14, 0);
        EXPECT_EQ(record->data, expected);
    }
}

// Decoding that starts at a recovery point SEI of an x264 intra-refresh stream (its fifth access unit,
// which repeats the parameter sets): the pictures before the recovery point recovery_frame_cnt frames on
// are 0 and corrupt, from it on 1 (exact_match_flag 1), as trace_headers reads the SEI.
TEST_F(Extradata, TheRecoveryRecordFollowsTheRecoveryPointSei) {
    Open();
    host->set_property(0x1003, {2, 0x8002});
    host->set_property(0x120300C, {1});
    const std::optional<std::string> path = codecstreams::X264Stream(
        "extradata-recovery",
        codecstreams::X264Arguments(320, 240, 10, "bframes=0:intra-refresh=1:keyint=4", "-preset ultrafast"));
    ASSERT_TRUE(path.has_value());
    const std::optional<codecstreams::Trace> trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    std::optional<int64_t> count;
    std::optional<int64_t> exact;
    for (const codecstreams::TraceUnit* unit : trace->titled("Supplemental Enhancement Information", 4)) {
        count = count ? count : unit->value("recovery_frame_cnt");
        exact = exact ? exact : unit->value("exact_match_flag");
    }
    ASSERT_EQ(count, 3);
    ASSERT_EQ(exact, 1);
    std::vector<std::vector<uint8_t>> units = codecsim::H264AccessUnits(codecstreams::ReadBytes(*path));
    ASSERT_EQ(units.size(), 10u);
    units.erase(units.begin(), units.begin() + 4);
    Observe();
    DecodeUnits(std::move(units));
    std::vector<uint32_t> recovery;
    for (uint32_t input = 0; input < 6; ++input) {
        const Record* record = Find(input, 9);
        ASSERT_NE(record, nullptr) << input;
        recovery.push_back(record->data.at(0));
    }
    EXPECT_EQ(recovery, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1}));
    for (const HostPacket& p : host->messages(hfi::OUTPUT_DONE)) {
        if (p.word(13) != 0 && p.word(19) <= 3) {
            EXPECT_NE(p.word(8) & 0x8, 0u) << "input " << p.word(19) - 1; // before the recovery point
        }
    }
}

} // namespace
} // namespace h264e2e
