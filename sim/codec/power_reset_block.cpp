/*
 * Answers register accesses for the power and reset control of two cores. Writes are kept as plain
 * words, and those to a core's control or reset register also start a delayed change of that
 * core's state; status reads are computed from that state. Firmware therefore has to poll the
 * status to learn when a request has taken effect.
 */
#include "power_reset_block.h"

namespace codecsim {

PowerResetBlock::PowerResetBlock(Machine& machine)
    : LoggedDevice(machine, "power-reset", POWER_RESET_BASE, 0x1000) {}

bool PowerResetBlock::core_register(uint32_t offset, uint32_t& core, uint32_t& core0Offset) {
    for (uint32_t candidate = 0; candidate < 2; ++candidate) {
        const uint32_t first = core_offset(candidate, POWER_RESET_STATUS);
        const uint32_t modes = core_offset(candidate, POWER_RESET_CCE_MODE);
        // Offset 0x114 fails for core 0 and matches core 1's control word, giving core 1 and
        // core-0 offset 0x94.
        if (offset == first || offset == first + 4 || offset == first + 8 ||
            (offset >= modes && offset <= modes + 12 && offset % 4 == 0)) {
            core = candidate;
            core0Offset = offset - candidate * POWER_RESET_CORE_STRIDE;
            return true;
        }
    }
    return false;
}

uint32_t PowerResetBlock::status(const CoreState& state) const {
    uint32_t value = state.not_ready ? 0 : POWER_STATUS_READY;
    if (state.powered) {
        value |= POWER_STATUS_ON;
    }
    // With the ready bit set, a running core reads 3, a collapsed one 5 and a powered core held in
    // reset 7.
    if (!state.powered || state.in_reset) {
        value |= POWER_STATUS_OFF_OR_RESET;
    }
    return value;
}

uint32_t PowerResetBlock::word(uint32_t offset) const {
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

uint32_t PowerResetBlock::on_read(uint32_t offset) {
    switch (offset) {
    case POWER_RESET_VERSION:
        return version_;
    case POWER_RESET_FUSES:
        return fuses_;
    case POWER_RESET_BUS_ERROR:
        return bus_error_;
    default:
        break;
    }
    uint32_t core = 0;
    uint32_t core0Offset = 0;
    if (core_register(offset, core, core0Offset) && core0Offset == POWER_RESET_STATUS) {
        return status(cores_[core]);
    }
    return word(offset);
}

void PowerResetBlock::on_write(uint32_t offset, uint32_t value) {
    words_[offset] = value;
    uint32_t core = 0;
    uint32_t core0Offset = 0;
    if (!core_register(offset, core, core0Offset)) {
        return;
    }
    CoreState& state = cores_[core];
    if (state.block != nullptr) {
        if (core0Offset == POWER_RESET_CCE_MODE) {
            state.block->set_unit_mode(CoreUnit::Cce, value);
        } else if (core0Offset == POWER_RESET_SDE_MODE) {
            state.block->set_unit_mode(CoreUnit::Sde, value);
        } else if (core0Offset == POWER_RESET_VPP_MODE) {
            state.block->set_unit_mode(CoreUnit::Vpp, value);
        }
    }
    if (core0Offset == POWER_RESET_CONTROL) {
        const bool powerUp = (value & 1u) == 0;
        complete(POWER_DELAY_NS, [&state, powerUp] {
            // Only a real change counts: powering up a core that is already on leaves both
            // counters alone.
            if (state.powered != powerUp) {
                state.powered = powerUp;
                ++(powerUp ? state.power_ups : state.power_downs);
            }
        });
    } else if (core0Offset == POWER_RESET_RESET) {
        if (value != 0) {
            // Recorded at the write, before the delay, while the core's units are reset only once
            // the delay is over; a zero merely releases.
            state.resets.push_back(value);
        }
        complete(RESET_DELAY_NS, [&state, value] {
            state.in_reset = value != 0;
            if (value != 0 && state.block != nullptr) {
                state.block->reset_units(value);
            }
        });
    }
}

void PowerResetBlock::on_reset() {
    // The version and the fuses are the chip's identity: a reset or a power collapse keeps them.
    bus_error_ = 0;
    for (CoreState& state : cores_) {
        CoreRegisterBlock* block = state.block;
        // Everything but the connection to the register block starts afresh, so the core is
        // powered again with zero counters and an empty reset log.
        state = CoreState{};
        state.block = block;
    }
    words_.clear();
}

} // namespace codecsim
