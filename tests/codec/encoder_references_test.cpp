// Long-term references through the whole encode pipeline: an H.264 session with two LTR slots, the host
// marking and using long-term pictures at run time; ffmpeg's trace_headers reads the memory-management
// operations, the list modifications and the frame_num progress of the stream the simulated units coded.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoder_units_fixture.h"

namespace e2e {
namespace {

// One slice header as trace_headers prints it: its fields by name, repeated ones in order.
struct TracedSlice {
    std::multimap<std::string, long> fields;
    long Get(const std::string& name) const {
        const auto it = fields.find(name);
        return it != fields.end() ? it->second : -1;
    }
    std::vector<long> All(const std::string& name) const {
        std::vector<long> values;
        for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
            values.push_back(it->second);
        }
        return values;
    }
};

std::vector<TracedSlice> TraceSlices(const std::string& path) {
    const auto out = codecstreams::Capture(
        "ffmpeg -nostdin -hide_banner -i " + path + " -c:v copy -bsf:v trace_headers -f null - 2>&1", true);
    std::vector<TracedSlice> slices;
    if (!out) {
        return slices;
    }
    // Lines end in "<name> <bits> = <value>"; a slice header starts at first_mb_in_slice.
    const std::regex field(R"(\]\s+\d+\s+([A-Za-z0-9_\[\]]+)\s+[01]+\s+=\s+(-?\d+))");
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, field)) {
            continue;
        }
        std::string name = m[1];
        name = name.substr(0, name.find('['));
        if (name == "first_mb_in_slice") {
            slices.emplace_back();
        }
        if (!slices.empty()) {
            slices.back().fields.emplace(name, std::stol(m[2]));
        }
    }
    return slices;
}

class EncoderReferences : public EncoderSessionTest {
protected:
    static constexpr uint32_t kWidth = 176;
    static constexpr uint32_t kHeight = 144;

    void Start() {
        OpenEncoder(QUARN_CODEC_H264);
        Configure(kWidth, kHeight);
        // An intra period of 30, two long-term slots.
        ASSERT_TRUE(SetProperties({{0x2006003, {29, 0}}, {0x200501c, {1, 2, 0}}}).empty());
        ASSERT_TRUE(SetProperties({{0x1015, {1}}}).empty()); // the VPPSG produces the stream
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
        source_ = SourceFrames(kWidth, kHeight, 3);
        ASSERT_FALSE(source_.empty());
        for (uint32_t i = 0; i < 4; ++i) {
            outputs_.push_back(Bitstream(100 + i));
            Collect(Send(venc::Ftb(outputs_.back())));
        }
    }
    void Feed(uint32_t n) {
        venc::EmptyBuffer etb = Frame(n, 40000ull * n);
        const VencSharedParam& p = Session()->param;
        const codecsim::FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                              p.chromaOffset, p.plane1Stride, p.plane1Height};
        codecsim::LayFrame(hostBuffers, etb.address, layout, codecsim::RawFormat::Nv12, kWidth, kHeight,
                           source_[n % source_.size()]);
        Collect(Send(venc::Etb(etb)));
        // The frame is coded when its ETB is answered: its reconstruction is read before a later frame
        // reuses the buffer.
        const codecsim::FrameLayout recon = {0,          p.encWidth,     p.encHeight, p.reconLumaSize,
                                             p.encWidth, p.encHeight / 2};
        const auto frame = Planar(codecsim::ReadFrame(hostBuffers, Session()->pWorker->decision.reconAddr,
                                                      recon, codecsim::RawFormat::Nv12, kWidth, kHeight),
                                  kWidth, kHeight);
        recons_.insert(recons_.end(), frame.begin(), frame.end());
    }
    void Collect(const std::vector<HostPacket>& packets) {
        std::vector<venc::FillBuffer> again;
        for (const HostPacket& packet : packets) {
            const Words& w = packet.words;
            if (w.size() > 16 && w[1] == venc::MSG_FBD) {
                const auto bytes = hostBuffers.read(w[16], w[12]);
                stream_.insert(stream_.end(), bytes.begin(), bytes.end());
                for (const venc::FillBuffer& f : outputs_) {
                    if (f.address == w[16] && recycle_) {
                        again.push_back(f);
                    }
                }
            }
        }
        for (const venc::FillBuffer& f : again) {
            Collect(Send(venc::Ftb(f)));
        }
    }

    std::vector<std::vector<uint8_t>> source_;
    std::vector<venc::FillBuffer> outputs_;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> recons_; // the units' reconstructions, planar 4:2:0, in coding order
    bool recycle_ = true;
};

