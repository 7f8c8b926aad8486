// Compares what a walker read through the header engine with the independent tool's trace: the unit
// order and types, and for every unit the walker parsed each element's name, value and RBSP bit
// position, and the structures the engine parsed as a whole (list modification, marking, weight
// tables, scaling lists) against the trace's elements of that structure.
#pragma once

#include <string>
#include <vector>

#include "trace_reader.h"
#include "walk.h"

namespace codecstreams {

// The differences, one line each (empty when the two agree); at most `limit` lines.
std::vector<std::string> CompareWalk(const std::vector<WalkedUnit>& walked, const Trace& trace,
                                     std::size_t limit = 20);
// How many elements and structures the comparison covered (to show that it compared something).
struct CompareCounts {
    std::size_t units = 0;
    std::size_t elements = 0;
    std::size_t structures[5] = {};
};
CompareCounts CountWalk(const std::vector<WalkedUnit>& walked);

class EngineDriver;
using Walker = std::vector<WalkedUnit> (*)(EngineDriver& driver);

// Walks a stream file through a fresh core's header-engine model and compares the walk with the tool's
// trace of the file; the differences and the model's violations go to problems.
struct CheckResult {
    CompareCounts counts;
    std::vector<std::string> problems;
};
CheckResult CheckAgainstTrace(const std::string& streamPath, Walker walker);

} // namespace codecstreams
