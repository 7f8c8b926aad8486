/*
 * Holds a funnel's control and priority registers; no trace data passes through it, and
 * port_enabled() tells others whether an input is open.
 */
#include "trace_funnel.h"

namespace codecsim {

TraceFunnel::TraceFunnel(Machine& machine, uint32_t index)
    : CoresightComponent(machine, "trace-funnel" + std::to_string(index),
                         TRACE_FUNNEL_BASE + index * TRACE_FUNNEL_STRIDE) {}

uint32_t TraceFunnel::on_register_read(uint32_t offset) {
    switch (offset) {
    case TRACE_FUNNEL_CONTROL:
        return control_;
    case TRACE_FUNNEL_PRIORITY:
        return priority_;
    default:
        return 0;
    }
}

void TraceFunnel::on_register_write(uint32_t offset, uint32_t value) {
    if (offset == TRACE_FUNNEL_CONTROL) {
        // Only the low 12 bits are kept, so writing 0x1FFF reads back as 0xFFF.
        control_ = value & 0xFFF;
    } else if (offset == TRACE_FUNNEL_PRIORITY) {
        priority_ = value & 0xFFFFFF;
    }
}

void TraceFunnel::on_component_reset() {
    control_ = 0;
    priority_ = 0;
}

} // namespace codecsim
