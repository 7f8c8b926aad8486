// Frames through the whole encode pipeline of one core: the host queues raw frames (ffmpeg's test source)
// and bitstream buffers, the Worker decides and programs each frame, the VPPSG runs it on the simulated
// units and the Reorder hands the streams back in coding order; ffprobe reads what came back. The end of
// stream restarts the Worker (the next frame is an IDR); a stop returns every buffer once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "encoder_units_fixture.h"

namespace e2e {
namespace {

using Kind = codecsim::EncoderUnitJob::Kind;

struct Returned {
    std::vector<Words> fbds;
    std::vector<Words> ebds;
    std::vector<Words> others;
};

class EncoderPipeline : public EncoderSessionTest {
protected:
    // Work mode 2 gives stream processing a stage of its own (the VSPAP).
    uint32_t workMode_ = 1;

    static constexpr uint32_t kWidth = 176;
    static constexpr uint32_t kHeight = 144;
    static constexpr uint32_t kOutputs = 4;

    void Start(uint32_t codec = QUARN_CODEC_H264,
               const std::vector<venc::Property>& properties = {{0x2006003, {9, 0}}, {0x2006008, {1}}}) {
        OpenEncoder(codec);
        Configure(kWidth, kHeight);
        ASSERT_TRUE(SetProperties(properties).empty());
        ASSERT_TRUE(SetProperties({{0x1015, {workMode_}}}).empty());
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
        source_ = SourceFrames(kWidth, kHeight, 3);
        ASSERT_FALSE(source_.empty());
        for (uint32_t i = 0; i < kOutputs; ++i) {
            outputs_.push_back(Bitstream(100 + i));
            Collect(Send(venc::Ftb(outputs_.back())));
        }
    }

    // Queues frame n of the stream (the test source repeats).
    void Feed(uint32_t n) {
        venc::EmptyBuffer etb = Frame(n, 40000ull * n);
        const VencSharedParam& p = Session()->param;
        const codecsim::FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                              p.chromaOffset, p.plane1Stride, p.plane1Height};
        codecsim::LayFrame(hostBuffers, etb.address, layout, codecsim::RawFormat::Nv12, kWidth, kHeight,
                           source_[n % source_.size()]);
        inputs_[n] = etb;
        Collect(Send(venc::Etb(etb)));
    }
    void EndOfStream(uint32_t tag) {
        venc::EmptyBuffer eos;
        eos.session = kSession;
        eos.flags = 1;
        eos.tag = tag;
        Collect(Send(venc::Etb(eos)));
    }

    // Sorts the messages; every returned bitstream buffer goes back to the firmware at once.
    void Collect(const std::vector<HostPacket>& packets) {
        std::vector<venc::FillBuffer> again;
        for (const HostPacket& packet : packets) {
            const Words& w = packet.words;
            if (w.size() > 16 && w[1] == venc::MSG_FBD) {
                got_.fbds.push_back(w);
                stream_.push_back(hostBuffers.read(w[16], w[12]));
                for (const venc::FillBuffer& f : outputs_) {
                    if (f.address == w[16] && recycle_) {
                        again.push_back(f);
                    }
                }
            } else if (w.size() > 8 && w[1] == venc::MSG_EBD) {
                got_.ebds.push_back(w);
            } else {
                got_.others.push_back(w);
            }
        }
        for (const venc::FillBuffer& f : again) {
            Collect(Send(venc::Ftb(f)));
        }
    }

    std::string WriteStream(const std::string& name) const {
        std::vector<uint8_t> all;
        for (const auto& part : stream_) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return codecstreams::WrittenFile("encoder-pipeline-" + std::to_string(getpid()) + "-" + name, all);
    }

