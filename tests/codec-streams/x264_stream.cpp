/*
 * Builds the ffmpeg argument text for a test stream and derives a cache file name from it.
 * X264Arguments composes the text, and X264Stream hashes that text byte by byte before handing
 * name and text to CachedStream, so in practice even a changed space leads to a different file.
 */
#include "x264_stream.h"

#include <cstdio>

#include "stream_cache.h"

namespace codecstreams {

std::string X264Arguments(uint32_t width, uint32_t height, uint32_t frames, const std::string& x264Params,
                          const std::string& extra, const std::string& filter) {
    std::string arguments =
        "-f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    if (!filter.empty()) {
        arguments += " -vf " + filter;
    }
    arguments += " -frames:v " + std::to_string(frames) + " -c:v libx264 -threads 1";
    if (!x264Params.empty()) {
        arguments += " -x264-params " + x264Params;
    }
    if (!extra.empty()) {
        arguments += " " + extra;
    }
    return arguments + " -f h264";
}

std::optional<std::string> X264Stream(const std::string& name, const std::string& arguments) {
    uint64_t digest = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : arguments) {
        digest = (digest ^ c) * 1099511628211ull;
    }
    // The dash, 16 hex digits, ".h264" and the terminator need 23 bytes, so the suffix is not
    // truncated.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%016llx.h264", static_cast<unsigned long long>(digest));
    return CachedStream(name + suffix, arguments);
}

} // namespace codecstreams
