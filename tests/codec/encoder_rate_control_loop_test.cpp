// Rate control in closed loop on the simulated encoder units: a loaded H.264 session's own rate control
// decides every frame's type-given target and QP, the hardware layer programs the frame at that QP, the
// pre-processing and search unit codes it with its slice-data coder and the stream processor writes it;
// the results are read back as the pre-processing stage reads them and handed to rate control in the
// stage's feedback record (and, with stream processing in a stage of its own, in the stream stage's
// record, one frame later), with the statistics buffer the search unit wrote. The frames are ffmpeg's, made
// at set-up and cached in the build folder: moving test patterns, a zooming fractal, a still picture and a
// cut between two sources. The sizes the stream processor produced go through the leaky bucket of the H.264
// hypothetical reference decoder (Annex C). RC_DUMP=1 prints every frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "encoder_units_fixture.h"
#include "hrd_checker.h"
#include "quarn_venc_rate_control.h"

namespace e2e {
namespace {

constexpr uint32_t kRateControl = 0x2005004;
constexpr uint32_t kTargetBitrate = 0x2006001;
constexpr uint32_t kIntraPeriod = 0x2006003;
constexpr uint32_t kFrameRate = 0x2001;
// Rate-control codes of the host (constant frame rate): CBR, VBR, MBR.
constexpr uint32_t kCbr = 0x1000005;
constexpr uint32_t kVbr = 0x1000003;
constexpr uint32_t kMbr = 0x1000006;

constexpr uint32_t kFps = 30;
constexpr uint32_t kGop = 30; // an I frame, then 29 P frames
constexpr uint32_t kFrames = 3 * kGop;

// The ffmpeg sources of the content, by name; width x height and the frame rate are appended.
struct Content {
    const char* name;
    std::string (*source)(const std::string& size);
};
std::string Testsrc2(const std::string& size) {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=30";
}
std::string Mandelbrot(const std::string& size) {
    return "-f lavfi -i mandelbrot=size=" + size + ":rate=30";
}
std::string Still(const std::string& size) {
    return "-f lavfi -i smptebars=size=" + size + ":rate=30";
}
// A cut at frame 45: a second and a half of each source, joined.
std::string SceneCut(const std::string& size) {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=30:duration=1.5 -f lavfi -i mandelbrot=size=" + size +
           ":rate=30 -filter_complex '[1:v]trim=end_frame=45,setpts=PTS-STARTPTS[m];[0:v][m]concat=n=2:v=1'";
}
constexpr Content kTestsrc2{"testsrc2", Testsrc2};
constexpr Content kMandelbrot{"mandelbrot", Mandelbrot};
constexpr Content kStill{"still", Still};
constexpr Content kSceneCut{"scene-cut", SceneCut};
constexpr uint32_t kCutFrame = 45;

// count NV12 frames of the content at width x height.
std::vector<std::vector<uint8_t>> ContentFrames(const Content& content, uint32_t width, uint32_t height,
                                                uint32_t count = kFrames) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto file = codecstreams::CachedStream(
        std::string("rc-loop-") + content.name + "-" + size + "-" + std::to_string(count) + ".nv12",
        content.source(size) + " -frames:v " + std::to_string(count) + " -pix_fmt nv12 -f rawvideo");
    std::vector<std::vector<uint8_t>> frames;
    if (!file) {
        return frames;
    }
    const std::vector<uint8_t> all = codecstreams::ReadBytes(*file);
    const uint32_t bytes = codecsim::PackedFrameSize(RawFormat::Nv12, width, height);
    for (std::size_t at = 0; at + bytes <= all.size(); at += bytes) {
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    }
    return frames;
}

// What the loop records of every frame.
struct LoopRecord {
    uint32_t type = 0;
    uint32_t target = 0;
    uint32_t qp = 0;
    uint32_t bits = 0; // the bytes the stream processor wrote, in bits
    int64_t window = 0;
    int64_t fullness = 0;
    int64_t bufferSize = 0;
    uint32_t bitsPerFrame = 0;
    bool transition = false;
    bool skipped = false;
};

// A session's rate-control set-up.
struct LoopConfig {
    uint32_t width = 176;
    uint32_t height = 144;
    uint32_t rcCode = kCbr;
    uint32_t bitrate = 0;
    uint32_t delayMs = 1000; // the CBR delay factor
    uint32_t vbv = 0;        // the buffer (0: rate control sizes it)
    uint32_t peak = 0;
    bool splitStage = false; // stream processing in a stage of its own
};

class RateControlLoop : public EncoderUnits {
protected:
    // Loads the session with its rate control configured through host properties, then initialises the
    // rate control from the parameter block and the run-time configuration, as the Worker's start does.
    void Open(const LoopConfig& c) {
        config_ = c;
        Load(c.width, c.height, false, 0,
             {{kRateControl, {c.rcCode}},
              {kTargetBitrate, {c.bitrate, 0}},
              {kFrameRate, {1, kFps << 16}},
              {kIntraPeriod, {kGop - 1, 0}}});
        QuarnVencSession* s = Session();
        ASSERT_NE(s, nullptr);
        rc_ = s->pWorker->rc;
        ASSERT_NE(rc_, nullptr) << "a rate-controlled session's Worker has its rate control";
        VencSharedParam& p = s->param;
        ASSERT_EQ(p.pipelineMode, 2u);
        p.timingWindow = c.delayMs;
        p.vbvBufferSize = c.vbv;
        p.peakBitrate = c.peak;
        // With stream processing in a stage of its own the search job's results carry the units' estimates
        // and the stream job's carry the stream processor's counts; the units code and write the frame in
        // one job either way.
        stageParam_ = p;
        stageParam_.pipelineMode = c.splitStage ? 1 : 2;
        QuarnRCInit(&stageParam_, &s->dynCfg.pending, rc_);
        buffers_[0] = AllocFrameBuffers();
        buffers_[1] = AllocFrameBuffers();
    }

