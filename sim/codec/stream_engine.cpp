#include "stream_engine.h"

#include <cstdio>

#include "core_register_block.h"

namespace codecsim {

StreamEngine::StreamEngine(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "SDE", START, {{0xC00, 0xDE0}, {0xDEC, 0x1000}}, DEFAULT_LATENCY_NS) {}

std::optional<uint64_t> StreamEngine::mpeg_macroblocks(const EngineRun& run) {
    const uint32_t control = run.reg(0xC00);
    const uint32_t standard = control & 0xFu;
    if ((control & (1u << 30)) == 0 || (standard != 3 && standard != 4)) {
        return std::nullopt;
    }
    const uint32_t size = run.reg(0xC04);
    return uint64_t{size >> 20} * ((size & 0xFFFFFu) / 16);
}

void StreamEngine::check_start(EngineRun& run) {
    if (!mpeg_macroblocks(run)) {
        return;
    }
    for (const Window& window : run.windows) {
        if (window.id == 0x1061 && !window.absent()) {
            if (run.value >= window.base && uint64_t{run.value} < uint64_t{window.base} + window.size) {
                return;
            }
            break;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "SDE start 0x%x outside the bitstream window 0x1061", run.value);
    run.violations.push_back(text);
}

uint64_t StreamEngine::run_latency(const EngineRun& run) const {
    if (const std::optional<uint64_t> macroblocks = mpeg_macroblocks(run)) {
        return MPEG_BASE_NS + *macroblocks * MPEG_PER_MACROBLOCK_NS;
    }
    return latency();
}

void StreamEngine::complete_run(EngineRun&) {
    uint32_t errors = error_units_;
    if (!queued_errors_.empty()) {
        errors = queued_errors_.front();
        queued_errors_.erase(queued_errors_.begin());
    }
    core().set_word(0xDB8, errors);
    core().raise_source(0xDE0, (done_bit_missing_ ? 0x2u : 0x3u) | error_bits());
}

} // namespace codecsim
