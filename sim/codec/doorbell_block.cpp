/*
 * Logs each ring and each acknowledge before injected faults are applied, then raises or lowers
 * the interrupt line. Acknowledges arrive through the extension hook of the interrupt controller.
 */
#include "doorbell_block.h"

#include "machine.h"

namespace codecsim {

DoorbellBlock::DoorbellBlock(Machine& machine) : machine_(machine) {
    machine_.interrupts().set_extension([this](uint32_t offset, uint32_t value) {
        if (offset == DOORBELL_ACK_OFFSET) {
            acknowledge(value);
        }
    });
}

DoorbellBlock::~DoorbellBlock() {
    // The hook captures this, so it must be cleared before the object goes.
    machine_.interrupts().set_extension({});
}

void DoorbellBlock::ring() {
    log_.push_back(Event{machine_.now(), true, 1});
    if (lost_rings_ > 0) {
        lost_rings_--;
        return;
    }
    rings_++;
    machine_.raise_line(DOORBELL_LINE);
}

void DoorbellBlock::acknowledge(uint32_t value) {
    log_.push_back(Event{machine_.now(), false, value});
    if (ignore_acks_ || (value & DOORBELL_ACK_BIT) == 0) {
        return;
    }
    acks_++;
    machine_.lower_line(DOORBELL_LINE);
}

} // namespace codecsim