    // Runs the frames through frame start, the units and the feedback; before frame n, beforeFrame(n).
    std::vector<LoopRecord> Run(
        const std::vector<std::vector<uint8_t>>& frames,
        const std::function<void(uint32_t)>& beforeFrame = [](uint32_t) {}) {
        std::vector<LoopRecord> records;
        QuarnVencSession* s = Session();
        uint32_t reference = 0; // the reconstruction of the last coded frame
        uint32_t sinceI = 0;
        uint32_t coded = 0; // frames coded: the buffers alternate, so the reference is never written
        for (uint32_t n = 0; n < frames.size(); ++n) {
            beforeFrame(n);
            const uint8_t type = n % kGop == 0 ? QUARN_RC_I : QUARN_RC_P;
            sinceI = type == QUARN_RC_I ? 0 : sinceI + 1;
            VencRcDecision d{};
            d.frameCounter = n;
            d.frameType = type;
            QuarnRCFrameStart(rc_, &d, 0, 1, s);
            LoopRecord r;
            r.type = type;
            r.target = d.targetBits;
            r.qp = d.frameQp;
            r.window = rc_->windowBits;
            r.fullness = rc_->buffer.fullness;
            r.bufferSize = rc_->buffer.size;
            r.bitsPerFrame = rc_->bitsPerFrame;
            r.transition = rc_->pending.windowTransition.active != 0 ||
                           rc_->pending.bufferTransition.active != 0 ||
                           rc_->pending.peakTransition.active != 0;
            r.skipped = d.skip != 0;
            if (r.skipped) {
                records.push_back(r); // a skipped frame is dropped: no bits and no feedback
                continue;
            }
            const FrameBuffers& buffers = buffers_[coded++ % 2];
            const FrameSpec frame{type, d.frameQp, 1, sinceI % 16, (2 * sinceI) % 32};
            const Coded out = Encode(frame, frames[n], buffers, type == QUARN_RC_I ? 0 : reference, 0);
            reference = buffers.recon;
            r.bits = static_cast<uint32_t>(8 * out.stream.size());
            records.push_back(r);
            Feedback(d, n, buffers);
        }
        if (pendingStream_) {
            QuarnRCFrameDoneSplit(rc_, &*pendingStream_);
            pendingStream_.reset();
        }
        Dump(records);
        return records;
    }

