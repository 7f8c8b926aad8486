// The record of one run of a decoding engine (stream engine, pixel engine, downscaler): what the firmware
// had programmed when it started the unit, and how the run ended.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffer_windows.h"
#include "h265_stream_run.h"

namespace codecsim {

struct DmaDescriptorWords {
    uint32_t word0;
    uint32_t word1;
    bool operator==(const DmaDescriptorWords&) const = default;
};

struct EngineRun {
    enum class End { Running, Done, Hang, Watchdog, Cancelled };

    uint32_t core = 0;
    std::string unit; // "SDE", "VPP" or "VPSS"
    uint64_t start = 0;
    uint64_t done = 0; // time of the completion (End::Done)
    End end = End::Running;
    uint32_t value = 0;          // the value written to the start register
    bool singleStage = false;    // both engines of the core ran together
    bool lateCompletion = false; // the completion came after the unit watchdog had fired
    // The unit's registers written since its previous start, in order.
    std::vector<std::pair<uint32_t, uint32_t>> registers;
    // The unit's window group, and the groups reader's windows.
    std::vector<Window> windows;
    // Descriptor tables: unit 0, unit 1, shared.
    std::vector<DmaDescriptorWords> dma[3];
    uint32_t llc[4] = {};    // 0x3A30, 0x3A34, 0x3A38, 0x3A3C
    uint32_t secure[2] = {}; // 0x40C, 0x1010
    uint32_t misrs[4] = {};  // what the run left (pixel engine, downscaler)
    // The MPEG-2 quantiser matrices behind window 0x1062 at the start (128 bytes), when it is declared.
    std::vector<uint8_t> matrices;
    // The downscaler's 29-word register image at a pixel-engine start that writes a second output (enable
    // word 0x2838 bit 0): words 0-1 at 0x2838, 2-6 at 0x2880, 7-22 (coefficients) at 0x2840, 23-28 at 0x28D0.
    std::vector<uint32_t> downscalerImage;
    // The slice commands of an H.264 stream-engine run (32 words each), read from window 0x1051 at the
    // start offset, their count from bits 20 and up of the first command's first word.
    std::vector<std::array<uint32_t, 32>> sliceCommands;
    // What an H.265 stream-engine run was given (standard code 9).
    std::optional<H265StreamRun> h265;
    std::vector<std::string> violations;

    // "hw coreC UNIT start=NS done=NS|hang|watchdog value=0xV"
    std::string line() const;
    // The value of a register the unit had written before the start (the last write), or fallback.
    uint32_t reg(uint32_t offset, uint32_t fallback = 0) const;
};

// A violation of the hardware interface that a model noticed, with the time and the core.
struct HardwareViolation {
    uint64_t time;
    uint32_t core;
    std::string text;
    std::string line() const;
};

} // namespace codecsim
