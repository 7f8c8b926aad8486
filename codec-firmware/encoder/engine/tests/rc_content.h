// Scenes of the synthetic plant measured on real frames that ffmpeg makes in the test set-up (cached in the
// build folder): each frame's intra complexity is its luma's mean absolute gradient, its inter share the
// mean absolute difference to the previous frame over that gradient.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rc_rig.h"
#include "stream_cache.h"

namespace rctest {

inline constexpr uint32_t kContentWidth = 176;
inline constexpr uint32_t kContentHeight = 144;
inline constexpr uint32_t kContentFrames = 90;

// The ffmpeg sources of the closed-loop content, QCIF at 30 frames per second, 90 frames of 4:2:0.
struct Content {
    const char* name;
    const char* source; // the lavfi input(s) and filters
};
inline constexpr Content kContents[] = {
    {"testsrc2", "-f lavfi -i testsrc2=size=176x144:rate=30"},
    {"mandelbrot", "-f lavfi -i mandelbrot=size=176x144:rate=30"},
    {"still", "-f lavfi -i smptebars=size=176x144:rate=30"},
    // A scene cut at frame 45: a second and a half of each source, joined.
    {"scene-cut", "-f lavfi -i testsrc2=size=176x144:rate=30:duration=1.5 -f lavfi -i "
                  "mandelbrot=size=176x144:rate=30 -filter_complex "
                  "'[1:v]trim=end_frame=45,setpts=PTS-STARTPTS[m];[0:v][m]concat=n=2:v=1'"},
};

// The plant's scene of every frame of the content; empty when ffmpeg could not make it.
inline std::vector<Scene> MeasuredScenes(const Content& content) {
    const auto path =
        codecstreams::CachedStream(std::string("rc-") + content.name + "-qcif.yuv",
                                   std::string(content.source) + " -frames:v " +
                                       std::to_string(kContentFrames) + " -pix_fmt yuv420p -f rawvideo");
    if (!path) {
        return {};
    }
    const std::vector<uint8_t> bytes = codecstreams::ReadBytes(*path);
    const size_t lumaSize = kContentWidth * kContentHeight;
    const size_t frameSize = lumaSize * 3 / 2;
    std::vector<Scene> scenes;
    for (size_t f = 0; f * frameSize + frameSize <= bytes.size(); ++f) {
        const uint8_t* y = bytes.data() + f * frameSize;
        uint64_t gradient = 0;
        uint64_t difference = 0;
        for (uint32_t r = 1; r < kContentHeight; ++r) {
            for (uint32_t c = 1; c < kContentWidth; ++c) {
                const uint8_t* p = y + r * kContentWidth + c;
                gradient += std::abs(p[0] - p[-1]) + std::abs(p[0] - p[-static_cast<int>(kContentWidth)]);
                if (f > 0) {
                    difference += std::abs(p[0] - p[-static_cast<int>(frameSize)]);
                }
            }
        }
        const double meanGradient = static_cast<double>(gradient) / lumaSize;
        const double meanDifference = static_cast<double>(difference) / lumaSize;
        Scene s;
        s.intraBitsPerPixel = 2.0 + 3.0 * meanGradient;
        s.interShare =
            f == 0 ? 1.0 : std::clamp(0.02 + meanDifference / std::max(meanGradient, 1.0), 0.02, 1.0);
        s.motion = 1.0 + 8.0 * s.interShare;
        scenes.push_back(s);
    }
    return scenes;
}

} // namespace rctest