    // ffprobe's picture types of the frames of a stream, in output order.
    static std::string PictureTypes(const std::string& path, const std::string& format) {
        const auto out = codecstreams::Capture("ffprobe -v error -f " + format +
                                               " -show_entries frame=pict_type -of csv=p=0 " + path);
        std::string types;
        if (out) {
            std::istringstream lines(*out);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty()) {
                    types += line[0];
                }
            }
        }
        return types;
    }

    // The QPs of the stream jobs a core ran, in order.
    static std::vector<int> StreamQps(const codecsim::CoreRegisterBlock& core) {
        std::vector<int> qps;
        for (const auto& job : core.encoder_jobs()) {
            if (job.kind == Kind::Stream) {
                qps.push_back(job.qp);
            }
        }
        return qps;
    }
    std::vector<uint32_t> FilledLengths() const {
        std::vector<uint32_t> filled;
        for (const Words& f : got_.fbds) {
            filled.push_back(f[12]);
        }
        return filled;
    }

    // The units of the core the session runs on.
    codecsim::CoreRegisterBlock& Core() { return Session()->nEncoderIndex == 0 ? core0 : core1; }

    std::vector<std::vector<uint8_t>> source_;
    std::vector<venc::FillBuffer> outputs_;
    std::map<uint32_t, venc::EmptyBuffer> inputs_;
    std::vector<std::vector<uint8_t>> stream_;
    Returned got_;
    bool recycle_ = true;
};

class EncoderPipelineModes : public EncoderPipeline, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(EncoderPipelineModes, H264FramesComeBackInOrderAndFfprobeReadsTheGop) {
    workMode_ = GetParam();
    Start(); // an intra period of ten frames, each IDR with the parameter sets
    EXPECT_EQ(Session()->param.pipelineMode, workMode_ == 2 ? 1 : 2);
    for (uint32_t n = 0; n < 12; ++n) {
        Feed(n);
    }
    EndOfStream(99);
    EXPECT_TRUE(got_.others.empty()) << got_.others.size() << " other messages, first type "
                                     << (got_.others.empty() ? 0 : got_.others[0][1]);
    // Every input came back once, in order, with the end of stream last.
    ASSERT_EQ(got_.ebds.size(), 13u);
    for (uint32_t n = 0; n < 12; ++n) {
        EXPECT_EQ(got_.ebds[n][6], n) << "input " << n;
        EXPECT_EQ(got_.ebds[n][3], 0u);
    }
    // Twelve coded frames and the end of stream.
    ASSERT_GE(got_.fbds.size(), 12u);
    EXPECT_NE(got_.fbds.back()[6] & 1u, 0u) << "the last bitstream carries the end of stream";
    for (uint32_t n = 0; n < 12; ++n) {
        EXPECT_GT(got_.fbds[n][12], 0u) << "frame " << n << " has a stream";
        EXPECT_EQ(got_.fbds[n][13], n) << "coding order equals input order without B frames";
    }
    const std::string path = WriteStream("h264.264");
    EXPECT_EQ(PictureTypes(path, "h264"), "IPPPPPPPPPIP") << "nine P frames between intra frames";
    for (const auto& v : hardware_violations()) {
        ADD_FAILURE() << v.line();
    }
}

// Work mode 1: the VPPSG produces the stream; 2: the VSPAP does.
INSTANTIATE_TEST_SUITE_P(WorkModes, EncoderPipelineModes, ::testing::Values(1u, 2u));

