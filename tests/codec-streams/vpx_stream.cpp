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

std::optional<std::vector<ProbedPacket>> ProbePackets(const std::string& path) {
    const std::optional<std::string> text =
        Capture("ffprobe -v error -show_entries packet=pts,size,flags -of csv=p=0 '" + path + "'");
    if (!text) {
        return std::nullopt;
    }
    std::vector<ProbedPacket> packets;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string pts;
        std::string size;
        std::string flags;
        std::getline(fields, pts, ',');
        std::getline(fields, size, ',');
        std::getline(fields, flags, ',');
        ProbedPacket packet;
        packet.pts = std::stoull(pts);
        packet.size = static_cast<uint32_t>(std::stoul(size));
        packet.key = flags.find('K') != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

std::optional<std::vector<ProbedFrame>> ProbeFrames(const std::string& path) {
    const std::optional<std::string> text =
        Capture("ffprobe -v error -show_entries frame=pts,width,height,key_frame -of csv=p=0 '" + path + "'");
    if (!text) {
        return std::nullopt;
    }
    std::vector<ProbedFrame> frames;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        // key_frame,pts,width,height in the tool's own order of the entries.
        std::istringstream fields(line);
        std::string key;
        std::string pts;
        std::string width;
        std::string height;
        std::getline(fields, key, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, width, ',');
        std::getline(fields, height, ',');
        ProbedFrame frame;
        frame.key = key == "1";
        frame.pts = std::stoull(pts);
        frame.width = static_cast<uint32_t>(std::stoul(width));
        frame.height = static_cast<uint32_t>(std::stoul(height));
        frames.push_back(frame);
    }
    return frames;
}

} // namespace codecstreams
