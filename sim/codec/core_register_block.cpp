#include "core_register_block.h"

#include <string>

namespace codecsim {

namespace {

constexpr uint32_t kCceStatus = 0x878;
constexpr uint32_t kCceClear = 0x87C;
constexpr uint32_t kSdeStatus = 0xDE0;
constexpr uint32_t kSdeClear = 0xDE4;
constexpr uint32_t kPixelEventStatus = 0x1568;
constexpr uint32_t kPixelEventClear = 0x156C;
constexpr uint32_t kVppStatus = 0x2038;
constexpr uint32_t kVppClear = 0x203C;
constexpr uint32_t kPostStatus = 0x28A0;
constexpr uint32_t kPostClear = 0x28A4;

constexpr uint32_t WatchdogOffset(CoreUnit unit) {
    switch (unit) {
    case CoreUnit::Cce:
        return CORE_CCE_WATCHDOG;
    case CoreUnit::Vpp:
        return CORE_VPP_WATCHDOG;
    case CoreUnit::Sde:
        return CORE_SDE_WATCHDOG;
    }
    return CORE_CCE_WATCHDOG;
}

// Bit of status word 0x34 that each unit's watchdog sets.
constexpr uint32_t WatchdogBit(CoreUnit unit) {
    return 1u << static_cast<int>(unit);
}

} // namespace

CoreRegisterBlock::CoreRegisterBlock(Machine& machine, uint32_t core)
    : LoggedDevice(machine, "core" + std::to_string(core), CORE_BLOCK_BASE + core * CORE_BLOCK_STRIDE,
                   CORE_BLOCK_STRIDE),
      core_(core) {}

uint32_t CoreRegisterBlock::word(uint32_t offset) const {
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

uint32_t CoreRegisterBlock::status(uint32_t statusOffset) const {
    switch (statusOffset) {
    case CORE_STATUS_UNITS:
        return raw_units_ | (word(kCceStatus) != 0 ? 1u : 0u) | (word(kSdeStatus) != 0 ? 2u : 0u);
    case CORE_STATUS_PIXEL:
        return raw_pixel_ | ((word(kPixelEventStatus) & 1u) != 0 ? 1u : 0u) |
               ((word(kVppStatus) & 1u) != 0 ? 8u : 0u) | ((word(kPostStatus) & 1u) != 0 ? 0x10u : 0u);
    case CORE_STATUS_WATCHDOG:
        return watchdog_fired_;
    default:
        return 0;
    }
}

uint32_t CoreRegisterBlock::summary() const {
    return (status(CORE_STATUS_UNITS) != 0 ? 0x1u : 0u) | (status(CORE_STATUS_PIXEL) != 0 ? 0x10u : 0u) |
           (status(CORE_STATUS_WATCHDOG) != 0 ? 0x100u : 0u);
}

uint32_t CoreRegisterBlock::unit_watchdog(CoreUnit unit) const {
    return word(WatchdogOffset(unit));
}

void CoreRegisterBlock::update_line() {
    if (summary() != 0) {
        machine().raise_line(line());
    } else {
        machine().lower_line(line());
    }
}

void CoreRegisterBlock::set_source(uint32_t offset, uint32_t bits) {
    words_[offset] |= bits;
    update_line();
}

void CoreRegisterBlock::raise_status(uint32_t statusOffset, uint32_t bits) {
    switch (statusOffset) {
    case CORE_STATUS_UNITS:
        raw_units_ |= bits;
        break;
    case CORE_STATUS_PIXEL:
        raw_pixel_ |= bits;
        break;
    case CORE_STATUS_WATCHDOG:
        watchdog_fired_ |= bits;
        break;
    default:
        break;
    }
    update_line();
}

void CoreRegisterBlock::fire_unit_watchdog(CoreUnit unit) {
    ++watchdog_generation_[static_cast<int>(unit)];
    words_[WatchdogOffset(unit)] = 0;
    watchdog_fired_ |= WatchdogBit(unit);
    update_line();
}

void CoreRegisterBlock::arm_unit_watchdog(CoreUnit unit, uint32_t value) {
    const int index = static_cast<int>(unit);
    const uint64_t generation = ++watchdog_generation_[index];
    if (value == 0) {
        return;
    }
    complete(uint64_t{value} * UNIT_WATCHDOG_TICK_NS, [this, unit, index, generation] {
        if (watchdog_generation_[index] == generation) {
            fire_unit_watchdog(unit);
        }
    });
}

void CoreRegisterBlock::reset_units(uint32_t mask) {
    auto covers = [mask](uint32_t bits) { return (mask & bits) == bits; };
    if (covers(CORE_RESET_CCE)) {
        words_[kCceStatus] = 0;
        arm_unit_watchdog(CoreUnit::Cce, 0);
        words_[CORE_CCE_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Cce);
        raw_units_ &= ~1u;
        ++unit_resets_[static_cast<int>(CoreUnit::Cce)];
    }
    if (covers(CORE_RESET_SDE)) {
        words_[kSdeStatus] = 0;
        arm_unit_watchdog(CoreUnit::Sde, 0);
        words_[CORE_SDE_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Sde);
        raw_units_ &= ~2u;
        ++unit_resets_[static_cast<int>(CoreUnit::Sde)];
    }
    if (covers(CORE_RESET_VPP)) {
        words_[kVppStatus] = 0;
        words_[kPostStatus] = 0;
        words_[kPixelEventStatus] = 0;
        arm_unit_watchdog(CoreUnit::Vpp, 0);
        words_[CORE_VPP_WATCHDOG] = 0;
        watchdog_fired_ &= ~WatchdogBit(CoreUnit::Vpp);
        raw_pixel_ = 0;
        ++unit_resets_[static_cast<int>(CoreUnit::Vpp)];
    }
    if (covers(CORE_RESET_ALL)) {
        words_[CORE_HALT_REQUEST] = 0;
        words_[CORE_HALT_STATUS] &= ~CORE_HALT_ACK;
        raw_units_ = 0;
        watchdog_fired_ = 0;
        ++core_resets_;
    }
    update_line();
}

uint32_t CoreRegisterBlock::on_read(uint32_t offset) {
    switch (offset) {
    case CORE_SUMMARY:
        return summary();
    case CORE_STATUS_UNITS:
    case CORE_STATUS_PIXEL:
    case CORE_STATUS_WATCHDOG:
        return status(offset);
    default:
        return word(offset);
    }
}

void CoreRegisterBlock::on_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case CORE_SUMMARY:
        break;
    case CORE_STATUS_UNITS:
        raw_units_ &= ~value;
        break;
    case CORE_STATUS_PIXEL:
        raw_pixel_ &= ~value;
        break;
    case CORE_STATUS_WATCHDOG:
        break;
    case CORE_WATCHDOG_CLEAR:
        watchdog_fired_ &= ~value;
        break;
    case kCceClear:
        words_[kCceStatus] &= ~value;
        break;
    case kSdeClear:
        words_[kSdeStatus] &= ~value;
        break;
    case kPixelEventClear:
        words_[kPixelEventStatus] &= ~value;
        break;
    case kVppClear:
        words_[kVppStatus] &= ~value;
        break;
    case kPostClear:
        words_[kPostStatus] &= ~value;
        break;
    case CORE_CCE_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Cce, value);
        break;
    case CORE_VPP_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Vpp, value);
        break;
    case CORE_SDE_WATCHDOG:
        words_[offset] = value;
        arm_unit_watchdog(CoreUnit::Sde, value);
        break;
    case CORE_HALT_REQUEST:
        words_[offset] = value;
        if ((value & 1u) != 0) {
            complete(HANDSHAKE_DELAY_NS, [this] { words_[CORE_HALT_STATUS] |= CORE_HALT_ACK; });
        }
        break;
    case CORE_POWER_REQUEST:
        words_[offset] = value;
        if ((value & 1u) != 0) {
            complete(HANDSHAKE_DELAY_NS, [this] {
                if (refusals_ > 0) {
                    --refusals_;
                    words_[CORE_POWER_ANSWER] = 2;
                } else {
                    words_[CORE_POWER_ANSWER] = 1;
                }
            });
        } else {
            complete(HANDSHAKE_DELAY_NS, [this] { words_[CORE_POWER_ANSWER] = 0; });
        }
        break;
    default:
        words_[offset] = value;
        break;
    }
    update_line();
}

void CoreRegisterBlock::on_reset() {
    words_.clear();
    raw_units_ = 0;
    raw_pixel_ = 0;
    watchdog_fired_ = 0;
    for (int unit = 0; unit < 3; ++unit) {
        ++watchdog_generation_[unit];
        unit_resets_[unit] = 0;
    }
    core_resets_ = 0;
    refusals_ = 0;
}

} // namespace codecsim
