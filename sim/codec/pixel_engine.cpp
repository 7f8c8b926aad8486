/*
 * Models the pixel engine's side of a run on top of EngineUnit, with one hook for the start and
 * one for the end. The start checks the programming, adding violations to the run record, and
 * copies what the record must keep from registers and memory. The end derives signatures and
 * counters from a digest of that record, lets queued signatures take their place, and then raises
 * the completion. No pixels are processed here.
 */
#include "pixel_engine.h"

#include "core_register_block.h"
#include "downscaler.h"
#include "h265_stream_run.h"

namespace codecsim {

// The gap from 0x2034 to 0x203F leaves out the status register 0x2038, which complete_run raises
// through the core.
PixelEngine::PixelEngine(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "VPP", START, {{0x1400, 0x2034}, {0x2040, 0x2800}, {0x3800, 0x3A00}},
                 DEFAULT_LATENCY_NS) {}

namespace {

constexpr uint64_t kCompressionSeed = 0x4B505253; // "KPRS"

} // namespace

std::array<uint32_t, 7> PixelEngine::compression_counters(const EngineRun& run) {
    const uint64_t counters = digest(run, kCompressionSeed);
    std::array<uint32_t, 7> words{};
    for (uint32_t i = 0; i < 7; ++i) {
        // Each word is a 16-bit slice of the digest, four bits further up than the last: word 0
        // has bits 0-15, word 6 bits 24-39.
        words[i] = static_cast<uint32_t>((counters >> (4 * i)) & 0xFFFFu);
    }
    return words;
}

void PixelEngine::leave_results(CoreRegisterBlock& core, EngineRun& run) {
    constexpr uint32_t kMisrs[4] = {0x3BA4, 0x3BB0, 0x3BA8, 0x3BB4};
    for (uint32_t i = 0; i < 4; ++i) {
        run.misrs[i] = static_cast<uint32_t>(digest(run, i + 1));
        core.set_word(kMisrs[i], run.misrs[i]);
    }
    const uint64_t counters = digest(run, kCompressionSeed);
    const std::array<uint32_t, 7> compression = compression_counters(run);
    for (uint32_t i = 0; i < 7; ++i) {
        core.set_word(0x3B10 + 4 * i, compression[i]);
        // Two bits above the matching slice of the first group, so word 6 here takes bits 26-41.
        core.set_word(0x3B30 + 4 * i, static_cast<uint32_t>((counters >> (4 * i + 2)) & 0xFFFFu));
    }
    core.set_word(0x390C, static_cast<uint32_t>(counters >> 40) & 0xFFFu);
    core.set_word(0x3914, static_cast<uint32_t>(counters >> 52) & 0xFFFu);
}

namespace {

bool MpegRun(const EngineRun& run) {
    const uint32_t standard = run.reg(0x1408) & 0xFu;
    return (run.reg(0x1408) & (1u << 30)) != 0 && (standard == 3 || standard == 4);
}

} // namespace

void PixelEngine::check_vpx_windows(EngineRun& run) const {
    // A decoding run: bit 8 set, bit 31 (an encoder's run) clear.
    const uint32_t config = run.reg(0x1408);
    const uint32_t standard = config & 0x3Fu;
    if (!buffer_finder_ || (standard != 7 && standard != 8) || (config & 0x100u) == 0 ||
        (config & 0x80000000u) != 0) {
        return;
    }
    const std::initializer_list<const char*> output = {"output"};
    const std::initializer_list<const char*> output2 = {"output2"};
    constexpr uint64_t kAll = UINT64_MAX;
    CheckLentWindows(buffer_finder_, "VPP", run.windows,
                     {{0x06, output},
                      {0x16, output},
                      {0x1006, output},
                      {0x1016, output},
                      {0x07, output, kAll, false},
                      {0x17, output, kAll, false},
                      {0x10A6, output},
                      {0x10B6, output},
                      {0x11A6, output},
                      {0x11B6, output},
                      {0x12A6, output},
                      {0x12B6, output},
                      {0x10B2, {"scratch"}, kAll, false},
                      {0x10C2, {"scratch"}, kAll, false},
                      {0x46, output2, kAll, false},
                      {0x56, output2, kAll, false},
                      {0x1046, output2, kAll, false},
                      {0x1056, output2, kAll, false},
                      {0x26, output2, kAll, false},
                      {0x36, output2, kAll, false}},
                     &run.violations);
}

bool PixelEngine::DownscalerInline() const {
    return (core().word(Downscaler::INLINE) & 1u) != 0 && (core().word(Downscaler::START) & 1u) != 0;
}

void PixelEngine::check_start(EngineRun& run) {
    check_vpx_windows(run);
    if ((core().word(Downscaler::INLINE) & 1u) != 0 && (core().word(Downscaler::START) & 1u) == 0) {
        run.violations.push_back("downscaler programmed inline (0x2810 bit 0) but not enabled (0x2800)");
    }
    if ((core().word(0x2838) & 1u) != 0) {
        const struct {
            uint32_t offset, words;
        } parts[] = {{0x2838, 2}, {0x2880, 5}, {0x2840, 16}, {0x28D0, 6}};
        for (const auto& part : parts) {
            // The table order fixes the layout of the 29 words: 0x2838 comes at index 0, 0x2880 at
            // 2, 0x2840 at 7 and 0x28D0 at 23.
            for (uint32_t i = 0; i < part.words; ++i) {
                run.downscalerImage.push_back(core().word(part.offset + 4 * i));
            }
        }
    }
    // An H.265 run ends its checks here; the matrix copy below is for MPEG runs.
    if (IsH265PixelRun(run)) {
        CheckH265PixelRun(run);
        return;
    }
    if (!MpegRun(run)) {
        return;
    }
    for (const Window& window : run.windows) {
        // A window that is absent or not fully backed is passed over, because pointer() would
        // abort on an unbacked base.
        if (window.id == 0x1062 && !window.absent() && machine().memory().is_backed(window.base, 128)) {
            const auto* bytes = static_cast<const uint8_t*>(machine().pointer(window.base));
            run.matrices.assign(bytes, bytes + 128);
        }
    }
}

uint64_t PixelEngine::run_latency(const EngineRun& run) const {
    if (!MpegRun(run)) {
        return latency();
    }
    // For 720x576, 0x2008 is 0x024002D0: 45 by 36 macroblocks at 20 ns plus the 20,000 ns base
    // make 52,400 ns.
    const uint32_t size = run.reg(0x2008);
    return MPEG_BASE_NS + uint64_t{(size >> 4) & 0xFFFu} * ((size >> 16) / 16) * MPEG_PER_MACROBLOCK_NS;
}

void PixelEngine::complete_run(EngineRun& run) {
    leave_results(core(), run);
    // Queued signatures replace the digest ones in both the record and the registers, and one set
    // is used up per run; the counters stay as computed.
    if (!queued_misrs_.empty()) {
        constexpr uint32_t kMisrs[4] = {0x3BA4, 0x3BB0, 0x3BA8, 0x3BB4};
        for (uint32_t i = 0; i < 4; ++i) {
            run.misrs[i] = queued_misrs_.front()[i];
            core().set_word(kMisrs[i], run.misrs[i]);
        }
        queued_misrs_.erase(queued_misrs_.begin());
    }
    // Raised after the results are in the registers, so that firmware woken by it reads finished
    // values.
    core().raise_source(0x2038, 0x1u | error_bits());
    if (DownscalerInline()) {
        core().raise_source(0x28A0, 0x1u);
    }
}

} // namespace codecsim
