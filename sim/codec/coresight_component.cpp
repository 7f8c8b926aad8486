/*
 * Handles the claim and lock words of a trace component and passes other offsets to the derived
 * class's hooks. Writes meet the lock first, so a locked component's write hook is not reached;
 * reads ignore the lock.
 */
#include "coresight_component.h"

namespace codecsim {

namespace {
constexpr uint32_t CLAIM_TAGS = 0xF;
constexpr uint32_t LOCK_IMPLEMENTED = 1u << 0;
constexpr uint32_t LOCK_LOCKED = 1u << 1;
} // namespace

CoresightComponent::CoresightComponent(Machine& machine, std::string name, uint32_t base, uint32_t size)
    : LoggedDevice(machine, std::move(name), base, size) {}

uint32_t CoresightComponent::on_read(uint32_t offset) {
    switch (offset) {
    case CS_CLAIM_SET:
        return CLAIM_TAGS; // the tags this component implements
    case CS_CLAIM_CLEAR:
        // Only reads of this word use up the count: claim 0x1, foreign 0x2 and count 1 give 0x3,
        // then 0x1.
        if (foreignReads_ > 0) {
            --foreignReads_;
            return claim_ | foreignClaim_;
        }
        return claim_;
    case CS_LOCK_STATUS:
        return LOCK_IMPLEMENTED | (locked_ ? LOCK_LOCKED : 0);
    default:
        return on_register_read(offset);
    }
}

void CoresightComponent::on_write(uint32_t offset, uint32_t value) {
    // Tested before the lock, or a locked component could never be unlocked.
    if (offset == CS_LOCK_ACCESS) {
        locked_ = value != CS_UNLOCK_KEY;
        return;
    }
    if (locked_) {
        lockedWrites_.push_back(Write{machine().now(), offset, value});
        return;
    }
    switch (offset) {
    case CS_CLAIM_SET:
        claim_ |= value & CLAIM_TAGS;
        return;
    case CS_CLAIM_CLEAR:
        // Ones clear, zeros keep: 0x3 with 0x1 written leaves 0x2.
        claim_ &= ~(value & CLAIM_TAGS);
        return;
    default:
        on_register_write(offset, value);
        return;
    }
}

void CoresightComponent::on_reset() {
    locked_ = true;
    claim_ = 0;
    foreignClaim_ = 0;
    foreignReads_ = 0;
    lockedWrites_.clear();
    // Runs last, so the hook finds the component already locked and unclaimed.
    on_component_reset();
}

} // namespace codecsim
