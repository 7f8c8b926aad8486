/*
 * Stores register words sparsely by offset, shared by bus accesses and direct calls.
 */
#include "secure_range_block.h"

namespace codecsim {

SecureRangeBlock::SecureRangeBlock(Machine& machine)
    : LoggedDevice(machine, "secure-range", SECURE_RANGE_BASE, 0x1000) {}

uint32_t SecureRangeBlock::word(uint32_t offset) const {
    auto it = words_.find(offset);
    // A word never written, or cleared by a reset, reads 0, and the lookup adds no entry.
    return it == words_.end() ? 0 : it->second;
}

void SecureRangeBlock::allow_overrides(uint32_t core, bool allowed) {
    // Just the lowest bit of core selects the row, which keeps the index within the two-entry
    // table.
    const SecureOverrideWords& words = SECURE_OVERRIDES[core & 1u];
    words_[words.allow_a] = allowed ? 1 : 0;
    words_[words.allow_b] = allowed ? 1 : 0;
}

} // namespace codecsim
