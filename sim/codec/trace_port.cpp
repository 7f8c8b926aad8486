/*
 * Checks each stimulus write against the path's enables, frames it for both trace blocks and gives
 * the capture the unframed write.
 */
#include "trace_port.h"

#include <vector>

namespace codecsim {

TracePort::TracePort(Machine& m) : machine(m) {
    stimulus.set_sink([this](const StimulusWrite& write) { on_stimulus(write); });
}

bool TracePort::path_open(uint32_t port) const {
    return stm.enabled() && stm.port_enabled(port) &&
           funnels[TRACE_STM_FUNNEL].port_enabled(TRACE_STM_FUNNEL_PORT) &&
           funnels[TRACE_MERGE_FUNNEL].port_enabled(TRACE_MERGE_FUNNEL_PORT) && buffer.capturing();
}

void TracePort::on_stimulus(const StimulusWrite& write) {
    if (!path_open(write.port)) {
        ++dropped_;
        return;
    }
    // Port 3, offset 0x60 and one word give the header 0x00030601.
    std::vector<uint32_t> framed{write.port << 16 | (write.offset & 0xFF) << 4 | (write.count & 0xF)};
    framed.insert(framed.end(), write.words, write.words + write.count);
    buffer.store(framed);
    // The sink checks its own capture bit, which path_open() does not cover.
    sink.store(framed);
    capture.take(machine.arrival_stamp(), write);
}

} // namespace codecsim
