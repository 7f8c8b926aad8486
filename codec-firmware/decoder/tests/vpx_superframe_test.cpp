// The VP9 superframe index: the index sizes of vpxenc streams with hidden frames agree with ffmpeg's
// trace_headers, and damaged indexes are refused, read from the input or from a protected input's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ivf_file.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vpx_stream.h"
#include "vpx_superframe.h"

namespace {

using Status = VpxSuperframeStatus;

// Runs the superframe index parser over hand-made inputs and over a real encoded stream. Each
// hand-made case holds a whole input; the loop passes either all of it or just its tail, together
// with the full filled length, and compares status and sizes. The stream test takes its expected
// values from the trace of the same packets, then parses each superframe again from its tail.
struct IndexCase {
    const char* what;
    std::vector<uint8_t> input;
    bool copied; // only the last bytes (at most 34) are given, as a protected input's copy
    Status status;
    std::vector<uint32_t> sizes;
};

TEST(VpxSuperframeIndex, CasesOfTheIndex) {
    // In the marker 0xC1 the low three bits hold the frame count minus one and the next two the
    // bytes per size minus one: two frames, one byte each. The index is therefore 4 bytes, and the
    // 3 + 4 bytes of frames exactly fill the 7 before it.
    std::vector<uint8_t> twoFrames(7, 0x55);
    twoFrames.insert(twoFrames.end(), {0xC1, 3, 4, 0xC1});
    // Two 4-byte sizes whose 32-bit sum wraps: 0xFFFFFFF0 + 0x20.
    std::vector<uint8_t> wrapping(20, 0);
    // 0xD9 means two frames with 4-byte little-endian sizes. Their sum wraps to 0x10, and 16 would
    // fit in the 20 bytes before the index, so only a sum wider than 32 bits refuses it.
    wrapping.insert(wrapping.end(), {0xD9, 0xF0, 0xFF, 0xFF, 0xFF, 0x20, 0, 0, 0, 0xD9});
    std::vector<uint8_t> tooLarge(6, 0);
    // Six bytes stand before the index, one fewer than the 3 + 4 it claims.
    tooLarge.insert(tooLarge.end(), {0xC1, 3, 4, 0xC1});
    std::vector<uint8_t> oneThousand(1000, 0);
    // The index takes the last 4 bytes, and 200 + 255 = 455 fits in the 996 before it. A copy
    // holds just 34 bytes, so the check must use the filled length and not the copy's.
    oneThousand[996] = 0xC1, oneThousand[997] = 200, oneThousand[998] = 255, oneThousand[999] = 0xC1;
    const IndexCase cases[] = {
        {"two frames, 1-byte sizes", twoFrames, false, Status::Superframe, {3, 4}},
        {"copy of the last bytes", twoFrames, true, Status::Superframe, {3, 4}},
        {"sizes past the input", tooLarge, false, Status::SizesTooLarge, {3, 4}},
        {"copied sizes past the input", tooLarge, true, Status::SizesTooLarge, {3, 4}},
        {"sum that wraps in 32 bits", wrapping, false, Status::SizesTooLarge, {0xFFFFFFF0u, 0x20}},
        {"copied sum that wraps", wrapping, true, Status::SizesTooLarge, {0xFFFFFFF0u, 0x20}},
        {"index longer than the input", {0xC1, 0xC1}, false, Status::IndexInvalid, {}},
        {"markers differ", {1, 2, 3, 0xC2, 3, 4, 0xC1}, false, Status::MarkersDiffer, {}},
        {"no marker", {0x82, 0x49, 0x83, 0x42, 0x00}, false, Status::NotSuperframe, {}},
        {"1,000 bytes", oneThousand, true, Status::Superframe, {200, 255}},
    };
    for (const IndexCase& c : cases) {
        const uint32_t filled = static_cast<uint32_t>(c.input.size());
        const uint32_t length = c.copied ? std::min(filled, VPX_SUPERFRAME_MAX_INDEX) : filled;
        VpxSuperframeIndex index{};
        EXPECT_EQ(vpxDec_ParseSuperframeIndex(c.input.data() + (filled - length), length, filled, &index),
                  c.status)
            << c.what;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(index.sizes[i], c.sizes[i]) << c.what << ", size " << i;
        }
        // The entry after the last expected size must stay zero. SizesTooLarge cases still list
        // their sizes, while the other refusals expect none.
        EXPECT_EQ(index.sizes[c.sizes.size()], 0u) << c.what;
    }
    // A filled length that the index's sizes exceed although the copy is the same.
    VpxSuperframeIndex index{};
    // Offset 966 starts the last 34 of the 1,000 bytes. With 450 bytes filled, the 455 bytes of
    // frames can no longer fit.
    EXPECT_EQ(vpxDec_ParseSuperframeIndex(oneThousand.data() + 966, 34, 450, &index), Status::SizesTooLarge);
}

TEST(VpxSuperframeIndex, AgreesWithTheTraceOfHiddenFrameStreams) {
    using namespace codecstreams;
    const auto path = CachedVpxClip(
        "vp9_altref_lag16", VpxClip{"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16", "yuv420p"});
    ASSERT_TRUE(path.has_value());
    const codecsim::IvfResult ivf = codecsim::ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(ivf.file.has_value()) << ivf.error;
    const std::optional<Trace> trace = TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    uint32_t superframes = 0;
    for (uint32_t i = 0; i < ivf.file->frames.size(); ++i) {
        const std::vector<uint8_t>& bytes = ivf.file->frames[i].bytes;
        VpxSuperframeIndex index{};
        const Status status = vpxDec_ParseSuperframeIndex(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                          static_cast<uint32_t>(bytes.size()), &index);
        const std::vector<const TraceUnit*> traced = trace->titled("Superframe Index", i);
        // A packet for which the trace shows no index must be reported as a plain frame, so false
        // detections fail too.
        if (traced.empty()) {
            EXPECT_EQ(status, Status::NotSuperframe) << "packet " << i;
            continue;
        }
        ++superframes;
        ASSERT_EQ(status, Status::Superframe) << "packet " << i;
        EXPECT_EQ(index.frames, *traced.front()->value("frames_in_superframe_minus_1") + 1) << "packet " << i;
        for (uint32_t f = 0; f < index.frames; ++f) {
            const std::optional<int64_t> size =
                traced.front()->value("frame_sizes[" + std::to_string(f) + "]");
            ASSERT_TRUE(size.has_value()) << "packet " << i;
            EXPECT_EQ(index.sizes[f], static_cast<uint32_t>(*size)) << "packet " << i << " frame " << f;
        }
        // The copy a protected input gives reads the same index.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), VPX_SUPERFRAME_MAX_INDEX);
        VpxSuperframeIndex copied{};
        EXPECT_EQ(vpxDec_ParseSuperframeIndex(bytes.data() + bytes.size() - n, n,
                                              static_cast<uint32_t>(bytes.size()), &copied),
                  Status::Superframe);
        EXPECT_EQ(copied.sizes[0], index.sizes[0]);
    }
    // Without this the test would pass on a stream that has no superframe at all, having compared
    // nothing.
    EXPECT_GT(superframes, 0u);
}

} // namespace
