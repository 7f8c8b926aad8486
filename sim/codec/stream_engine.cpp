#include "stream_engine.h"

#include "core_register_block.h"

namespace codecsim {

StreamEngine::StreamEngine(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "SDE", START, {{0xC00, 0xDE0}, {0xDEC, 0x1000}}, DEFAULT_LATENCY_NS) {}

void StreamEngine::complete_run(EngineRun&) {
    core().set_word(0xDB8, error_units_);
    core().raise_source(0xDE0, 0x3u | error_bits());
}

} // namespace codecsim
