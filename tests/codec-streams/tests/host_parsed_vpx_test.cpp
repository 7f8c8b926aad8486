// The host-side VP9 and VP8 parameter builders on vpxenc streams, against ffprobe (display order, sizes,
// key frames), and on malformed input.
#include <gtest/gtest.h>

#include <algorithm>

#include "decoder_reports.h"
#include "host_parsed_checks.h"
#include "host_parsed_vp8.h"
#include "host_parsed_vp9.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vp9_bit_writer.h"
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

// An inter frame of another size than its references (no encoder run here makes one): a key frame of
// vpxenc, then a frame written bit by bit at 88x72 that names no reference of its size (found_ref 0).
TEST(HostParsedVp9, AFrameOfAnotherSizeKeepsItsReferencesSizes) {
    Bytes file = codecstreams::ReadBytes(Clip("hp-vp9-key", {"vp9", 176, 144, 1, ""}));
    codecstreams::Vp9BitWriter w;
    w.put(2, 2).put(0, 2).put(0, 1).put(1, 1).put(1, 1).put(0, 1); // marker, profile 0, inter, shown
    w.put(0, 2).put(0x01, 8);                                      // reset_frame_context, refresh slot 0
    for (int i = 0; i < 3; ++i) {
        w.put(0, 3).put(0, 1); // ref_frame_idx 0, no sign bias
    }
    w.put(0, 3).put(87, 16).put(71, 16).put(0, 1);       // found_ref 0 0 0, 88x72, render size the same
    w.put(0, 1).put(1, 1).put(0, 1).put(1, 1).put(0, 2); // mv precision, switchable filter, contexts
    w.put(0, 6).put(0, 3).put(0, 1).put(0, 8).put(0, 3).put(0, 1); // loop filter, quantiser, segmentation
    w.put(0, 1).put(1, 16);                                        // tile rows, header_size_in_bytes
    w.put(0, (8 - w.bits() % 8) % 8);
    Bytes frame = w.bytes();
    frame.resize(w.bits() / 8 + 1, 0); // the compressed header's byte
    const auto size = static_cast<uint32_t>(frame.size());
    const Bytes header = {
        static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), frame.begin(), frame.end());
    file[24] = 2; // the header's frame count
    const std::string path = codecstreams::WrittenFile("hp-vp9-smaller.ivf", file);
    const HostParsedStream built = BuildVp9(path);
    ASSERT_EQ(built.error, "");
    ASSERT_EQ(built.pictures.size(), 2u);
    const Vp9PictureParameters& p = *built.pictures[1].vp9;
    EXPECT_EQ(p.width, 88u);
    EXPECT_EQ(p.height, 72u);
    EXPECT_EQ(p.ref_frame_coded_width[0], 176u);
    EXPECT_EQ(p.ref_frame_coded_height[0], 144u);
    EXPECT_EQ(p.frame_refs[0], built.pictures[0].vp9->CurrPic);
    EXPECT_EQ(p.use_prev_in_find_mvs, 0); // the size changed
    EXPECT_NE(p.CurrPic, p.frame_refs[0]);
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

// VP8 (no trace of it here: the builder reads the frame header itself): display order, sizes and key
// frames as ffprobe has them, and references that follow the refresh and copy flags.
TEST(HostParsedVp8, VpxencStreamsMatchFfprobe) {
    const std::pair<std::string, codecstreams::VpxClip> cases[] = {
        {"hp-vp8-alt-ref-2pass",
         {"vp8", 176, 144, 20, "--good --passes=2 --auto-alt-ref=1 --lag-in-frames=16"}},
        {"hp-vp8-error-resilient", {"vp8", 96, 64, 8, "--error-resilient=1"}},
        {"hp-vp8-odd", {"vp8", 100, 60, 4, "--kf-max-dist=2"}},
    };
    for (const auto& [name, clip] : cases) {
        const std::string path = Clip(name, clip);
        const HostParsedStream built = codecsim::BuildVp8Pictures(codecstreams::ReadBytes(path));
        ASSERT_EQ(built.error, "") << name;
        EXPECT_EQ(codecstreams::CompareWithProbe(path, built), std::vector<std::string>{}) << name;
        const auto probed = codecstreams::ProbeFramePositions(path);
        ASSERT_TRUE(probed.has_value());
        size_t shown = 0;
        for (const auto& picture : built.pictures) {
            const codecsim::Vp8PictureParameters& p = *picture.vp8;
            const bool key = (p.frameTagFlags & 1u) == 0;
            if (picture.displayIndex && shown < probed->size()) {
                EXPECT_EQ((*probed)[shown++].key, key) << name << " frame " << picture.decodeIndex;
            }
            if (key) {
                EXPECT_EQ(p.LastRefIdx, p.CurrPic);
                EXPECT_EQ(p.sign_bias_golden, 0);
            } else {
                for (const uint8_t ref : {p.LastRefIdx, p.GoldenRefIdx, p.AltRefIdx}) {
                    EXPECT_NE(ref, p.CurrPic) << name << " frame " << picture.decodeIndex;
                    EXPECT_LT(ref, built.outputBuffers);
                }
            }
        }
    }
}

// With an alternate reference vpxenc codes hidden frames that refresh the altref buffer: the next shown
// frames refer to it as their AltRefIdx.
TEST(HostParsedVp8, AHiddenFrameBecomesTheAltRef) {
    const std::string path =
        Clip("hp-vp8-alt-ref-2pass",
             {"vp8", 176, 144, 20, "--good --passes=2 --auto-alt-ref=1 --lag-in-frames=16"});
    const HostParsedStream built = codecsim::BuildVp8Pictures(codecstreams::ReadBytes(path));
    ASSERT_EQ(built.error, "");
    bool seen = false;
    for (size_t i = 0; i + 1 < built.pictures.size(); ++i) {
        const auto& hidden = built.pictures[i];
        if ((hidden.vp8->frameTagFlags & 0x10u) == 0) {
            EXPECT_FALSE(hidden.displayIndex.has_value());
            EXPECT_EQ(built.pictures[i + 1].vp8->AltRefIdx, hidden.vp8->CurrPic);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST(HostParsedVp8, MalformedFilesAreRefused) {
    const Bytes good =
        codecstreams::ReadBytes(Clip("hp-vp8-error-resilient", {"vp8", 96, 64, 8, "--error-resilient=1"}));
    auto changed = [&](size_t at, std::vector<uint8_t> bytes) {
        Bytes file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
        return file;
    };
    // The first frame's bytes start at 44: the tag, then the start code at 47.
    const std::pair<Bytes, std::string> cases[] = {
        {changed(47, {0x00}), "a key frame without its start code"},
        {changed(44, {0x11, 0x00, 0x00}), "an inter frame before any key frame"},
        {changed(44, {0xf0, 0xff, 0xff}), "runs past the frame's"},
        {changed(50, {0, 0}), "a key frame of size 0"},
        {Bytes(good.begin(), good.begin() + 20), "the IVF file is refused"},
    };
    for (const auto& [file, error] : cases) {
        const HostParsedStream refused = codecsim::BuildVp8Pictures(file);
        EXPECT_NE(refused.error.find(error), std::string::npos) << error << ": " << refused.error;
        EXPECT_TRUE(refused.pictures.empty());
    }
}

} // namespace
