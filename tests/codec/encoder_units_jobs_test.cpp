// The encoder units as the pipeline stages use them, through the hardware layer's entries: a pair of
// frames on both cores (the second programmed on the other core and started with the first), the job log
// each unit keeps (a decode of the stream equals the reconstructions it holds), a hang of either unit left
// to its watchdog, a completion after the watchdog, and an overflow when the output limit is below the
// frame.
#include <algorithm>

#include "encoder_units_fixture.h"

namespace e2e {
namespace {

using Kind = codecsim::EncoderUnitJob::Kind;

constexpr uint32_t kWidth = kUnitsWidth;
constexpr uint32_t kHeight = kUnitsHeight;

class EncoderUnitJobs : public EncoderUnits {
protected:
    void PutCore1InEncodeMode() {
        for (uint32_t mode : {0xE00E0134u, 0xE00E0138u, 0xE00E013Cu}) {
            hal_reg_write(mode, 1);
        }
    }

    // Polls a status bit of a core's block (at most about 50 ms of virtual time); whether it was set.
    static bool WaitFor(uint32_t address, uint32_t bit) {
        for (int i = 0; i < 5000000 && (hal_reg_read(address) & bit) == 0; ++i) {
            hal_relax();
        }
        return (hal_reg_read(address) & bit) != 0;
    }

    // The reconstruction a search job logged, cut to the visible size, as planar 4:2:0.
    static std::vector<uint8_t> LoggedPicture(const codecsim::EncoderUnitJob& job, uint32_t width,
                                              uint32_t height) {
        std::vector<uint8_t> out;
        if (!job.picture) {
            return out;
        }
        const codecsim::Picture420& p = *job.picture;
        for (uint32_t y = 0; y < height; ++y) {
            out.insert(out.end(), p.y.begin() + y * p.width, p.y.begin() + y * p.width + width);
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (uint32_t y = 0; y < height / 2; ++y) {
                const auto row = p.chroma(plane).begin() + y * (p.width / 2);
                out.insert(out.end(), row, row + width / 2);
            }
        }
        return out;
    }

