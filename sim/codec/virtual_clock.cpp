#include "virtual_clock.h"

namespace codecsim {

void VirtualClock::schedule_at(uint64_t time, std::function<void()> action) {
    events_.emplace(std::make_pair(time < now_ ? now_ : time, sequence_++), std::move(action));
}

std::optional<uint64_t> VirtualClock::next_event_time() const {
    if (events_.empty()) {
        return std::nullopt;
    }
    return events_.begin()->first.first;
}

void VirtualClock::run_due() {
    while (!events_.empty() && events_.begin()->first.first <= now_) {
        // The event leaves the queue before it runs: an event that halts the processor never returns here,
        // and then holds nothing but its own callable.
        std::function<void()> action = std::move(events_.begin()->second);
        events_.erase(events_.begin());
        action();
    }
}

void VirtualClock::reset() {
    now_ = 0;
    sequence_ = 0;
    events_.clear();
}

} // namespace codecsim
