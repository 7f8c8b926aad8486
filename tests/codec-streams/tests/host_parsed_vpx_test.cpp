// The host-side VP9 and VP8 parameter builders on vpxenc streams, against ffprobe (display order, sizes,
// key frames), and on malformed input.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_parsed_checks.h"
#include "host_parsed_vp9.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vpx_stream.h"

namespace {

using codecsim::HostParsedStream;
using codecsim::Vp9PictureParameters;
using Bytes = std::vector<uint8_t>;

HostParsedStream BuildVp9(const std::string& path) {
    const auto text = codecstreams::TraceText(path);
    EXPECT_TRUE(text.has_value());
    return codecsim::BuildVp9Pictures(codecstreams::ReadBytes(path), text.value_or(""));
}

std::string Clip(const std::string& name, const codecstreams::VpxClip& clip) {
    const auto path = codecstreams::CachedVpxClip(name, clip);
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
}

// Every frame's references are buffers its slots held, and its own buffer is none a slot still needs.
void ExpectSlotsCoherent(const HostParsedStream& built) {
    for (const auto& picture : built.pictures) {
        const Vp9PictureParameters& p = *picture.vp9;
        if (p.show_existing_frame != 0) {
            continue;
        }
        for (const uint8_t ref : p.frame_refs) {
            if ((p.wFormatAndPictureInfoFlags & 1u) != 0 && (p.wFormatAndPictureInfoFlags & (1u << 8)) == 0) {
                EXPECT_NE(std::find(p.ref_frame_map.begin(), p.ref_frame_map.end(), ref),
                          p.ref_frame_map.end());
            }
        }
        for (size_t i = 0; i < 8; ++i) {
            if (((p.refresh_frame_flags >> i) & 1u) == 0) {
                EXPECT_NE(p.ref_frame_map[i], p.CurrPic) << picture.decodeIndex; // a kept slot's buffer
            }
        }
        EXPECT_LT(p.CurrPic, built.outputBuffers);
    }
}

TEST(HostParsedVp9, VpxencStreamsMatchFfprobe) {
    struct Case {
        std::string name;
        codecstreams::VpxClip clip;
    };
    const Case cases[] = {
        {"hp-vp9-alt-ref", {"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16"}},
        {"hp-vp9-error-resilient", {"vp9", 96, 64, 8, "--error-resilient=1"}},
        {"hp-vp9-10bit",
         {"vp9", 96, 64, 6, "--profile=2 --bit-depth=10 --input-bit-depth=10", "yuv420p10le"}},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back(Clip(c.name, c.clip));
    }
    // A size change: a second clip's frames (from its key frame on) after the first's.
    Bytes joined = codecstreams::ReadBytes(paths[1]);
    const Bytes larger = codecstreams::ReadBytes(Clip("hp-vp9-larger", {"vp9", 128, 96, 4, ""}));
    joined.insert(joined.end(), larger.begin() + 32, larger.end());
    paths.push_back(codecstreams::WrittenFile("hp-vp9-size-change.ivf", joined));
    for (const std::string& path : paths) {
        const HostParsedStream built = BuildVp9(path);
        ASSERT_EQ(built.error, "") << path;
        EXPECT_EQ(codecstreams::CompareWithProbe(path, built), std::vector<std::string>{}) << path;
        ExpectSlotsCoherent(built);
    }
    const HostParsedStream deep = BuildVp9(paths[2]);
    ASSERT_FALSE(deep.pictures.empty());
    EXPECT_EQ(deep.pictures[0].vp9->profile, 2);
    EXPECT_EQ(deep.pictures[0].vp9->BitDepthMinus8Luma, 2);
}

// With an alternate reference the IVF frames hold superframes: a hidden frame and a shown one, split at
// the index; the hidden frame has no place in the display order.
TEST(HostParsedVp9, SuperframesSplitIntoHiddenAndShownFrames) {
    const std::string path =
        Clip("hp-vp9-alt-ref", {"vp9", 176, 144, 20, "--auto-alt-ref=1 --lag-in-frames=16"});
    const HostParsedStream built = BuildVp9(path);
    ASSERT_EQ(built.error, "");
    const auto packets = codecstreams::ProbePackets(path);
    ASSERT_TRUE(packets.has_value());
    EXPECT_GT(built.pictures.size(), packets->size());
    uint32_t hidden = 0;
    for (const auto& picture : built.pictures) {
        if ((picture.vp9->wFormatAndPictureInfoFlags & 2u) == 0) {
            ++hidden;
            EXPECT_FALSE(picture.displayIndex.has_value());
            EXPECT_LT(picture.streamOffset, picture.packetOffset + picture.packetSize);
        }
    }
    EXPECT_GT(hidden, 0u);
}

TEST(HostParsedVp9, MalformedInputIsRefused) {
    const std::string path = Clip("hp-vp9-error-resilient", {"vp9", 96, 64, 8, "--error-resilient=1"});
    const auto text = codecstreams::TraceText(path);
    ASSERT_TRUE(text.has_value());
    const Bytes bytes = codecstreams::ReadBytes(path);
    auto withValue = [&](const std::string& name, const std::string& value, size_t skip = 0) {
        std::string changed = *text;
        size_t at = changed.find("Packet:");
        for (size_t i = 0; i <= skip; ++i) {
            at = changed.find(" " + name + " ", at + 1);
        }
        const size_t equals = changed.find("= ", at);
        return changed.replace(equals + 2, changed.find('\n', equals) - equals - 2, value);
    };
    const std::pair<std::string, std::string> cases[] = {
        {withValue("frame_marker", "1"), "frame_marker 1 is outside 2..2"},
        {withValue("show_existing_frame", "1", 1), "frame_to_show_map_idx is missing"},
        {text->substr(0, text->rfind("Packet:")), "the trace ends before the frame"},
    };
    for (const auto& [trace, error] : cases) {
        const HostParsedStream refused = codecsim::BuildVp9Pictures(bytes, trace);
        EXPECT_NE(refused.error.find(error), std::string::npos) << error << ": " << refused.error;
        EXPECT_TRUE(refused.pictures.empty());
    }
    const Bytes cut(bytes.begin(), bytes.begin() + 40);
    EXPECT_NE(codecsim::BuildVp9Pictures(cut, *text).error.find("the IVF file is refused"),
              std::string::npos);
}

} // namespace