// A raw configuration block on both cores (core choice 2): pair processing codes the frames on core 0
// and core 1, every frame comes back once with its stream, and the firmware keeps running.
TEST_F(EncoderPipeline, ARawBlockOnBothCoresCodesTheFramesInPairs) {
    OpenEncoder(QUARN_CODEC_H264);
    Configure(kWidth, kHeight);
    UseRawBlock([](VencRawConfig& b) { b.prefix.coreSelect = 2; });
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    ASSERT_EQ(Lifecycle(venc::CMD_START), std::vector<Words>{Status(venc::MSG_START, 0)});
    EXPECT_EQ(Session()->param.enable_pair_process, 1);
    source_ = SourceFrames(kWidth, kHeight, 3);
    ASSERT_FALSE(source_.empty());
    for (uint32_t i = 0; i < kOutputs; ++i) {
        outputs_.push_back(Bitstream(100 + i));
        Collect(Send(venc::Ftb(outputs_.back())));
    }
    ASSERT_FALSE(machine.halted()) << "after the bitstream buffers: " << machine.halt_report().reason;
    for (uint32_t n = 0; n < 5; ++n) {
        Feed(n);
        ASSERT_FALSE(machine.halted()) << "frame " << n << ": " << machine.halt_report().reason;
    }
    EndOfStream(99);
    ASSERT_FALSE(machine.halted()) << machine.halt_report().reason;
    EXPECT_TRUE(got_.others.empty());
    ASSERT_EQ(got_.ebds.size(), 6u);
    ASSERT_GE(got_.fbds.size(), 5u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_GT(got_.fbds[n][12], 0u) << "frame " << n << " has a stream";
    }
    EXPECT_FALSE(core0.encoder_jobs().empty());
    EXPECT_FALSE(core1.encoder_jobs().empty()) << "the second task of each pair runs on core 1";
    for (const auto& v : hardware_violations()) {
        ADD_FAILURE() << v.line();
    }
}

TEST_F(EncoderPipeline, TheEndOfStreamRestartsTheWorkerAndTheNextFrameIsAnIdr) {
    Start();
    for (uint32_t n = 0; n < 3; ++n) {
        Feed(n);
    }
    EndOfStream(50);
    const std::size_t first = got_.fbds.size();
    for (uint32_t n = 3; n < 6; ++n) {
        Feed(n);
    }
    EndOfStream(51);
    ASSERT_GT(got_.fbds.size(), first);
    EXPECT_EQ(got_.ebds.size(), 8u);
    const std::string path = WriteStream("restart.264");
    EXPECT_EQ(PictureTypes(path, "h264"), "IPPIPP");
    // The first frame after the end of stream is an IDR picture (NAL type 5).
    const std::vector<uint8_t>& restarted = stream_[first];
    bool idr = false;
    for (std::size_t i = 0; i + 4 < restarted.size(); ++i) {
        if (restarted[i] == 0 && restarted[i + 1] == 0 && restarted[i + 2] == 1 &&
            (restarted[i + 3] & 0x1F) == 5) {
            idr = true;
        }
    }
    EXPECT_TRUE(idr);
}

TEST_F(EncoderPipeline, AStopWithFramesWaitingForBuffersReturnsEveryBufferOnce) {
    Start();
    recycle_ = false; // the four bitstream buffers are used up
    for (uint32_t n = 0; n < 8; ++n) {
        Feed(n);
    }
    Collect(Send(venc::Lifecycle(venc::CMD_STOP, kSession)));
    std::map<uint32_t, int> inputs;
    for (const Words& e : got_.ebds) {
        ++inputs[e[6]];
    }
    EXPECT_EQ(inputs.size(), 8u);
    for (const auto& [tag, count] : inputs) {
        EXPECT_EQ(count, 1) << "input " << tag;
    }
    std::map<uint32_t, int> outputs;
    for (const Words& f : got_.fbds) {
        ++outputs[f[14]];
    }
    EXPECT_EQ(outputs.size(), kOutputs);
    for (const auto& [tag, count] : outputs) {
        EXPECT_EQ(count, 1) << "output " << tag;
    }
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_IDLE);
}

// An intra period of three frames: I P P I ...
const std::vector<venc::Property> kShortPeriod = {{0x2006003, {2, 0}}, {0x2006008, {1}}};

