// The machine's virtual clock, in nanoseconds. It stands still unless a step is set: then every pause and
// every read of the timer port advances it by the step, atomically, whichever processor executed it, so
// that time-outs measured on the ACPI PM timer expire after a bounded number of polls.
#pragma once

#include <atomic>
#include <cstdint>

namespace simvm {

class VirtualClock {
public:
    void reset() {
        Now.store(0);
        Step.store(0);
    }
    void set_step_ns(std::uint64_t ns) { Step.store(ns); }
    [[nodiscard]] std::uint64_t step_ns() const { return Step.load(); }
    [[nodiscard]] std::uint64_t now_ns() const { return Now.load(); }
    void tick() {
        const std::uint64_t step = Step.load(std::memory_order_relaxed);
        if (step != 0) {
            Now.fetch_add(step);
        }
    }
    void advance(std::uint64_t ns) { Now.fetch_add(ns); }

private:
    std::atomic<std::uint64_t> Now{0};
    std::atomic<std::uint64_t> Step{0};
};

} // namespace simvm