    static std::vector<codecsim::EncoderUnitJob> JobsOf(const codecsim::CoreRegisterBlock& core, Kind kind) {
        std::vector<codecsim::EncoderUnitJob> jobs;
        for (const auto& job : core.encoder_jobs()) {
            if (job.kind == kind) {
                jobs.push_back(job);
            }
        }
        return jobs;
    }
};

// Pair processing: an I frame on core 0, then two P frames predicting from it, the second programmed on
// core 1 (program only) and both started by the first's pair start. Each core's units log their own
// jobs, and ffmpeg decodes the three frames to the reconstructions the logs hold.
TEST_F(EncoderUnitJobs, APairOfFramesRunsOnBothCoresAndDecodesToTheLoggedReconstructions) {
    Load(kWidth, kHeight, true);
    PutCore1InEncodeMode();
    frames_ = SourceFrames(kWidth, kHeight, 3);
    ASSERT_EQ(frames_.size(), 3u);
    const Coded intra = Encode({0, 30, 1, 0, 0}, frames_[0], AllocFrameBuffers(), 0, 0);
    // A: a non-reference P frame (frame_num 1, POC 2); B: a reference P frame (frame_num 1, POC 4).
    const FrameBuffers a = AllocFrameBuffers(), b = AllocFrameBuffers();
    const VencFrameTask taskB =
        StartFrame({1, 32, 1, 1, 4}, frames_[2], b, intra.reconAddr, 0, 1, QUARN_VENC_START_PROGRAM_ONLY);
    const VencFrameTask taskA =
        StartFrame({1, 32, 0, 1, 2}, frames_[1], a, intra.reconAddr, 0, 0, QUARN_VENC_START_PAIR);
    ASSERT_TRUE(WaitFor(0xE0000DE0, 1));
    ASSERT_TRUE(WaitFor(0xE0008DE0, 1));
    const Coded codedA = Collect(a, taskA.bitstreamAddr);
    core_ = 1;
    const Coded codedB = Collect(b, taskB.bitstreamAddr);
    core_ = 0;
    ExpectNoModelErrors();

    const auto search0 = JobsOf(core0, Kind::Search), search1 = JobsOf(core1, Kind::Search);
    const auto stream0 = JobsOf(core0, Kind::Stream), stream1 = JobsOf(core1, Kind::Stream);
    ASSERT_EQ(search0.size(), 2u);
    ASSERT_EQ(search1.size(), 1u);
    ASSERT_EQ(stream0.size(), 2u);
    ASSERT_EQ(stream1.size(), 1u);
    EXPECT_EQ(search1[0].core, 1u);
    EXPECT_EQ(search1[0].slice, codecsim::SliceKind::P);
    EXPECT_EQ(search1[0].qp, 32);
    EXPECT_EQ(search1[0].references[0], intra.reconAddr);
    EXPECT_EQ(search1[0].reconstruction, b.recon);
    EXPECT_EQ(search0[1].reconstruction, a.recon);
    EXPECT_EQ(stream1[0].bits, codedB.counters[3]);
    EXPECT_EQ(stream0[1].bits, codedA.counters[3]);
    // The two jobs of the pair overlap in time.
    EXPECT_LT(search1[0].start, search0[1].done);
    EXPECT_LT(search0[1].start, search1[0].done);

    std::vector<uint8_t> stream = intra.stream;
    stream.insert(stream.end(), codedA.stream.begin(), codedA.stream.end());
    stream.insert(stream.end(), codedB.stream.begin(), codedB.stream.end());
    const auto decoded = FrameMd5("-f h264", WriteFile("pair.h264", stream));
    std::vector<uint8_t> logged;
    for (const auto* job : {&search0[0], &search0[1], &search1[0]}) {
        const auto picture = LoggedPicture(*job, kWidth, kHeight);
        logged.insert(logged.end(), picture.begin(), picture.end());
    }
    EXPECT_EQ(LoggedPicture(search0[1], kWidth, kHeight), codedA.recon);
    const auto expected = FrameMd5("-f rawvideo -pix_fmt yuv420p -s 176x144", WriteFile("pair.yuv", logged));
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(decoded, expected);
}

// A hang of either unit: the pre-processing and search unit's (pipeline mode 2) is left to the pixel
// watchdog (0x34 bit 1) and its stream job never runs; the stream processor's (pipeline mode 1, its job
// of its own) to the stream watchdog (0x34 bit 2). The hung unit logs no job; after a reset of its units
// (in pipeline mode 2 the stream processor waiting for the search unit too) the next frame is coded as
// before.
// Slice delivery: with streaming on, the stream processor hands the frame over a slice at a time. Each
// slice's done event is answered as the stage answers it (QuarnVencHalWriteSliceOffsets: the counters read,
// 0x0DB4 acknowledged, the next slice's command appended and handed over through 0x0C30), and every slice
// lands in a buffer of its own. The slices put together are the stream the frame has without slice
// delivery, and the frame's size is what the hardware layer computes from the running offsets.
TEST_F(EncoderUnitJobs, SlicesAreDeliveredOneByOneThroughTheSliceCommands) {
    Load(kWidth, kHeight, true);
    frames_ = SourceFrames(kWidth, kHeight, 2);
    ASSERT_EQ(frames_.size(), 2u);
    sliceMbs_ = 33; // three slices of a QCIF picture
    QuarnVencSession* s = Session();
    VencSharedParam& p = s->param;
    const FrameSpec specs[2] = {{0, 30, 1, 0, 0}, {1, 32, 1, 1, 2}};
    std::vector<Coded> whole;
    for (int i = 0; i < 2; ++i) {
        whole.push_back(Encode(specs[i], frames_[static_cast<std::size_t>(i)], AllocFrameBuffers(),
                               i == 0 ? 0 : whole[0].reconAddr, 0));
    }
    p.tuning->streamingOff = 0;
    p.streamingOffLive = 0;
    p.sliceDelivery = 1;
    Reconfigure(2, true);
    core0.clear_runs();
    uint32_t reference = 0;
    std::vector<uint8_t> delivered;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        FrameBuffers buffers = AllocFrameBuffers();
        const uint32_t slice = (p.bitstreamBufSize + 255) & ~255u;
        uint32_t offsets[QUARN_VENC_REORDER_SLICES] = {};
        for (uint32_t k = 0; k < 3; ++k) {
            offsets[k] = k == 0 ? buffers.bitstream : Alloc(slice);
        }
        const VencFrameTask task =
            StartFrame(specs[i], frames_[static_cast<std::size_t>(i)], buffers, reference, 0, 0);
        p.streamState =
            VencStreamState{0, task.hdrCmd.address, task.hdrCmd.count, p.bitstreamBufSize, 0, 0, 0, 0, 0};
        std::vector<uint8_t> frame;
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_TRUE(WaitFor(0xE0001568, 1)) << "slice " << k;
            EXPECT_EQ(hal_reg_read(0xE0000DB0), k);
            EXPECT_EQ(hal_reg_read(0xE0000DE0) & 1u, k == 2 ? 1u : 0u) << "the last slice ends the frame";
            hal_reg_write(0xE000156C, 0x103);
            const uint32_t bytes = hal_reg_read(0xE0000DAC);
            if (k < 2) {
                EXPECT_EQ(hal_reg_read(0xE0000DA0), 33 * (k + 1)) << "blocks finished";
                EXPECT_EQ(QuarnVencHalWriteSliceOffsets(s, offsets), QUARN_VENC_SLICES_MORE);
                EXPECT_EQ(p.streamState.written, bytes);
            }
            const std::vector<uint8_t> piece = hostBuffers.read(offsets[k], bytes);
            frame.insert(frame.end(), piece.begin(), piece.end());
        }
        VencVppResult result{};
        QuarnVencHalReadSearchStats(&result, &p, 0, &task);
        const uint32_t last = hal_reg_read(0xE0000DAC);
        EXPECT_EQ(result.size, ((last + 127) & ~127u) + p.streamState.bufferOffset);
        EXPECT_EQ(frame, whole[static_cast<std::size_t>(i)].stream);
        const Coded coded = Collect(buffers, buffers.bitstream);
        EXPECT_EQ(coded.recon, whole[static_cast<std::size_t>(i)].recon);
        reference = coded.reconAddr;
        delivered.insert(delivered.end(), frame.begin(), frame.end());
    }
    ExpectNoModelErrors();
    const auto stream = JobsOf(core0, Kind::Stream);
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_EQ(stream[1].slices, 3u);
    const auto decoded = FrameMd5("-f h264", WriteFile("slice-delivery.h264", delivered));
    EXPECT_EQ(decoded.size(), 2u);
}

