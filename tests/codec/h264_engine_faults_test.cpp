// H.264 pictures whose stream-engine run hangs, through the host peer: one hang is retried with the slice
// commands marked for concealment, a second one leaves the picture corrupt, and decoding goes on. And the
// bins each two-stage run wrote: what the pixel engine reads and how far the bin rings move.
#include "annexb_splitter.h"
#include "h264_session_fixture.h"
#include "host_decode_driver.h"
#include "stream_cache.h"
#include "x264_stream.h"

namespace h264e2e {
namespace {

using EngineFaults = H264SessionTest;

constexpr uint32_t kSliceMark = 0x8000;

struct Decoded {
    codecsim::HostDecodeDriver::Outcome outcome;
    std::vector<HostPacket> outputs; // with a picture
    std::vector<codecsim::EngineRun> streamRuns;
};

// 1296x736 decodes in two stages, so the stream engine runs on its own for every picture.
Decoded DecodeTwoPictures(H264SessionTest& test, DecoderHostSession& host, codecsim::VideoSubsystem& sim) {
    (void)test;
    host.set_property(0x1003, {2, 0x8002});
    const std::optional<std::string> path = codecstreams::X264Stream(
        "faults-1296x736", codecstreams::X264Arguments(1296, 736, 2, "bframes=0", "-preset ultrafast"));
    EXPECT_TRUE(path.has_value());
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& unit : codecsim::H264AccessUnits(codecstreams::ReadBytes(path.value_or("")))) {
        settings.inputs.push_back({std::move(unit), 0});
    }
    codecsim::HostDecodeDriver driver(host, std::move(settings));
    Decoded d;
    d.outcome = driver.run();
    for (const HostPacket& p : host.messages(hfi::OUTPUT_DONE)) {
        if (p.word(13) != 0) {
            d.outputs.push_back(p);
        }
    }
    for (const codecsim::EngineRun& run : sim.engine_runs()) {
        if (run.unit == "SDE") {
            d.streamRuns.push_back(run);
        }
    }
    return d;
}

// Word 3 of the first slice command of a stream-engine run, read from the command ring it was given.
uint32_t FirstSliceWord3(codecsim::VideoSubsystem& sim, const codecsim::EngineRun& run) {
    for (const codecsim::Window& window : run.windows) {
        if (window.id == 0x1051) {
            return sim.machine.read32(window.base + (run.value & 0x7FFFFFFFu) + 12);
        }
    }
    ADD_FAILURE() << "no command ring window";
    return 0;
}

TEST_F(EngineFaults, AStreamEngineHangIsRetriedOnceWithTheSlicesMarked) {
    Open();
    core0.stream_engine().hang_next_runs(1);
    const Decoded d = DecodeTwoPictures(*this, *host, *this);
    EXPECT_EQ(d.outcome, codecsim::HostDecodeDriver::Outcome::Done) << Halt();
    ASSERT_EQ(d.streamRuns.size(), 3u);
    EXPECT_EQ(d.streamRuns[0].end, codecsim::EngineRun::End::Watchdog);
    EXPECT_EQ(d.streamRuns[1].end, codecsim::EngineRun::End::Done);
    EXPECT_EQ(d.streamRuns[1].value, d.streamRuns[0].value); // the same picture again
    EXPECT_NE(FirstSliceWord3(*this, d.streamRuns[1]) & kSliceMark, 0u);
    EXPECT_EQ(FirstSliceWord3(*this, d.streamRuns[2]) & kSliceMark, 0u);
    ASSERT_EQ(d.outputs.size(), 2u);
    EXPECT_EQ(d.outputs[0].word(8) & 0x8, 0u);
}

TEST_F(EngineFaults, ASecondHangLeavesThePictureCorruptAndDecodingGoesOn) {
    Open();
    core0.stream_engine().hang_next_runs(2);
    const Decoded d = DecodeTwoPictures(*this, *host, *this);
    EXPECT_EQ(d.outcome, codecsim::HostDecodeDriver::Outcome::Done) << Halt();
    ASSERT_EQ(d.streamRuns.size(), 3u);
    EXPECT_EQ(d.streamRuns[1].end, codecsim::EngineRun::End::Watchdog);
    ASSERT_EQ(d.outputs.size(), 2u);
    EXPECT_NE(d.outputs[0].word(8) & 0x8, 0u); // data corrupt
    EXPECT_TRUE(host->logged("BSE hung, skip VPP"));
}

// The stream engine's bit counters of each run give the bins the pixel engine reads (bytes rounded up to
// 256) and where the next run writes in the header and residue rings.
TEST_F(EngineFaults, TheBinsARunWroteAreReadAndSkippedInWholeChunks) {
    Open();
    core0.stream_engine().queue_bin_bits({{8 * 1000 + 3, 8 * 5000}, {800, 16}});
    const Decoded d = DecodeTwoPictures(*this, *host, *this);
    EXPECT_EQ(d.outcome, codecsim::HostDecodeDriver::Outcome::Done) << Halt();
    std::vector<codecsim::EngineRun> pixelRuns;
    for (const codecsim::EngineRun& run : engine_runs()) {
        if (run.unit == "VPP") {
            pixelRuns.push_back(run);
        }
    }
    ASSERT_EQ(d.streamRuns.size(), 2u);
    ASSERT_EQ(pixelRuns.size(), 2u);
    EXPECT_EQ(pixelRuns[0].reg(0x1470), 1024u); // 1,001 bytes
    EXPECT_EQ(pixelRuns[0].reg(0x147C), 5120u);
    EXPECT_EQ(pixelRuns[1].reg(0x1470), 256u);
    EXPECT_EQ(pixelRuns[1].reg(0x147C), 256u);
    EXPECT_EQ(d.streamRuns[1].reg(0xCD0), d.streamRuns[0].reg(0xCD0) + 1024);
    EXPECT_EQ(d.streamRuns[1].reg(0xCF8), d.streamRuns[0].reg(0xCF8) + 5120);
    EXPECT_EQ(pixelRuns[1].reg(0x1468), d.streamRuns[1].reg(0xCD0));
    EXPECT_EQ(pixelRuns[1].reg(0x1474), d.streamRuns[1].reg(0xCF8));
}

} // namespace
} // namespace h264e2e