TEST_F(EncoderReferences, RunTimeMarksAndUsesReachTheStreamAsMemoryManagementAndListModification) {
    Start();
    for (uint32_t n = 0; n < 3; ++n) {
        Feed(n);
    }
    ASSERT_TRUE(SetProperties({{0x2006009, {1}}}).empty()); // mark the next frame into slot 1
    Feed(3);
    Feed(4);
    ASSERT_TRUE(SetProperties({{0x200600a, {1, 0, 0}}}).empty()); // the next frame predicts from slot 0
    Feed(5);
    Feed(6);
    venc::EmptyBuffer eos;
    eos.session = kSession;
    eos.flags = 1;
    eos.tag = 99;
    Collect(Send(venc::Etb(eos)));
    recycle_ = false;
    Collect(Send(venc::Lifecycle(venc::CMD_STOP, kSession)));
    const std::string name = "encoder-references-" + std::to_string(getpid());
    const std::string path = WriteFile(name + ".264", stream_);
    const std::vector<TracedSlice> slices = TraceSlices(path);
    // What ffmpeg decodes (the long-term prediction included) is what the units reconstructed.
    const std::vector<std::string> decoded = FrameMd5("", path);
    const std::string reconPath = WriteFile(name + ".yuv", recons_);
    EXPECT_EQ(decoded.size(), 7u);
    EXPECT_EQ(decoded, FrameMd5("-f rawvideo -pix_fmt yuv420p -s " + std::to_string(kWidth) + "x" +
                                    std::to_string(kHeight),
                                reconPath));
    ASSERT_EQ(slices.size(), 7u);
    for (uint32_t n = 0; n < slices.size(); ++n) {
        EXPECT_EQ(slices[n].Get("frame_num"), static_cast<long>(n)) << "frame " << n;
    }
    EXPECT_EQ(slices[0].Get("long_term_reference_flag"), 1) << "the IDR is long-term picture 0";
    // Frame 1 opens both slots and is auto-marked into slot 1; frame 3 is marked into slot 1 at run time.
    EXPECT_EQ(slices[1].All("memory_management_control_operation"), (std::vector<long>{4, 6, 0}));
    EXPECT_EQ(slices[1].Get("max_long_term_frame_idx_plus1"), 2);
    EXPECT_EQ(slices[3].All("memory_management_control_operation"), (std::vector<long>{6, 0}));
    EXPECT_EQ(slices[3].Get("long_term_frame_idx"), 1);
    // Frame 2 and frame 4 predict from the long-term picture before them (slot 1), frame 5 from the
    // IDR (slot 0) as the host asked, frame 6 from frame 5 again.
    for (uint32_t n : {2u, 4u, 5u}) {
        EXPECT_EQ(slices[n].All("modification_of_pic_nums_idc"), (std::vector<long>{2, 3})) << "frame " << n;
    }
    EXPECT_EQ(slices[2].Get("long_term_pic_num"), 1);
    EXPECT_EQ(slices[4].Get("long_term_pic_num"), 1);
    EXPECT_EQ(slices[5].Get("long_term_pic_num"), 0);
    EXPECT_TRUE(slices[6].All("modification_of_pic_nums_idc").empty()) << "a use lasts one frame";
    for (const auto& v : hardware_violations()) {
        ADD_FAILURE() << v.line();
    }
    std::remove(path.c_str());
    std::remove(reconPath.c_str());
}

} // namespace
} // namespace e2e