struct HangCase {
    const char* name;
    uint8_t pipelineMode;
    bool stream; // the stream processor hangs (else the search unit)
    uint32_t watchdogBit;
    uint32_t resetMask;
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.name;
}

class EncoderUnitHang : public EncoderUnitJobs, public ::testing::WithParamInterface<HangCase> {};

TEST_P(EncoderUnitHang, AHungUnitIsLeftToItsWatchdogAndCodesAgainAfterAReset) {
    const HangCase c = GetParam();
    Load(kWidth, kHeight, false);
    Reconfigure(c.pipelineMode, false);
    VencSharedParam& p = Session()->param;
    p.mbCycleEstimate = 1000; // watchdogs of 17,000 ticks: far beyond a frame of these units
    p.mbCycleEstimateCopy = 1000;
    frames_ = SourceFrames(kWidth, kHeight, 1);
    ASSERT_EQ(frames_.size(), 1u);
    if (c.stream) {
        core0.stream_processor().hang_next_runs(1);
    } else {
        core0.search_unit().hang_next_runs(1);
    }
    const FrameBuffers buffers = AllocFrameBuffers();
    const VencFrameTask task = StartFrame({0, 30, 1, 0, 0}, frames_[0], buffers, 0, 0, 0);
    if (c.stream) {
        ASSERT_TRUE(WaitFor(0xE0001568, 1)) << "the search job runs";
        StartStreamJob(task, 0);
    }
    ASSERT_TRUE(WaitFor(0xE0000034, c.watchdogBit)) << "the watchdog fires";
    EXPECT_EQ(hal_reg_read(0xE0000DE0) & 1u, 0u) << "no stream";
    EXPECT_EQ(JobsOf(core0, Kind::Stream).size(), 0u);
    EXPECT_EQ(JobsOf(core0, Kind::Search).size(), c.stream ? 1u : 0u);
    const auto& runs = core0.runs();
    const std::string unit = c.stream ? "VENC-SP" : "VENC-SE";
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [&unit](const codecsim::EngineRun& run) {
        return run.unit == unit && run.end == codecsim::EngineRun::End::Watchdog;
    }));
    core0.reset_units(c.resetMask);
    hal_reg_write(0xE000003C, c.watchdogBit);
    (void)Collect(buffers, task.bitstreamAddr);
    const Coded again = Encode({0, 30, 1, 0, 0}, frames_[0], AllocFrameBuffers(), 0, 0);
    EXPECT_EQ(again.recon, Planar(frames_[0], kWidth, kHeight)) << "an all-PCM picture is the input";
    EXPECT_EQ(8 * again.stream.size(), again.counters[3]);
    ExpectNoModelErrors();
}

