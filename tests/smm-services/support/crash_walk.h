// The power-cut points of a crash walk over the flash's log of one write: the first, middle and last
// command of every run of programs or erases of one kind on one group of cells (Region names the group of
// a cell), counted so that the command numbered First is 1.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "parallel_flash.h"

namespace services_tests {

inline std::vector<std::uint64_t> CutPoints(const std::vector<simvm::ParallelFlash::WriteRecord>& log,
                                            std::uint64_t first,
                                            const std::function<int(std::uint64_t)>& region) {
    using simvm::ParallelFlash;
    std::vector<std::tuple<ParallelFlash::WriteKind, int, std::vector<std::uint64_t>>> runs;
    for (const ParallelFlash::WriteRecord& r : log) {
        if (r.Kind != ParallelFlash::WriteKind::Program && r.Kind != ParallelFlash::WriteKind::Erase) {
            continue;
        }
        const int group = region(r.Offset);
        if (runs.empty() || std::get<0>(runs.back()) != r.Kind || std::get<1>(runs.back()) != group) {
            runs.emplace_back(r.Kind, group, std::vector<std::uint64_t>{});
        }
        std::get<2>(runs.back()).push_back(r.Command);
    }
    std::vector<std::uint64_t> cuts;
    for (const auto& run : runs) {
        const std::vector<std::uint64_t>& numbers = std::get<2>(run);
        for (const std::uint64_t number : {numbers.front(), numbers[numbers.size() / 2], numbers.back()}) {
            if (cuts.empty() || cuts.back() != number - first + 1) {
                cuts.push_back(number - first + 1);
            }
        }
    }
    return cuts;
}

} // namespace services_tests
