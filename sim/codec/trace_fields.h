// Reading the syntax elements of one header-trace unit with their ranges checked: the first missing or
// out-of-range element is kept as the error, naming the trace line of its unit, and reads after it give
// their fallback, so that a caller checks once at the end of a unit.
#pragma once

#include <cstdint>
#include <string>

#include "header_trace.h"

namespace codecsim {

class TraceFields {
public:
    TraceFields(const HeaderTraceUnit& unit, std::string& error) : unit_(unit), error_(error) {}

    // A required element within lo..hi.
    int64_t need(const std::string& name, int64_t lo, int64_t hi) {
        const std::optional<int64_t> v = unit_.value(name);
        if (!v) {
            fail(name + " is missing");
            return lo;
        }
        return check(name, *v, lo, hi);
    }
    // An element the syntax may leave out (then `fallback`), within lo..hi when present.
    int64_t get(const std::string& name, int64_t lo, int64_t hi, int64_t fallback) {
        const std::optional<int64_t> v = unit_.value(name);
        return v ? check(name, *v, lo, hi) : fallback;
    }
    bool ok() const { return error_.empty(); }
    void fail(const std::string& what) {
        if (error_.empty()) {
            error_ = "line " + std::to_string(unit_.line) + ": " + unit_.title + ": " + what;
        }
    }

private:
    int64_t check(const std::string& name, int64_t v, int64_t lo, int64_t hi) {
        if (v < lo || v > hi) {
            fail(name + " " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                 std::to_string(hi));
            return lo;
        }
        return v;
    }

    const HeaderTraceUnit& unit_;
    std::string& error_;
};

} // namespace codecsim
