// The sequence decision of VP8 and VP9 frames against the session's buffers, and the frame sizes the
// engines take.
#include <gtest/gtest.h>

#include "vpx_seq_decision.h"

namespace {

// Checks the sequence decision for frames measured against the session's buffers, then the size
// limits of the engines. Facts supplies a baseline with 11 outputs set that is not a first frame,
// and each test changes the few fields it is about, so a different state can be traced to that
// change.
VpxSeqFacts Facts(uint32_t w, uint32_t h, uint32_t codedW, uint32_t codedH, bool twoStage, bool key) {
    return VpxSeqFacts{w, h, codedW, codedH, 11, 11, twoStage, true, false, key, false};
}

TEST(VpxSeqDecision, KeyAndInterFramesAgainstTheBuffers) {
    struct Case {
        const char* what;
        VpxSeqFacts facts;
        uint32_t state;
    };
    const Case cases[] = {
        {"1080p key frame on 720p buffers", Facts(1920, 1080, 1280, 720, false, true), 3},
        {"1080p inter frame on 720p buffers keeps its references", Facts(1920, 1080, 1280, 720, false, false),
         4},
        // 921,600 pixels are below 942,081: a two-stage session must go to direct mode.
        {"720p key frame in a 1080p two-stage session", Facts(1280, 720, 1920, 1080, true, true), 3},
        {"176x144 key frame in a two-stage session", Facts(176, 144, 1920, 1088, true, true), 3},
        {"smaller key frame in a direct session", Facts(480, 360, 640, 480, false, true), 1},
        {"same size, not the first frame", Facts(640, 480, 640, 480, false, true), 0},
        {"1280x737 key frame in a 1080p two-stage session", Facts(1280, 737, 1920, 1080, true, true), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vpxDec_SequenceDecision(c.facts).state, c.state) << c.what;
    }
    // The size matches the buffers, which gives 0 for a later frame in the table above; being
    // first is enough to make it 1.
    VpxSeqFacts first = Facts(640, 480, 640, 480, false, false);
    first.firstFrame = true;
    EXPECT_EQ(vpxDec_SequenceDecision(first).state, 1u);
    // One output fewer than the 11 of the baseline turns an otherwise unchanged sequence into
    // state 3.
    VpxSeqFacts fewOutputs = Facts(640, 480, 640, 480, false, false);
    fewOutputs.outputsSet = 10;
    EXPECT_EQ(vpxDec_SequenceDecision(fewOutputs).state, 3u);
}

TEST(VpxSeqDecision, ASmallerInterFrameIsReportedOnlyWhenTheHostAsked) {
    // The changes add up on one object: first no report, then the report asked for, then the
    // report with the buffers no longer in place, which outranks it.
    VpxSeqFacts smaller = Facts(480, 360, 640, 480, false, false);
    const VpxSeqDecision quiet = vpxDec_SequenceDecision(smaller);
    EXPECT_EQ(quiet.state, 0u);
    EXPECT_TRUE(quiet.smallerInPlace);
    smaller.smallerFrameReport = true;
    EXPECT_EQ(vpxDec_SequenceDecision(smaller).state, 2u);
    smaller.buffersInPlace = false;
    EXPECT_EQ(vpxDec_SequenceDecision(smaller).state, 3u);
}

TEST(VpxSeqDecision, FrameSizesBeyondTheEnginesAreRefused) {
    struct Case {
        uint32_t width, height;
        bool supported;
    };
    // 96x65,536 is 24,576 macroblocks, within the count, but its height overflows 16-bit fields.
    for (const Case c :
         {Case{96, 65536, false}, Case{96, 8192, true}, Case{96, 8193, false}, Case{8192, 4320, true},
          Case{8192, 4336, false}, Case{95, 96, false}, Case{96, 95, false}}) {
        // The last argument caps the macroblocks: 8192x4320 is 512 x 270 = 138,240 and just fits,
        // while 8192x4336 is 512 x 271 = 138,752. The minimum is judged in pixels, since 95 would
        // round up to the same 6 macroblocks as 96.
        EXPECT_EQ(vpxDec_FrameSizeSupported(c.width, c.height, 8192, 8192, 138240), c.supported)
            << c.width << "x" << c.height;
    }
}

} // namespace
