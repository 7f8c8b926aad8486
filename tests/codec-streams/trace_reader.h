// The header trace of a stream as the independent tool prints it (ffmpeg's trace_headers bitstream
// filter): the NAL units in stream order with their types, and for each unit the syntax elements with
// their RBSP bit positions (counted from the unit's first header bit, emulation-prevention bytes
// removed) and values. The extradata the tool prints before the first packet is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecstreams {

struct TraceElement {
    uint32_t position;
    std::string name;
    int64_t value;
};

struct TraceUnit {
    std::string title; // "Sequence Parameter Set", "Slice Header", ...
    std::vector<TraceElement> elements;
    uint32_t packet = 0; // the packet (access unit) the unit came in, counted from 0
    // The value of the first element of that name, if any.
    std::optional<int64_t> value(const std::string& name) const;
    // The values of every element of that name, in order.
    std::vector<int64_t> values(const std::string& name) const;
    // The unit's type: its nal_unit_type (H.264, H.265), or the value of its first element (the start
    // code of an MPEG-2 unit).
    int64_t type() const;
};

struct Trace {
    std::vector<uint32_t> nalTypes; // from the tool's per-packet unit list
    std::vector<TraceUnit> units;   // in stream order
    uint32_t packets = 0;
    // The units of a title, in stream order; of one packet when packet is given.
    std::vector<const TraceUnit*> titled(const std::string& title, std::optional<uint32_t> packet = {}) const;
};

// Parses the tool's output.
Trace ParseTrace(const std::string& text);
// Runs the tool on a stream (cached beside it as NAME.trace); nothing when the tool failed.
std::optional<Trace> TraceHeaders(const std::string& streamPath);

} // namespace codecstreams
