// Reading a run of a header-trace unit's elements in syntax order, for the structures whose elements
// repeat (H.265 reference picture sets): each read must find the element it names (or one the tool
// printed without a name) at the cursor, within its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trace_fields.h"

namespace codecsim {

class TraceCursor {
public:
    TraceCursor(const HeaderTraceUnit& unit, size_t at, TraceFields& fields)
        : unit_(unit), at_(at), fields_(fields) {}

    int64_t next(const std::string& name, int64_t lo, int64_t hi) {
        if (!fields_.ok()) {
            return lo;
        }
        if (at_ >= unit_.elements.size()) {
            fields_.fail(name + " is missing");
            return lo;
        }
        const HeaderTraceElement& e = unit_.elements[at_++];
        const std::string base = e.name.substr(0, e.name.find('['));
        if (!e.name.empty() && base != name) {
            fields_.fail(name + " expected, " + e.name + " found");
            return lo;
        }
        if (e.value < lo || e.value > hi) {
            fields_.fail(name + " " + std::to_string(e.value) + " is outside " + std::to_string(lo) + ".." +
                         std::to_string(hi));
            return lo;
        }
        return e.value;
    }
    size_t position() const { return at_; }

private:
    const HeaderTraceUnit& unit_;
    size_t at_;
    TraceFields& fields_;
};

// The index of the first element of that name in a unit, or the element count.
inline size_t ElementIndex(const HeaderTraceUnit& unit, const std::string& name) {
    for (size_t i = 0; i < unit.elements.size(); ++i) {
        if (unit.elements[i].name == name) {
            return i;
        }
    }
    return unit.elements.size();
}

} // namespace codecsim
