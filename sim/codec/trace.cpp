/*
 * Turns trace events into text: one event as a line led by its time, or the texts of a trace's
 * notes as a list.
 */
#include "trace.h"

#include <cstdio>

namespace codecsim {

std::string TraceEvent::to_string() const {
    char head[64];
    // The cast matches %llu on platforms where uint64_t is a different type.
    std::snprintf(head, sizeof head, "%llu ", static_cast<unsigned long long>(time));
    std::string line = head;
    switch (kind) {
    case TraceKind::TaskSwitch:
        return line + "switch " + from + " -> " + to;
    case TraceKind::Interrupt: {
        char lines[32];
        std::snprintf(lines, sizeof lines, "irq 0x%08x", value);
        return line + lines;
    }
    case TraceKind::Halt:
        return line + "halt " + text;
    case TraceKind::Note:
        return line + "note " + text;
    }
    // Reached only for a kind outside the enumeration; the line is then just the time.
    return line;
}

std::vector<std::string> trace_notes(const Trace& trace) {
    std::vector<std::string> notes;
    for (const TraceEvent& event : trace) {
        if (event.kind == TraceKind::Note) {
            notes.push_back(event.text);
        }
    }
    return notes;
}

} // namespace codecsim
