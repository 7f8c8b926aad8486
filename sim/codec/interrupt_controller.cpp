/*
 * Maps register accesses onto three words of state; no register write changes raised_, so firmware
 * can mask a line, but only lower() or reset() clears it.
 */
#include "interrupt_controller.h"

namespace codecsim {

uint32_t InterruptController::read(uint32_t offset) {
    switch (offset) {
    case INTC_PENDING:
        return pending();
    case INTC_CONTROL:
        return control_;
    case INTC_ENABLE:
        return enabled_;
    default:
        return 0;
    }
}

void InterruptController::write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case INTC_CONTROL:
        control_ = value;
        break;
    case INTC_ENABLE:
        enabled_ |= value;
        break;
    case INTC_DISABLE:
        enabled_ &= ~value;
        break;
    default:
        if (extension_) {
            extension_(offset, value);
        }
        break;
    }
}

void InterruptController::reset() {
    // extension_ stays installed, so a device sharing the block keeps receiving its writes.
    raised_ = 0;
    enabled_ = 0;
    control_ = 0;
}

} // namespace codecsim
