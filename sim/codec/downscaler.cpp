/*
 * Runs as an engine unit that starts on a nonzero value unless the inline bit is set; completion
 * leaves the run's results before it raises the source.
 */
#include "downscaler.h"

#include "core_register_block.h"
#include "pixel_engine.h"

namespace codecsim {

Downscaler::Downscaler(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "VPSS", START, {{0x2800, 0x28A0}, {0x28AC, 0x2900}}, DEFAULT_LATENCY_NS) {}

bool Downscaler::starts_on(uint32_t value) const {
    return value != 0 && (core().word(INLINE) & 1u) == 0;
}

void Downscaler::complete_run(EngineRun& run) {
    PixelEngine::leave_results(core(), run);
    core().raise_source(0x28A0, 0x1u | error_bits());
}

} // namespace codecsim
