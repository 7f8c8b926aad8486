#include "trace_reader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "stream_cache.h"

namespace codecstreams {

std::optional<int64_t> TraceUnit::value(const std::string& name) const {
    for (const TraceElement& element : elements) {
        if (element.name == name) {
            return element.value;
        }
    }
    return std::nullopt;
}

std::vector<int64_t> TraceUnit::values(const std::string& name) const {
    std::vector<int64_t> found;
    for (const TraceElement& element : elements) {
        if (element.name == name) {
            found.push_back(element.value);
        }
    }
    return found;
}

std::vector<const TraceUnit*> Trace::titled(const std::string& title, std::optional<uint32_t> packet) const {
    std::vector<const TraceUnit*> found;
    for (const TraceUnit& unit : units) {
        if (unit.title == title && (!packet || unit.packet == *packet)) {
            found.push_back(&unit);
        }
    }
    return found;
}

int64_t TraceUnit::type() const {
    if (const std::optional<int64_t> nal = value("nal_unit_type")) {
        return *nal;
    }
    return elements.empty() ? -1 : elements.front().value;
}

Trace ParseTrace(const std::string& text) {
    static const std::regex kElement(R"(^(\d+)\s+(\S+)\s+[01]*\s*=\s*(-?\d+)\s*$)");
    static const std::regex kNalLine(R"(^nal_unit_type:\s*(\d+))");
    static const std::regex kPrefix(R"(^\[trace_headers @ 0x[0-9a-f]+\] )");
    Trace trace;
    std::istringstream in(text);
    std::string line;
    bool packets = false;
    std::string title;
    while (std::getline(in, line)) {
        const auto prefix = line.find("[trace_headers @");
        if (prefix == std::string::npos) {
            continue;
        }
        line = std::regex_replace(line.substr(prefix), kPrefix, "");
        if (line.rfind("Packet:", 0) == 0) {
            packets = true;
            ++trace.packets;
            continue;
        }
        if (!packets) {
            continue;
        }
        std::smatch match;
        if (std::regex_search(line, match, kNalLine)) {
            trace.nalTypes.push_back(static_cast<uint32_t>(std::stoul(match[1])));
            continue;
        }
        if (std::regex_match(line, match, kElement)) {
            TraceElement element{static_cast<uint32_t>(std::stoul(match[1])), match[2], std::stoll(match[3])};
            if (element.position == 0 || trace.units.empty()) {
                trace.units.push_back(TraceUnit{title, {}, trace.packets - 1});
            }
            trace.units.back().elements.push_back(std::move(element));
            continue;
        }
        title = line;
    }
    return trace;
}

std::optional<Trace> TraceHeaders(const std::string& streamPath) {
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
        const std::string partial = PartialName(tracePath);
        std::ofstream(partial) << *text;
        std::filesystem::rename(partial, tracePath);
    }
    std::ifstream file(tracePath);
    std::stringstream text;
    text << file.rdbuf();
    return ParseTrace(text.str());
}

} // namespace codecstreams