INSTANTIATE_TEST_SUITE_P(Units, EncoderUnitHang,
                         ::testing::Values(HangCase{"search_unit", 2, false, 2,
                                                    codecsim::CORE_RESET_VPP | codecsim::CORE_RESET_SDE},
                                           HangCase{"stream_processor", 1, true, 4,
                                                    codecsim::CORE_RESET_SDE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A completion that comes after the watchdog: the watchdog fires first, the unit still finishes later and
// its job is logged as late (the firmware must not take it for the next frame's).
TEST_F(EncoderUnitJobs, ACompletionAfterTheWatchdogIsLoggedLate) {
    Load(kWidth, kHeight, false);
    VencSharedParam& p = Session()->param;
    p.mbCycleEstimate = 1000;
    frames_ = SourceFrames(kWidth, kHeight, 1);
    ASSERT_EQ(frames_.size(), 1u);
    core0.search_unit().set_completion_delay(1000000); // 1 ms: the watchdog fires after 170 us
    const FrameBuffers buffers = AllocFrameBuffers();
    const VencFrameTask task = StartFrame({0, 30, 1, 0, 0}, frames_[0], buffers, 0, 0, 0);
    ASSERT_TRUE(WaitFor(0xE0000034, 2));
    EXPECT_EQ(hal_reg_read(0xE0001568) & 1u, 0u);
    ASSERT_TRUE(WaitFor(0xE0001568, 1)) << "the late completion";
    const auto search = JobsOf(core0, Kind::Search);
    ASSERT_EQ(search.size(), 1u);
    EXPECT_TRUE(search[0].lateCompletion);
    (void)task;
}

// An output limit below the frame: the stream processor writes up to the limit and not a byte further,
// sets the overflow bits and reports the size the frame needed, which is what the hardware layer returns
// to the stage (larger than the limit, so the stage re-runs or drops the frame). Both the window the
// firmware describes (a bitstream buffer shrunk below the frame) and an injected limit of the unit.
struct OverflowCase {
    const char* name;
    uint32_t window;   // the bitstream buffer size programmed (0: the session's)
    uint32_t injected; // the unit's own limit (0: none)
    uint32_t written;
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
    *os << c.name;
}

class EncoderUnitOverflow : public EncoderUnitJobs, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(EncoderUnitOverflow, AnOutputLimitBelowTheFrameOverflowsAndReportsTheSizeNeeded) {
    const OverflowCase c = GetParam();
    Load(kWidth, kHeight, false);
    VencSharedParam& p = Session()->param;
    const uint32_t bufferBytes = p.bitstreamBufSize;
    if (c.window != 0) {
        p.bitstreamBufSize = c.window;
    }
    core0.stream_processor().set_output_limit(c.injected);
    frames_ = SourceFrames(kWidth, kHeight, 1);
    ASSERT_EQ(frames_.size(), 1u);
    FrameBuffers buffers = AllocFrameBuffers();
    buffers.bitstream = Alloc((bufferBytes + 255) & ~255u);
    hostBuffers.write(buffers.bitstream, std::vector<uint8_t>(bufferBytes, 0xEE));
    expectedDone_ = 5;
    const Coded f = Encode({0, 30, 1, 0, 0}, frames_[0], buffers, 0, 0);
    EXPECT_EQ(f.stream.size(), c.written);
    EXPECT_EQ(hostBuffers.read(buffers.bitstream + c.written, 64), std::vector<uint8_t>(64, 0xEE));
    const uint32_t needed = f.counters[3] & 0x7FFFFFFFu;
    EXPECT_NE(f.counters[3] & 0x80000000u, 0u);
    EXPECT_GT(needed, 8 * c.written);
    VencVppResult result{};
    VencFrameTask task{};
    QuarnVencHalReadSearchStats(&result, &p, 0, &task);
    EXPECT_EQ(result.size, (needed + 7) / 8);
    EXPECT_GT(result.size, c.written);
    const auto stream = JobsOf(core0, Kind::Stream);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_TRUE(stream[0].overflow);
    EXPECT_EQ(stream[0].bytes, c.written);
    ExpectNoModelErrors();
}

INSTANTIATE_TEST_SUITE_P(Limits, EncoderUnitOverflow,
                         ::testing::Values(OverflowCase{"shrunk_window", 4096, 0, 4096},
                                           OverflowCase{"injected_limit", 0, 600, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
