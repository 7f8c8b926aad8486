/*
 * Simulates a memory copy between two windows of a core. The base class handles the start write;
 * start_latency supplies the duration and complete_run moves the data at the end, reading lengths
 * and offsets from the core's registers, then raises the status that the firmware waits for.
 */
#include "copy_engine.h"

#include <cstdio>
#include <vector>

#include "core_register_block.h"

namespace codecsim {

namespace {

struct CopyMode {
    uint32_t command; // top byte of 0x800
    uint32_t source;
    uint32_t destination;
};
constexpr CopyMode kModes[7] = {{0x26, 4, 7}, {0x25, 6, 7}, {0x24, 4, 2}, {0x23, 2, 2},
                                {0x22, 7, 7}, {0x21, 2, 6}, {0x20, 2, 4}};

constexpr uint32_t kDone = 0x202;
constexpr uint32_t kFailed = 0x10000000;

} // namespace

CopyEngine::CopyEngine(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "CCE-COPY", START, {{0x800, 0x878}, {0x884, 0x900}}, 0),
      memory_(core, "CCE-COPY") {}

std::optional<uint64_t> CopyEngine::start_latency(const EngineRun&) {
    // Rounds up to blocks of 256 bytes and adds one block time: 300 bytes take 2 * 4 + 4 = 12 ns,
    // a length of 0 takes 4 ns.
    return (uint64_t{core().word(0x86C)} + 255) / 256 * TIME_PER_256_BYTES_NS + TIME_PER_256_BYTES_NS;
}

void CopyEngine::complete_run(EngineRun& run) {
    const uint32_t top = run.value >> 24;
    const CopyMode* mode = nullptr;
    for (const CopyMode& m : kModes) {
        if (m.command == top) {
            mode = &m;
        }
    }
    bool ok = !fail_;
    if (mode == nullptr) {
        char text[80];
        std::snprintf(text, sizeof text, "copy command 0x%08x names no mode", run.value);
        memory_.error(text);
        ok = false;
    } else if (ok) {
        const uint32_t length = core().word(0x86C);
        std::vector<uint8_t> bytes(length);
        // The source is read whole before anything is written, so overlapping ranges copy
        // correctly, and a failed read leaves the destination untouched.
        ok = memory_.read(BufferPort{0, mode->source, 0, 1}, core().word(0x864), bytes.data(), length) &&
             memory_.write(BufferPort{0, mode->destination, 0, 0}, core().word(0x868), bytes.data(), length);
    }
    core().raise_source(0x878, (ok ? kDone : kFailed) | error_bits());
}

} // namespace codecsim
