#include "vpx_stream.h"

#include <sstream>

#include "stream_cache.h"

namespace codecstreams {

std::optional<std::string> CachedVpxClip(const std::string& name, const VpxClip& clip) {
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    // The generated picture goes to the encoder as a y4m file beside the output (the encoder wants a file
    // it can seek); the cache appends the output path, which the shell passes on as $0.
    const std::string command =
        "sh -c 'ffmpeg -hide_banner -nostats -loglevel error -y -f lavfi -i testsrc=size=" + size +
        ":rate=30 -frames:v " + std::to_string(clip.frames) + " -pix_fmt " + clip.pixelFormat +
        " -strict -1 -f yuv4mpegpipe \"$0.y4m\" && vpxenc --quiet --codec=" + clip.codec +
        " --ivf --limit=" + std::to_string(clip.frames) + " " + clip.encoderOptions +
        " -o \"$0\" \"$0.y4m\" >/dev/null 2>&1; status=$?; rm -f \"$0.y4m\"; exit $status'";
    return CachedFile(name + ".ivf", command);
}

namespace {

// The comma-separated rows ffprobe prints for the entries asked for, split into fields (in the tool's own
// order of the entries).
std::optional<std::vector<std::vector<std::string>>> ProbeRows(const std::string& path,
                                                               const std::string& entries) {
    const std::optional<std::string> text =
        Capture("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + path + "'");
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string>& row = rows.emplace_back();
        for (std::string field; std::getline(fields, field, ',');) {
            row.push_back(field);
        }
        row.resize(4);
    }
    return rows;
}

} // namespace

std::optional<std::vector<ProbedPacket>> ProbePackets(const std::string& path) {
    const auto rows = ProbeRows(path, "packet=pts,size,flags");
    if (!rows) {
        return std::nullopt;
    }
    std::vector<ProbedPacket> packets;
    for (const std::vector<std::string>& row : *rows) {
        // pts,size,flags
        packets.push_back(ProbedPacket{std::stoull(row[0]), static_cast<uint32_t>(std::stoul(row[1])),
                                       row[2].find('K') != std::string::npos});
    }
    return packets;
}

std::optional<std::vector<ProbedFrame>> ProbeFrames(const std::string& path) {
    const auto rows = ProbeRows(path, "frame=pts,width,height,key_frame");
    if (!rows) {
        return std::nullopt;
    }
    std::vector<ProbedFrame> frames;
    for (const std::vector<std::string>& row : *rows) {
        // key_frame,pts,width,height
        frames.push_back(ProbedFrame{std::stoull(row[1]), static_cast<uint32_t>(std::stoul(row[2])),
                                     static_cast<uint32_t>(std::stoul(row[3])), row[0] == "1"});
    }
    return frames;
}

} // namespace codecstreams