TEST_F(EncoderPipeline, AFrameThatNeverFitsIsCodedUpToTheLargestQpThenDroppedWithTheFramesThatNeedIt) {
    Start(QUARN_CODEC_H264, kShortPeriod);
    // A bitstream window below what the I frame needs at any QP (as a host's shrunk buffer gives).
    VencSharedParam& p = Session()->param;
    const uint32_t window = p.bitstreamBufSize;
    p.bitstreamBufSize = 256;
    for (uint32_t n = 0; n < 3; ++n) {
        Feed(n);
    }
    // The I frame runs again five QP steps higher each time, up to 51 and never past it.
    const std::vector<int> qps = StreamQps(Core());
    ASSERT_FALSE(qps.empty());
    std::vector<int> expected;
    for (int qp = qps.front(); qp < 51; qp += 5) {
        expected.push_back(qp);
    }
    expected.push_back(51);
    EXPECT_EQ(qps, expected);
    // It is dropped; the two P frames that refer to it are dropped unrun. Every buffer comes back.
    EXPECT_EQ(FilledLengths(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(got_.ebds.size(), 3u);
    EXPECT_TRUE(got_.others.empty());
    // The next intra frame codes again.
    p.bitstreamBufSize = window;
    Feed(3);
    ASSERT_EQ(got_.fbds.size(), 4u);
    EXPECT_GT(got_.fbds[3][12], 0u);
    EXPECT_EQ(StreamQps(Core()).size(), expected.size() + 1);
}

// A flush of all on a running pipeline whose bitstream buffers are used up: the frames waiting in the
// stages and in the pending list come back once each, and the session goes on with an IDR picture.
TEST_F(EncoderPipeline, AFlushOfAllReturnsEveryFrameInFlightOnceAndCodingGoesOnWithAnIdr) {
    Start();
    recycle_ = false;
    for (uint32_t n = 0; n < 7; ++n) {
        Feed(n);
    }
    ASSERT_EQ(got_.fbds.size(), kOutputs) << "as many frames coded as there are buffers";
    Collect(Send(venc::Flush(kSession, venc::FLUSH_ALL)));
    ASSERT_FALSE(got_.others.empty());
    EXPECT_EQ(got_.others.back(), (Words{20, venc::MSG_FLUSH, kSession, 0, 0x1000004}));
    std::map<uint32_t, int> inputs;
    for (const Words& e : got_.ebds) {
        ++inputs[e[6]];
    }
    EXPECT_EQ(inputs.size(), 7u);
    for (const auto& [tag, count] : inputs) {
        EXPECT_EQ(count, 1) << "input " << tag;
    }
    EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_EXECUTING);
    // Coding goes on after the flush from a new IDR picture.
    recycle_ = true;
    stream_.clear();
    for (const venc::FillBuffer& f : outputs_) {
        Collect(Send(venc::Ftb(f)));
    }
    const std::size_t before = got_.fbds.size();
    Feed(7);
    Feed(8);
    ASSERT_EQ(got_.fbds.size(), before + 2);
    EXPECT_EQ(PictureTypes(WriteStream("after-flush.264"), "h264"), "IP");
}

// An output flush returns the bitstream buffers the session holds and leaves the frames alone.
TEST_F(EncoderPipeline, AnOutputFlushReturnsTheHeldBuffersAndTheFramesGoOn) {
    Start();
    recycle_ = false;
    Collect(Send(venc::Flush(kSession, venc::FLUSH_OUTPUT)));
    EXPECT_EQ(got_.fbds.size(), kOutputs);
    for (const Words& f : got_.fbds) {
        EXPECT_EQ(f[12], 0u);
    }
    got_ = {};
    Feed(0);
    EXPECT_TRUE(got_.fbds.empty()) << "no buffer to code into";
    recycle_ = true;
    Collect(Send(venc::Ftb(outputs_[0])));
    ASSERT_EQ(got_.fbds.size(), 1u);
    EXPECT_GT(got_.fbds[0][12], 0u) << "the frame waited for the buffer";
    EXPECT_EQ(got_.ebds.size(), 1u);
}

TEST_F(EncoderPipeline, HevcFramesComeBackInOrderAndFfprobeReadsThem) {
    Start(QUARN_CODEC_HEVC);
    for (uint32_t n = 0; n < 4; ++n) {
        Feed(n);
    }
    EXPECT_TRUE(got_.others.empty());
    ASSERT_EQ(got_.fbds.size(), 4u);
    EXPECT_EQ(got_.ebds.size(), 4u);
    EXPECT_EQ(PictureTypes(WriteStream("hevc.265"), "hevc"), "IPPP");
}

// Stream-only frames: a dropped task (here the end of stream) leaves the queue like every other one, its
// input returned and the end of stream delivered.
TEST_F(EncoderPipeline, AStreamOnlyEndOfStreamLeavesTheQueueWithItsInputReturned) {
    Start();
    Session()->param.tuning->streamOnlyFrame = 1;
    EndOfStream(7);
    ASSERT_EQ(got_.ebds.size(), 1u);
    EXPECT_EQ(got_.ebds[0][6], 7u);
    // An input without a buffer ends the stream in an empty done message of its own.
    ASSERT_EQ(got_.fbds.size(), 2u);
    EXPECT_EQ(got_.fbds[0][12], 0u);
    EXPECT_EQ(got_.fbds[0][6] & 1u, 0u);
    EXPECT_EQ(got_.fbds[1][6], 1u) << "the end of stream";
    EXPECT_EQ(QuarnVencRingCount(&Session()->pWorker->worker2Vpp), 0);
}

// A hang of the stream processor on frame n of I P P I P P (stream processing in a stage of its own): the
// watchdog ends the job; a lost reference takes every frame up to the next intra frame with it.
struct HangCase {
    const char* name;
    uint32_t frame;    // the frame whose stream job hangs
    std::string coded; // which of the six frames come back with a stream
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.name;
}

class EncoderPipelineHang : public EncoderPipeline, public ::testing::WithParamInterface<HangCase> {};

TEST_P(EncoderPipelineHang, AWatchdogDropsTheFramesThatDependOnTheLostOne) {
    const HangCase c = GetParam();
    workMode_ = 2;
    Start(QUARN_CODEC_H264, kShortPeriod);
    VencSharedParam& p = Session()->param;
    p.mbCycleEstimate = 1000; // watchdogs far beyond a frame of these units
    p.mbCycleEstimateCopy = 1000;
    for (uint32_t n = 0; n < 6; ++n) {
        if (n == c.frame) {
            Core().stream_processor().hang_next_runs(1);
        }
        Feed(n);
    }
    std::string coded;
    for (uint32_t filled : FilledLengths()) {
        coded += filled != 0 ? 'x' : '-';
    }
    EXPECT_EQ(coded, c.coded);
    EXPECT_EQ(got_.ebds.size(), 6u) << "every input comes back";
}

INSTANTIATE_TEST_SUITE_P(Frames, EncoderPipelineHang,
                         ::testing::Values(HangCase{"reference_p", 1, "x--xxx"},
                                           HangCase{"intra", 3, "xxx---"}),
                         [](const ::testing::TestParamInfo<HangCase>& info) {
                             return std::string(info.param.name);
                         });

// A frame or bitstream buffer that does not start on the 256-byte grid of the hardware's buffer
// descriptors is refused with 0x1002; the frames around it are coded.
TEST_F(EncoderPipeline, BuffersOffTheHardwareGridAreRefusedAndTheOtherFramesAreCoded) {
    Start();
    Feed(0);
    venc::EmptyBuffer odd = Frame(1);
    odd.address += 16;
    Collect(Send(venc::Etb(odd)));
    venc::FillBuffer oddOutput = Bitstream(77);
    oddOutput.address += 16;
    EXPECT_EQ(SendWords(venc::Ftb(oddOutput)), std::vector<Words>{Fbd(oddOutput, 0x1002)});
    Feed(2);
    ASSERT_EQ(got_.ebds.size(), 3u);
    EXPECT_EQ(got_.ebds[1], Ebd(odd, 0x1002));
    EXPECT_EQ(got_.fbds.size(), 2u);
    EXPECT_FALSE(machine.halted());
}

} // namespace
} // namespace e2e
