// VP8 and VP9 streams made by the encoder tool (vpxenc) in the test set-up from a generated test picture,
// cached in the build folder, and what the probing tool (ffprobe) reports of their packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecstreams {

struct VpxClip {
    std::string codec = "vp9"; // vp8 or vp9
    uint32_t width = 176;
    uint32_t height = 144;
    uint32_t frames = 10;
    std::string encoderOptions; // further vpxenc options
    std::string pixelFormat = "yuv420p";
};

// The cached IVF file of a clip (NAME.ivf), made when missing; nothing when the encoder failed.
std::optional<std::string> CachedVpxClip(const std::string& name, const VpxClip& clip);

struct ProbedPacket {
    uint64_t pts = 0;
    uint32_t size = 0;
    bool key = false;
};
// ffprobe -show_packets of a file: every packet in file order.
std::optional<std::vector<ProbedPacket>> ProbePackets(const std::string& path);

struct ProbedFrame {
    uint64_t pts = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool key = false;
};
// ffprobe -show_frames of a file: every decoded (shown) frame in output order.
std::optional<std::vector<ProbedFrame>> ProbeFrames(const std::string& path);

} // namespace codecstreams
