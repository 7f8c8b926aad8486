/*
 * Runs ffmpeg's trace_headers filter on a stream once and keeps its text beside the stream. Later
 * calls read that file, and the parsed form is built from the same text. An existing trace is used
 * as it is, without a check against the stream.
 */
#include "trace_reader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stream_cache.h"

namespace codecstreams {

std::optional<std::string> TraceText(const std::string& streamPath) {
    const std::string tracePath = streamPath + ".trace";
    if (!std::filesystem::exists(tracePath)) {
        // The filter reads MPEG-1 video as MPEG-2 video, which it knows.
        const bool mpeg1 = streamPath.size() > 4 && streamPath.compare(streamPath.size() - 4, 4, ".m1v") == 0;
        const auto text = Capture(std::string("ffmpeg -hide_banner -nostats -loglevel trace ") +
                                      (mpeg1 ? "-vcodec mpeg2video " : "") + "-i " + streamPath +
                                      " -c copy -bsf:v trace_headers -f null -",
                                  true);
        if (!text) {
            return std::nullopt;
        }
        // Written under a partial name and then renamed, so an interrupted run leaves no half
        // trace for the existence check to accept. The temporary ofstream closes at the end of its
        // statement, before the rename.
        const std::string partial = PartialName(tracePath);
        std::ofstream(partial) << *text;
        std::filesystem::rename(partial, tracePath);
    }
    std::ifstream file(tracePath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::optional<Trace> TraceHeaders(const std::string& streamPath) {
    const std::optional<std::string> text = TraceText(streamPath);
    if (!text) {
        return std::nullopt;
    }
    return ParseTrace(*text);
}

} // namespace codecstreams
