// The data cache as the tests see it: how often each 32-byte line was cleaned, invalidated or both, how
// many whole-cache test-and-clean steps and write-buffer drains ran, and a count of dirty lines that the
// test-and-clean loops work down. The system control registers are plain state.
#pragma once

#include <cstdint>
#include <map>

namespace codecsim {

struct LineCounts {
    uint32_t clean = 0;
    uint32_t invalidate = 0;
    uint32_t clean_invalidate = 0;
    bool operator==(const LineCounts&) const = default;
};

class CacheModel {
public:
    static constexpr uint32_t LINE = 32;

    void clean_line(uint32_t address) { lines_[address & ~(LINE - 1)].clean++; }
    void invalidate_line(uint32_t address) { lines_[address & ~(LINE - 1)].invalidate++; }
    void clean_invalidate_line(uint32_t address) { lines_[address & ~(LINE - 1)].clean_invalidate++; }
    // One test-and-clean step: true while dirty lines remain (one is cleaned per step).
    bool test_clean();
    bool test_clean_invalidate();
    void drain() { drains_++; }

    LineCounts line(uint32_t address) const;
    const std::map<uint32_t, LineCounts>& lines() const { return lines_; }
    uint32_t test_clean_steps() const { return test_clean_steps_; }
    uint32_t test_clean_invalidate_steps() const { return test_clean_invalidate_steps_; }
    // Whole-cache operations completed: test-and-clean steps that reported a clean cache.
    uint32_t clean_all_count() const { return clean_all_; }
    uint32_t clean_invalidate_all_count() const { return clean_invalidate_all_; }
    uint32_t drains() const { return drains_; }
    void set_dirty_lines(uint32_t count) { dirty_lines_ = count; }
    uint32_t dirty_lines() const { return dirty_lines_; }
    void clear_counts();

    // System control coprocessor.
    uint32_t control = 0;
    uint32_t translation_table = 0;
    uint32_t domain_access = 0;
    uint32_t fault_status = 0;
    uint32_t fault_address = 0;

    void reset();

private:
    // A test-and-clean step of either kind: counts the step, and a whole-cache operation once none is dirty.
    bool test_step(uint32_t& steps, uint32_t& completed);

    std::map<uint32_t, LineCounts> lines_;
    uint32_t test_clean_steps_ = 0;
    uint32_t test_clean_invalidate_steps_ = 0;
    uint32_t clean_all_ = 0;
    uint32_t clean_invalidate_all_ = 0;
    uint32_t drains_ = 0;
    uint32_t dirty_lines_ = 0;
};

} // namespace codecsim