    // The frame's results as the pre-processing stage reads them, in its feedback record; with the stream
    // stage apart, then the stream stage's record.
    void Feedback(const VencRcDecision& d, uint32_t frameNumber, const FrameBuffers& buffers) {
        VencFrameTask task{};
        VencVppResult result{};
        QuarnVencHalReadSearchStats(&result, &stageParam_, 0, &task);
        if (stageParam_.pipelineMode == 2) {
            EXPECT_EQ(result.streamBits[0] + uint64_t{result.streamBits[1]} + result.streamBits[2],
                      hal_reg_read(0xE0000D90) & 0x7FFFFFFFu);
        }
        const VencVppFeedback vpp = VppFeedback(d, frameNumber, result, buffers.stats);
        QuarnRCFrameDone(rc_, &vpp);
        if (config_.splitStage) {
            VencVspTask vspTask{};
            VencVspResult stream{};
            QuarnVencHalReadBitstreamSize(&stream, &stageParam_, 0, &vspTask);
            // The stream stage writes frame n while frame n + 1 is pre-processed: its report reaches rate
            // control after the next frame's pre-processing report.
            if (pendingStream_) {
                QuarnRCFrameDoneSplit(rc_, &*pendingStream_);
            }
            pendingStream_ = VspFeedback(d, frameNumber, stream);
        }
    }

    static VencTaskLead Lead(const VencRcDecision& d, uint32_t frameNumber) {
        VencTaskLead lead{};
        lead.frameType = d.frameType;
        lead.qp = d.frameQp;
        lead.is_ref = 1;
        lead.temporal_id = d.layerId;
        lead.frameNumber = frameNumber;
        lead.displayFrameNumber = frameNumber;
        return lead;
    }

    // Texture bits raised so that header + texture bits is a multiple of 128.
    static uint32_t RaisedTexture(uint32_t header, uint32_t texture) {
        return (header + texture + 127) / 128 * 128 - header;
    }

    // The pre-processing stage's feedback record. One job codes and writes the stream: the first pair of
    // bit counts is the stream processor's (header and escape bits, then the slice data, in the order the
    // stream stage reads them) with the texture raised, the second the units' estimates. With the stream
    // stage apart the first pair is the estimates. The ten statistics words of the result go in the order
    // they are read: the motion sums and the words between them, the distortion, the QP sum and the count
    // it averages over; the skip count is the units' skipped-macroblock word.
    VencVppFeedback VppFeedback(const VencRcDecision& d, uint32_t frameNumber, const VencVppResult& r,
                                uint32_t stats) const {
        VencVppFeedback f{};
        f.lead = Lead(d, frameNumber);
        if (stageParam_.pipelineMode == 2) {
            f.headerBits = r.streamBits[0] + r.streamBits[2];
            f.textureBits = RaisedTexture(f.headerBits, r.streamBits[1]);
            f.estHeaderBits = r.estimate[0];
            f.estTextureBits = r.estimate[1];
        } else {
            f.headerBits = r.estimate[0];
            f.textureBits = r.estimate[1];
        }
        f.resultSize = r.size;
        f.statsBufAddr = stats;
        std::copy(std::begin(r.frameStats), std::end(r.frameStats), f.mbTypeStats);
        f.mvp_hor_sum = r.statsWords[0];
        std::copy(r.statsWords + 1, r.statsWords + 4, f.stats152);
        f.mvp_ver_sum = r.statsWords[4];
        f.mvp_stat_int_cnt = r.statsWords[5];
        f.one = 1;
        f.skipCount = r.frameStats[1];
        f.distortionHi = r.statsWords[6];
        f.distortionLo = r.statsWords[7];
        f.qpSum = r.statsWords[8];
        f.blocks8x8 = r.statsWords[9];
        return f;
    }

    // The stream stage's feedback record: header bits the first two counters, texture the third, raised.
    static VencVspFeedback VspFeedback(const VencRcDecision& d, uint32_t frameNumber,
                                       const VencVspResult& r) {
        VencVspFeedback f{};
        f.lead = Lead(d, frameNumber);
        f.headerBits = r.bits[0] + r.bits[1];
        f.textureBits = RaisedTexture(f.headerBits, r.bits[2]);
        f.streamBits = 8 * r.size;
        return f;
    }

    void Dump(const std::vector<LoopRecord>& records) const {
        if (std::getenv("RC_DUMP") == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
            const LoopRecord& r = records[i];
            std::printf("%3zu t%u tgt %7u qp %2u bits %7u win %9lld full %8lld size %8lld bpf %6u %s%s\n", i,
                        r.type, r.target, r.qp, r.bits, static_cast<long long>(r.window),
                        static_cast<long long>(r.fullness), static_cast<long long>(r.bufferSize),
                        r.bitsPerFrame, r.transition ? "T" : "", r.skipped ? "S" : "");
        }
    }

