/*
 * Buffers stamped lines and sorts them only when they are taken, so sources may add theirs in any
 * order between two calls of take().
 */
#include "arrival_order.h"

#include <algorithm>

namespace codecsimtool {

void ArrivalOrder::add(const codecsim::ArrivalStamp& stamp, std::string line) {
    lines_.emplace_back(stamp, std::move(line));
}

std::vector<std::string> ArrivalOrder::take() {
    std::stable_sort(lines_.begin(), lines_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> result;
    result.reserve(lines_.size());
    for (auto& [stamp, line] : lines_) {
        result.push_back(std::move(line));
    }
    // The strings were moved out above, so the leftover entries are dropped here to let the next
    // call start from nothing.
    lines_.clear();
    return result;
}

} // namespace codecsimtool
