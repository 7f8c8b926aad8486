// H.264 streams of the decoder suites made by x264 through ffmpeg from the testsrc2 pattern, and cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace codecstreams {

// `-f lavfi -i testsrc2=size=WxH:rate=25 [-vf F] -frames:v N -c:v libx264 -threads 1 -x264-params P
// [extra] -f h264`.
std::string X264Arguments(uint32_t width, uint32_t height, uint32_t frames, const std::string& x264Params,
                          const std::string& extra = "", const std::string& filter = "");
// The cached stream made with those arguments: the cache name holds a digest of them, so that a stream
// is made again when its arguments change.
std::optional<std::string> X264Stream(const std::string& name, const std::string& arguments);

} // namespace codecstreams