    // 120 frames of the fractal at QCIF in CBR at the rate, with the run-time change made before frame
    // kChange.
    std::vector<LoopRecord> RunWithChange(uint32_t bitrate, const std::function<void()>& change) {
        const auto frames = ContentFrames(kMandelbrot, 176, 144, 120);
        if (frames.size() != 120u) {
            ADD_FAILURE() << "ffmpeg made " << frames.size() << " frames of the fractal";
            return {};
        }
        Open({176, 144, kCbr, bitrate, 1000, 0, 0, false});
        const auto records = Run(frames, [&change](uint32_t n) {
            if (n == kChange) {
                change();
            }
        });
        ExpectNoModelErrors();
        return records;
    }
    static constexpr uint32_t kChange = 45;

    LoopConfig config_;
    VencSharedParam stageParam_{};
    RCCtrl* rc_ = nullptr;
    FrameBuffers buffers_[2];
    std::optional<VencVspFeedback> pendingStream_; // the stream report still on its way
};

std::vector<uint32_t> Bits(const std::vector<LoopRecord>& records) {
    std::vector<uint32_t> bits;
    for (const LoopRecord& r : records) {
        bits.push_back(r.bits);
    }
    return bits;
}

// The mean rate of frames [first, first + count) in bits per second.
double MeanRate(const std::vector<LoopRecord>& records, std::size_t first, std::size_t count, double fps) {
    double bits = 0.0;
    for (std::size_t i = first; i < first + count && i < records.size(); ++i) {
        bits += records[i].bits;
    }
    return bits * fps / static_cast<double>(count);
}

struct CbrCase {
    const char* name;
    Content content;
    uint32_t width, height, bitrate, delayMs, vbv;
    uint8_t rcType; // the RC type the delay selects
    bool splitStage;
};

void PrintTo(const CbrCase& c, std::ostream* os) {
    *os << c.name;
}

class RateControlCbr : public RateControlLoop, public ::testing::WithParamInterface<CbrCase> {};

// CBR and low-delay CBR meet the rate within 10 % over three GOPs, and the stream never underflows the
// coded picture buffer of the configured size filled at the configured rate.
TEST_P(RateControlCbr, MeetsTheRateOverThreeGopsAndTheBucketNeverUnderflows) {
    const CbrCase& c = GetParam();
    const auto frames = ContentFrames(c.content, c.width, c.height);
    ASSERT_EQ(frames.size(), kFrames) << "ffmpeg made the " << c.content.name << " frames";
    Open({c.width, c.height, kCbr, c.bitrate, c.delayMs, c.vbv, 0, c.splitStage});
    EXPECT_EQ(rc_->rcType, c.rcType);
    EXPECT_EQ(rc_->splitStage, c.splitStage ? 1 : 0);
    const auto records = Run(frames);
    ExpectNoModelErrors();
    EXPECT_NEAR(MeanRate(records, 0, kFrames, kFps), c.bitrate, 0.1 * c.bitrate);
    if (c.vbv != 0) {
        EXPECT_EQ(rc_->buffer.size, c.vbv);
    }
    // The buffer rate control works with, three quarters full at the first removal as its model starts.
    const double buffer = static_cast<double>(rc_->buffer.size);
    const rctest::HrdResult hrd =
        rctest::CheckCbrHrd(Bits(records), c.bitrate, buffer, kFps, 0.75 * buffer / c.bitrate);
    EXPECT_FALSE(hrd.underflow) << "frame " << hrd.firstUnderflow;
}

INSTANTIATE_TEST_SUITE_P(
    Content, RateControlCbr,
    ::testing::Values(CbrCase{"qcif_mandelbrot", kMandelbrot, 176, 144, 5000000, 1000, 0, 1, false},
                      CbrCase{"qcif_configured_buffer", kMandelbrot, 176, 144, 5000000, 1000, 1000000, 1,
                              false},
                      CbrCase{"qcif_scene_cut", kSceneCut, 176, 144, 5000000, 1000, 0, 1, false},
                      // The moving patterns' blocks either move (PCM at every QP) or stay (skipped at
                      // every QP): the coder's P frames hardly depend on the QP, and the rate is near
                      // what the content gives.
                      CbrCase{"qcif_testsrc2", kTestsrc2, 176, 144, 4000000, 1000, 0, 1, false},
                      CbrCase{"qcif_low_delay", kMandelbrot, 176, 144, 5000000, 200, 0, 0, false},
                      CbrCase{"qcif_split_stage", kMandelbrot, 176, 144, 5000000, 1000, 0, 1, true},
                      CbrCase{"cif_mandelbrot", kMandelbrot, 352, 288, 20000000, 1000, 0, 1, false},
                      CbrCase{"cif_low_delay", kMandelbrot, 352, 288, 20000000, 200, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second of frames at every position stays under the peak, for VBR and MBR alike, on content whose
// detail grows until its P frames could take far more than the peak.
class RateControlPeak : public RateControlLoop, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RateControlPeak, EverySecondStaysUnderThePeak) {
    const auto frames = ContentFrames(kMandelbrot, 176, 144);
    ASSERT_EQ(frames.size(), kFrames);
    Open({176, 144, GetParam(), 3000000, 1000, 0, 4500000, false});
    EXPECT_EQ(rc_->rcType, 3);
    const auto records = Run(frames);
    ExpectNoModelErrors();
    for (std::size_t first = 0; first + kFps <= records.size(); ++first) {
        EXPECT_LE(MeanRate(records, first, kFps, kFps), 4500000.0) << "the second from frame " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(VbrAndMbr, RateControlPeak, ::testing::Values(kVbr, kMbr),
                         [](const auto& info) { return std::string(info.param == kVbr ? "vbr" : "mbr"); });

// A rate halved at run time (through the run-time configuration's entry point) takes effect at the next
// frame start and is met once the transition, half a second of frames, is over.
TEST_F(RateControlLoop, AHalvedRateIsFollowedWithinTheTransition) {
    const auto records = RunWithChange(8000000, [this] {
        const uint32_t rates[QUARN_RC_LAYERS] = {4000000};
        QuarnRCSetLayerBitrates(rates, &rc_->pending);
    });
    ASSERT_EQ(records.size(), 120u);
    EXPECT_EQ(records[kChange - 1].bitsPerFrame, 8000000u * 4 / 120);
    EXPECT_EQ(records[kChange].bitsPerFrame, 4000000u * 4 / 120);
    EXPECT_TRUE(records[kChange].transition);
    const uint32_t transition = 120 / 8; // fpsQ2 / 8 frames
    EXPECT_FALSE(records[kChange + transition + 1].transition);
    EXPECT_NEAR(MeanRate(records, kChange + transition, 60, kFps), 4000000.0, 400000.0);
}

// After a cut from the moving patterns to the fractal the rate is met again within one rate window.
TEST_F(RateControlLoop, ASceneCutRecoversWithinOneWindow) {
    const auto frames = ContentFrames(kSceneCut, 176, 144);
    ASSERT_EQ(frames.size(), kFrames);
    Open({176, 144, kCbr, 5000000, 1000, 0, 0, false});
    const auto records = Run(frames);
    ExpectNoModelErrors();
    const uint32_t window = rc_->windowLength * kFps / 64;
    ASSERT_GT(window, 0u);
    ASSERT_LE(kCutFrame + window + kFps, kFrames);
    EXPECT_NEAR(MeanRate(records, kCutFrame + window, kFps, kFps), 5000000.0, 500000.0);
}

// A frame rate lowered at run time gives each frame more bits, and the rate per second is kept.
TEST_F(RateControlLoop, AFrameRateChangeIsHonoured) {
    const auto records = RunWithChange(4000000, [this] { QuarnRCSetFrameRate(20u << 16, &rc_->pending); });
    ASSERT_EQ(records.size(), 120u);
    EXPECT_EQ(rc_->fpsQ2, 80u);
    EXPECT_EQ(records[kChange].bitsPerFrame, 4000000u * 4 / 80);
    EXPECT_NEAR(MeanRate(records, kChange + 20, 40, 20.0), 4000000.0, 400000.0);
}

// A still picture's P frames are all skipped whatever the QP: the rate cannot be spent, the P frames go
// to the lowest QP there is, and the bucket never underflows.
TEST_F(RateControlLoop, AStillPictureCannotSpendTheRate) {
    const auto frames = ContentFrames(kStill, 176, 144);
    ASSERT_EQ(frames.size(), kFrames);
    Open({176, 144, kCbr, 2000000, 1000, 0, 0, false});
    const auto records = Run(frames);
    ExpectNoModelErrors();
    EXPECT_LT(MeanRate(records, 0, kFrames, kFps), 2000000.0);
    EXPECT_EQ(records.back().qp, rc_->qpRecord[QUARN_RC_P].minQP);
    const double buffer = static_cast<double>(rc_->buffer.size);
    EXPECT_FALSE(
        rctest::CheckCbrHrd(Bits(records), 2000000, buffer, kFps, 0.75 * buffer / 2000000).underflow);
}

} // namespace
} // namespace e2e
