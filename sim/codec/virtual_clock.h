// Virtual time in nanoseconds with an ordered event queue. Events at the same time run in the order they
// were scheduled, so a run is reproducible.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace codecsim {

class VirtualClock {
public:
    uint64_t now() const { return now_; }
    void advance(uint64_t nanoseconds) { now_ += nanoseconds; }
    // Moves the clock forward to time (never backwards).
    void advance_to(uint64_t time) {
        if (time > now_) {
            now_ = time;
        }
    }

    void schedule_at(uint64_t time, std::function<void()> action);
    std::optional<uint64_t> next_event_time() const;
    // Runs every event due at or before now, including events that those events schedule for now.
    void run_due();
    void reset();

private:
    uint64_t now_ = 0;
    uint64_t sequence_ = 0;
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events_;
};

} // namespace codecsim
