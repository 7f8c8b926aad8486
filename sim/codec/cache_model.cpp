/*
 * Counts cache maintenance and simulates the test-and-clean loops by working a dirty-line counter
 * down to zero.
 */
#include "cache_model.h"

namespace codecsim {

bool CacheModel::test_step(uint32_t& steps, uint32_t& completed) {
    steps++;
    // With 2 dirty lines a loop sees true, true, false: three steps counted and one whole-cache
    // operation completed.
    if (dirty_lines_ > 0) {
        dirty_lines_--;
        return true;
    }
    completed++;
    return false;
}

bool CacheModel::test_clean() {
    return test_step(test_clean_steps_, clean_all_);
}

bool CacheModel::test_clean_invalidate() {
    return test_step(test_clean_invalidate_steps_, clean_invalidate_all_);
}

LineCounts CacheModel::line(uint32_t address) const {
    auto it = lines_.find(address & ~(LINE - 1));
    return it == lines_.end() ? LineCounts{} : it->second;
}

// Leaves dirty_lines_ alone, since that is simulated state rather than a count; reset clears it as
// well.
void CacheModel::clear_counts() {
    lines_.clear();
    test_clean_steps_ = 0;
    test_clean_invalidate_steps_ = 0;
    clean_all_ = 0;
    clean_invalidate_all_ = 0;
    drains_ = 0;
}

void CacheModel::reset() {
    clear_counts();
    dirty_lines_ = 0;
    control = 0;
    translation_table = 0;
    domain_access = 0;
    fault_status = 0;
    fault_address = 0;
}

} // namespace codecsim
