// The header trace of a stream as the independent tool prints it (ffmpeg's trace_headers bitstream
// filter): the units in stream order with their titles, and for each unit the syntax elements with their
// RBSP bit positions (counted from the unit's first header bit, emulation-prevention bytes removed) and
// values. The extradata the tool prints before the first packet is left out. The text comes from outside:
// a line that looks like an element and is not one, or a value out of range, refuses the trace
// with the line that holds the fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

struct HeaderTraceElement {
    uint32_t position = 0;
    std::string name; // empty for the elements the tool prints with their bits and value alone
    int64_t value = 0;
    uint32_t bits = 0; // how many bits the tool printed (0: none)
};

struct HeaderTraceUnit {
    std::string title; // "Sequence Parameter Set", "Slice Header", ...
    std::vector<HeaderTraceElement> elements;
    uint32_t packet = 0; // the packet (access unit) the unit came in, counted from 0
    uint32_t line = 0;   // of the trace text where the unit's first element stands, counted from 1
    // The value of the first element of that name, if any.
    std::optional<int64_t> value(const std::string& name) const;
    // The values of every element of that name, in order.
    std::vector<int64_t> values(const std::string& name) const;
    // The unit's type: its nal_unit_type (H.264, H.265), or the value of its first element (the start
    // code of an MPEG-2 unit).
    int64_t type() const;
};

struct HeaderTrace {
    std::vector<uint32_t> nalTypes;     // from the tool's per-packet unit list (trace log level)
    std::vector<HeaderTraceUnit> units; // in stream order
    uint32_t packets = 0;
    // The units of a title, in stream order; of one packet when packet is given.
    std::vector<const HeaderTraceUnit*> titled(const std::string& title,
                                               std::optional<uint32_t> packet = {}) const;
};

struct HeaderTraceResult {
    HeaderTrace trace; // what was read before the first fault
    std::string error; // empty when the whole text was read: "line 57: element value out of range"
};

// Reads the tool's output (the lines without the filter's prefix are left out). Some elements (the deltas
// of H.265 reference picture sets among them) the tool prints without position and name: with
// `keepUnnamed` they are kept nameless, at the bit after the element before them.
HeaderTraceResult ReadHeaderTrace(const std::string& text, bool keepUnnamed = true);
// For callers that trust the text and compare named elements: the trace read before any fault, without
// the nameless elements.
HeaderTrace ParseTrace(const std::string& text);

} // namespace codecsim
