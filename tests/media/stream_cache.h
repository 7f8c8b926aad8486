// Streams made at test time by the encoders installed on the machine, kept in the build folder so that a
// stream is made once per build tree: a stream is named, its maker's arguments are stored beside it, and
// it is made again when they change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace media {

// The folder of the cached streams.
std::string StreamFolder();
// The path of the named stream, made first when missing (or made with other arguments) by
// `ffmpeg <arguments> <path>`. An empty string when ffmpeg failed (the output goes to stderr).
std::string FfmpegStream(const std::string& name, const std::string& arguments);
// The path of a stream the test writes itself (bytes), kept under the same folder.
std::string WrittenStream(const std::string& name, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

// `ffmpeg -f lavfi -i testsrc2=size=WxH:rate=25 -frames:v N -c:v libx264 -threads 1 -x264-params P
// [extra] -f h264`: the arguments of the suites' x264 streams.
std::string X264Arguments(uint32_t width, uint32_t height, uint32_t frames, const std::string& x264Params,
                          const std::string& extra = "", const std::string& filter = "");

} // namespace media
