// The machine's trace of interesting events, in the order they happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace codecsim {

enum class TraceKind { TaskSwitch, Interrupt, Halt, Note };

struct TraceEvent {
    uint64_t time;
    TraceKind kind;
    // TaskSwitch: the task left and the task resumed. Interrupt: value = pending lines when taken.
    // Halt and Note: text.
    std::string from;
    std::string to;
    uint32_t value;
    std::string text;

    // One readable line, e.g. "1200 switch ORX Idle Ta -> Worker", "1300 irq 0x00008000".
    std::string to_string() const;
    bool operator==(const TraceEvent&) const = default;
};

using Trace = std::vector<TraceEvent>;

// The texts of the trace's notes, in the order they were made.
std::vector<std::string> trace_notes(const Trace& trace);

} // namespace codecsim
