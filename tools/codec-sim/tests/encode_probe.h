// What ffprobe reads of a stream codec-sim encode wrote: its frames in presentation order (picture type,
// key frame, the decode-order number) and its packets in decode order (size, key flag).
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "stream_cache.h"

struct ProbedFrame {
    char type = '?';
    bool key = false;
    uint32_t coded = 0; // position in decode order
};

struct ProbedStream {
    std::vector<ProbedFrame> frames;   // presentation order
    std::vector<uint32_t> packetSizes; // decode order, bytes
    std::vector<bool> packetKeys;
};

// The value of key= in a line of ffprobe's compact output, or nothing.
inline std::optional<std::string> ProbeField(const std::string& line, const std::string& key) {
    std::stringstream in(line);
    for (std::string item; std::getline(in, item, '|');) {
        if (item.rfind(key + "=", 0) == 0) {
            return item.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

inline std::optional<ProbedStream> ProbeEncoded(const std::string& path) {
    const std::optional<std::string> text =
        codecstreams::Capture("ffprobe -v error -show_frames -show_packets -of compact=p=0 -show_entries "
                              "frame=pict_type,key_frame,coded_picture_number:packet=size,flags '" +
                              path + "'");
    if (!text) {
        return std::nullopt;
    }
    ProbedStream s;
    std::stringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (const auto type = ProbeField(line, "pict_type")) {
            ProbedFrame f;
            f.type = type->empty() ? '?' : (*type)[0];
            f.key = ProbeField(line, "key_frame") == "1";
            const auto coded = ProbeField(line, "coded_picture_number");
            f.coded = coded ? static_cast<uint32_t>(std::stoul(*coded)) : 0;
            s.frames.push_back(f);
        } else if (const auto size = ProbeField(line, "size")) {
            s.packetSizes.push_back(static_cast<uint32_t>(std::stoul(*size)));
            s.packetKeys.push_back(ProbeField(line, "flags").value_or("").rfind("K", 0) == 0);
        }
    }
    return s;
}
