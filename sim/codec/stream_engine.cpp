#include "stream_engine.h"

#include <algorithm>
#include <cstdio>

#include "core_register_block.h"
#include "h265_stream_run.h"
#include "machine.h"
#include "vp8_first_partition.h"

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

namespace {

const Window* FindWindow(const EngineRun& run, uint32_t id) {
    for (const Window& window : run.windows) {
        if (window.id == id && !window.absent()) {
            return &window;
        }
    }
    return nullptr;
}

} // namespace

void StreamEngine::read_slice_commands(EngineRun& run) {
    const Window* ring = FindWindow(run, 0x1051);
    const Window* bitstream = FindWindow(run, 0x1061);
    char text[128];
    if (ring == nullptr || ring->size < SLICE_COMMAND_BYTES ||
        !machine().memory().is_backed(ring->base, ring->size)) {
        std::snprintf(text, sizeof text, "SDE start without a slice command ring in window 0x1051");
        run.violations.push_back(text);
        return;
    }
    const uint32_t capacity = ring->size / SLICE_COMMAND_BYTES;
    uint32_t offset = (run.value & 0x7FFFFFFFu) % (capacity * SLICE_COMMAND_BYTES);
    uint32_t count = 1;
    for (uint32_t i = 0; i < count && i < capacity; ++i) {
        std::array<uint32_t, 32> command{};
        const auto* words = static_cast<const uint32_t*>(machine().pointer(ring->base + offset));
        std::copy(words, words + command.size(), command.begin());
        if (i == 0) {
            count = command[0] >> 20;
        }
        // The slice's data: from the bitstream base plus word 1, word 2 bytes counted from the start of
        // its 128-byte block.
        const uint64_t start = bitstream != nullptr ? uint64_t{bitstream->base} + command[1] : 0;
        const uint64_t length = command[2] - (start & 0x7Fu);
        if (bitstream == nullptr || command[2] < (start & 0x7Fu) ||
            start + length > uint64_t{bitstream->base} + bitstream->size) {
            std::snprintf(text, sizeof text,
                          "SDE slice %u data (offset 0x%x, length word 0x%x) outside window 0x1061", i,
                          command[1], command[2]);
            run.violations.push_back(text);
        }
        run.sliceCommands.push_back(command);
        offset = (offset + SLICE_COMMAND_BYTES) % (capacity * SLICE_COMMAND_BYTES);
    }
}

void StreamEngine::check_start(EngineRun& run) {
    if (IsH265StreamRun(run)) {
        const EngineRun* partner = nullptr;
        for (const EngineRun& other : core().runs()) {
            if (other.end == EngineRun::End::Running && other.unit == "VPP") {
                partner = &other;
            }
        }
        run.h265 = ReadH265StreamRun(machine().memory(), run, partner);
        return;
    }
    if ((run.reg(0xC00) & 0xFu) == 0) {
        read_slice_commands(run);
        return;
    }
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

// VP8 runs (standard code 7): the refresh and copy flags of the frame's first partition, which starts at
// the start value's offset in the input window.
void StreamEngine::report_vp8_flags(const EngineRun& run) {
    const uint32_t control = run.reg(0xC00);
    if ((control & 0x3Fu) != VP8_STANDARD) {
        return;
    }
    uint32_t status = 0;
    for (const Window& window : run.windows) {
        if (window.id != 0x1061 || window.absent() || run.value >= window.size) {
            continue;
        }
        const uint32_t start = window.base + run.value;
        const uint32_t length = window.size - run.value;
        if (machine().memory().is_backed(start, length)) {
            const auto* bytes = static_cast<const uint8_t*>(machine().pointer(start));
            const bool keyFrame = (control & 0xC0u) == 0;
            status = ReadVp8FirstPartition({bytes, length}, keyFrame).status_word();
        }
        break;
    }
    core().set_word(0xDEC, status);
}

void StreamEngine::complete_run(EngineRun& run) {
    report_vp8_flags(run);
    uint32_t errors = error_units_;
    if (!queued_errors_.empty()) {
        errors = queued_errors_.front();
        queued_errors_.erase(queued_errors_.begin());
    }
    core().set_word(0xDB8, errors);
    std::pair<uint32_t, uint32_t> bins{DEFAULT_HEADER_BIN_BITS, DEFAULT_RESIDUE_BIN_BITS};
    if (!queued_bin_bits_.empty()) {
        bins = queued_bin_bits_.front();
        queued_bin_bits_.erase(queued_bin_bits_.begin());
    }
    core().set_word(HEADER_BIN_BITS, bins.first);
    core().set_word(RESIDUE_BIN_BITS, bins.second);
    core().raise_source(0xDE0, (done_bit_missing_ ? 0x2u : 0x3u) | error_bits());
}

} // namespace codecsim
