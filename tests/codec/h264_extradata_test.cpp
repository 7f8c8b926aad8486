// Output extradata of H.264 sessions on x264 streams: the frame-packing record of every picture whose
// access unit carries the SEI (its values read from trace_headers' payload bytes), and the MISR record
// with the pixel engine's MISRs of the picture.
#include <map>

#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

struct Record {
    uint32_t type;
    std::vector<uint32_t> data;
};

class Extradata : public H264SessionTest {
protected:
    // Decodes the stream, keeping the extradata records of every main-output picture by its input.
    void Decode(const std::string& path) {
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
                Record r{type, {}};
                for (uint32_t i = 20; i < size; i += 4) {
                    r.data.push_back(host->buffers().read32(address + offset + i));
                }
                records.push_back(r);
                offset += size;
            }
        });
        codecsim::HostDecodeSettings settings;
        for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(path))) {
            settings.inputs.push_back({std::move(unit), 0});
        }
        codecsim::HostDecodeDriver driver(*host, std::move(settings));
        ASSERT_EQ(driver.run(), codecsim::HostDecodeDriver::Outcome::Done)
            << driver.reason() << " " << Halt();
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

} // namespace
} // namespace h264e2e
