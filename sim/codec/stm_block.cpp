/*
 * Holds the trace macrocell's registers as plain stored values, which the accessors in the class
 * decode for the rest of the simulation. Reads and writes are matched by offset, and unknown
 * offsets read 0 and ignore writes.
 */
#include "stm_block.h"

namespace codecsim {

StmBlock::StmBlock(Machine& machine) : CoresightComponent(machine, "stm", STM_BLOCK_BASE) {}

uint32_t StmBlock::on_register_read(uint32_t offset) {
    switch (offset) {
    case STM_PORT_ENABLE:
        return portEnable_;
    case STM_TRIGGER_CONTROL:
        return trigger_;
    case STM_CONTROL:
        return control_;
    case STM_TIMESTAMP_FREQUENCY:
        return frequency_;
    case STM_SYNC:
        return sync_;
    case STM_FEATURES:
        return features_;
    default:
        return 0;
    }
}

void StmBlock::on_register_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case STM_PORT_ENABLE:
        portEnable_ = value;
        break;
    case STM_TRIGGER_CONTROL:
        trigger_ = value;
        break;
    case STM_CONTROL:
        control_ = value;
        break;
    case STM_TIMESTAMP_FREQUENCY:
        frequency_ = value;
        break;
    case STM_SYNC:
        // Keeps bits 0 to 12, the period and the mode bit; a write of 0xFFFF reads back as 0x1FFF.
        sync_ = value & 0x1FFF;
        break;
    // Writes to the features register end here as well, which makes it read-only.
    default:
        break;
    }
}

// The features stay as they are, since they describe the block and may have been chosen with
// set_features.
void StmBlock::on_component_reset() {
    portEnable_ = 0;
    trigger_ = 0;
    control_ = 0;
    frequency_ = 0;
    sync_ = 0;
}

} // namespace codecsim
