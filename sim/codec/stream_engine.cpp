/*
 * Models the stream engine's runs: check_start examines the registers and windows when a run
 * starts, run_latency sets how long it takes, and complete_run publishes the results. The standard
 * code in register 0xC00 decides which checks and which results apply. Problems found at the start
 * are added to the run's violations as text and do not stop it. Queued errors and bin sizes are
 * used up in order, one entry per completed run, before the defaults apply.
 */
#include "stream_engine.h"

#include <algorithm>
#include <cstdio>

#include "core_register_block.h"
#include "h265_stream_run.h"
#include "lent_buffer_check.h"
#include "machine.h"
#include "vp8_first_partition.h"

namespace codecsim {

StreamEngine::StreamEngine(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "SDE", START, {{0xC00, 0xDE0}, {0xDEC, 0x1000}}, DEFAULT_LATENCY_NS) {}

// Gives a macroblock count only for runs with bit 30 set and standard code 3 or 4; the empty
// result also tells callers that the run is of another kind.
std::optional<uint64_t> StreamEngine::mpeg_macroblocks(const EngineRun& run) {
    const uint32_t control = run.reg(0xC00);
    const uint32_t standard = control & 0xFu;
    if ((control & (1u << 30)) == 0 || (standard != 3 && standard != 4)) {
        return std::nullopt;
    }
    const uint32_t size = run.reg(0xC04);
    // A size word of 0x02D00780 gives 45 * (1920 / 16) = 5400 macroblocks.
    return uint64_t{size >> 20} * ((size & 0xFFFFFu) / 16);
}

namespace {

// Returns the first present window with this id, or null; the pointer refers into run.windows and
// lasts as long as that list is unchanged.
const Window* FindWindow(const EngineRun& run, uint32_t id) {
    for (const Window& window : run.windows) {
        if (window.id == id && !window.absent()) {
            return &window;
        }
    }
    return nullptr;
}

} // namespace

// Copies the slice commands of a run out of the ring in window 0x1051 into run.sliceCommands, and
// checks that each slice's data lies within window 0x1061.
void StreamEngine::read_slice_commands(EngineRun& run) {
    const Window* ring = FindWindow(run, 0x1051);
    const Window* bitstream = FindWindow(run, 0x1061);
    char text[128];
    // The ring must hold at least one command, or the modulo below would divide by zero, and it
    // must be backed before its memory is read through a pointer.
    if (ring == nullptr || ring->size < SLICE_COMMAND_BYTES ||
        !machine().memory().is_backed(ring->base, ring->size)) {
        std::snprintf(text, sizeof text, "SDE start without a slice command ring in window 0x1051");
        run.violations.push_back(text);
        return;
    }
    const uint32_t capacity = ring->size / SLICE_COMMAND_BYTES;
    // Bit 31 of the start value is dropped and the rest wraps within the whole commands of the
    // ring; a remainder at the ring's end is not used.
    uint32_t offset = (run.value & 0x7FFFFFFFu) % (capacity * SLICE_COMMAND_BYTES);
    // One command is read in any case, because the real count stands in its first word.
    uint32_t count = 1;
    for (uint32_t i = 0; i < count && i < capacity; ++i) {
        std::array<uint32_t, 32> command{};
        const auto* words = static_cast<const uint32_t*>(machine().pointer(ring->base + offset));
        std::copy(words, words + command.size(), command.begin());
        if (i == 0) {
            // The count is in bits 20 to 31 of word 0. The loop also stops at the ring's capacity,
            // so a larger count does not read a command twice.
            count = command[0] >> 20;
        }
        // The slice's data: from the bitstream base plus word 1, word 2 bytes counted from the start of
        // its 128-byte block.
        const uint64_t start = bitstream != nullptr ? uint64_t{bitstream->base} + command[1] : 0;
        // With a start of 0x1010 and a word 2 of 0x90, the 0x10 bytes ahead of the start in its
        // block are taken off and 0x80 remain. If word 2 is smaller than that lead the subtraction
        // wraps, which the next condition tests before length is used.
        const uint64_t length = command[2] - (start & 0x7Fu);
        if (bitstream == nullptr || command[2] < (start & 0x7Fu) ||
            start + length > uint64_t{bitstream->base} + bitstream->size) {
            std::snprintf(text, sizeof text,
                          "SDE slice %u data (offset 0x%x, length word 0x%x) outside window 0x1061", i,
                          command[1], command[2]);
            run.violations.push_back(text);
        }
        // A command with a violation is recorded too, so the list follows the ring.
        run.sliceCommands.push_back(command);
        offset = (offset + SLICE_COMMAND_BYTES) % (capacity * SLICE_COMMAND_BYTES);
    }
}

namespace {

constexpr uint32_t kVp8Standard = 7;
constexpr uint32_t kVp9Standard = 8;
constexpr uint32_t kProbabilityBufferBytes = 3840;

// Compares six bits of the control word, where the MPEG and slice command tests look at the low
// four.
bool IsVpxRun(const EngineRun& run) {
    const uint32_t standard = run.reg(0xC00) & 0x3Fu;
    return standard == kVp8Standard || standard == kVp9Standard;
}

} // namespace

void StreamEngine::check_vpx_windows(EngineRun& run) const {
    // Without a buffer finder there is nothing to compare the windows with, so the start offset
    // goes unchecked as well.
    if (!buffer_finder_) {
        return;
    }
    const bool vp9 = (run.reg(0xC00) & 0x3Fu) == kVp9Standard;
    // The persist1 windows must cover 23 * 3840 = 88320 bytes for VP9 and 6 * 3840 = 23040 for
    // VP8.
    const uint64_t probabilities = uint64_t{vp9 ? 23u : 6u} * kProbabilityBufferBytes;
    const std::initializer_list<const char*> sections = {"scratch1", "persist1"};
    CheckLentWindows(buffer_finder_, "SDE", run.windows,
                     {{0x1061, {"input"}},
                      {0x61, {"scratch"}, UINT64_MAX, false},
                      {0x71, {"scratch"}, UINT64_MAX, false},
                      {0x31, {"persist1"}, probabilities},
                      {0x1041, {"persist1"}, probabilities},
                      {0x01, sections},
                      {0x1001, sections},
                      {0x51, sections},
                      {0x1031, sections}},
                     &run.violations);
    // VP8 runs have eight more input windows, 0x1071 to 0x10E1 in steps of 0x10.
    if (!vp9) {
        for (uint32_t i = 0; i < 8; ++i) {
            CheckLentWindows(buffer_finder_, "SDE", run.windows, {{0x1071 + 0x10 * i, {"input"}}},
                             &run.violations);
        }
    }
    // For these runs the start value is an offset into the window, so it is compared with the size
    // alone. An absent window is not reported by this test.
    if (const Window* input = FindWindow(run, 0x1061); input != nullptr && run.value >= input->size) {
        char text[96];
        std::snprintf(text, sizeof text, "SDE VPx start 0x%x outside the input window", run.value);
        run.violations.push_back(text);
    }
}

// Sorts the run by kind and applies the first check that fits: VPx, H.265, slice commands for code
// 0, then MPEG. The order matters because the later tests look at four bits of the code only and
// could match a run that belongs to an earlier kind.
void StreamEngine::check_start(EngineRun& run) {
    if (IsVpxRun(run)) {
        check_vpx_windows(run);
        return;
    }
    if (IsH265StreamRun(run)) {
        // Looks for a VPP run still in progress on the same core; with several the last one
        // counts, and with none the reader gets null.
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
    // Runs of other kinds have no start check.
    if (!mpeg_macroblocks(run)) {
        return;
    }
    for (const Window& window : run.windows) {
        if (window.id == 0x1061 && !window.absent()) {
            // Here the start value is an address, unlike in VPx runs, and has to lie between the
            // window's base and its end.
            if (run.value >= window.base && uint64_t{run.value} < uint64_t{window.base} + window.size) {
                return;
            }
            // The first present window 0x1061 decides; a start outside it, or no such window,
            // leads to the violation below.
            break;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "SDE start 0x%x outside the bitstream window 0x1061", run.value);
    run.violations.push_back(text);
}

uint64_t StreamEngine::run_latency(const EngineRun& run) const {
    // MPEG runs take a base time plus a time per macroblock; other runs use the unit's configured
    // latency.
    if (const std::optional<uint64_t> macroblocks = mpeg_macroblocks(run)) {
        return MPEG_BASE_NS + *macroblocks * MPEG_PER_MACROBLOCK_NS;
    }
    return latency();
}

// VP8 runs (standard code 7): the refresh and copy flags of the frame's first partition, which starts at
// the start value's offset in the input window.
void StreamEngine::report_vp8_flags(const EngineRun& run) {
    const uint32_t control = run.reg(0xC00);
    // Other runs leave register 0xDEC untouched.
    if ((control & 0x3Fu) != VP8_STANDARD) {
        return;
    }
    // The status stays 0 if the input window is absent, the start lies beyond it or its memory is
    // not backed.
    uint32_t status = 0;
    for (const Window& window : run.windows) {
        if (window.id != 0x1061 || window.absent() || run.value >= window.size) {
            continue;
        }
        const uint32_t start = window.base + run.value;
        // The start was just tested to be below the window's size, so this is at least 1.
        const uint32_t length = window.size - run.value;
        if (machine().memory().is_backed(start, length)) {
            const auto* bytes = static_cast<const uint8_t*>(machine().pointer(start));
            // Bits 6 and 7 both clear mark a key frame, which the partition reader has to know to
            // parse the header.
            const bool keyFrame = (control & 0xC0u) == 0;
            status = ReadVp8FirstPartition({bytes, length}, keyFrame).status_word();
        }
        break;
    }
    core().set_word(0xDEC, status);
}

// VP8/VP9 runs: the error bits with the flags, the bins written (after the frame size) and the bit
// position reached.
void StreamEngine::report_vpx_results(const EngineRun& run, uint32_t errors) {
    // A VP8 run's flags are already there; a VP9 run reports none.
    const bool vp8 = (run.reg(0xC00) & 0x3Fu) == kVp8Standard;
    // Error bits are added to the flags that report_vp8_flags has just stored, so that call has to
    // come first.
    core().set_word(0xDEC, (vp8 ? core().word(0xDEC) : 0u) | (errors != 0 ? VPX_ERROR_BITS : 0u));
    const uint32_t size = run.reg(0xC04);
    // The two 16-bit halves are rounded up to whole macroblocks: 175 x 143 gives 11 * 9 = 99.
    const uint64_t macroblocks = uint64_t{((size >> 16) + 15) / 16} * (((size & 0xFFFFu) + 15) / 16);
    std::pair<uint32_t, uint32_t> bins{static_cast<uint32_t>(macroblocks * VPX_HEADER_BITS_PER_MB),
                                       static_cast<uint32_t>(macroblocks * VPX_RESIDUE_BITS_PER_MB)};
    // A queued pair replaces the estimate for this run. It is taken from the queue even when the
    // run is direct and reports 0 for both.
    if (!queued_bin_bits_.empty()) {
        bins = queued_bin_bits_.front();
        queued_bin_bits_.erase(queued_bin_bits_.begin());
    }
    const bool direct = (run.reg(0xC00) & (1u << 30)) != 0;
    core().set_word(0xD44, direct ? 0 : bins.first);
    core().set_word(0xD54, direct ? 0 : bins.second);
    const uint32_t filled = run.reg(0xD68);
    // The position is in bits from the start offset: 0x300 filled and a start of 0x100 give 8 *
    // 0x200 = 4096. A start at or past the filled end gives 0 instead of wrapping.
    core().set_word(0xD88, filled > run.value ? 8 * (filled - run.value) : 0);
}

// Writes the result words of a finished run and then raises its completion bits.
void StreamEngine::complete_run(EngineRun& run) {
    report_vp8_flags(run);
    // The standing error value applies unless one was queued, which then serves this run alone.
    uint32_t errors = error_units_;
    if (!queued_errors_.empty()) {
        errors = queued_errors_.front();
        queued_errors_.erase(queued_errors_.begin());
    }
    core().set_word(0xDB8, errors);
    if (IsVpxRun(run)) {
        report_vpx_results(run, errors);
    } else {
        // Runs other than VPx report fixed sizes unless a pair was queued; both kinds draw on the
        // same queue.
        std::pair<uint32_t, uint32_t> bins{DEFAULT_HEADER_BIN_BITS, DEFAULT_RESIDUE_BIN_BITS};
        if (!queued_bin_bits_.empty()) {
            bins = queued_bin_bits_.front();
            queued_bin_bits_.erase(queued_bin_bits_.begin());
        }
        core().set_word(HEADER_BIN_BITS, bins.first);
        core().set_word(RESIDUE_BIN_BITS, bins.second);
    }
    // Raised last, so that whoever reacts to it finds the result words in place. With
    // done_bit_missing_ set, bit 0 is left out and bit 1 still raised.
    core().raise_source(0xDE0, (done_bit_missing_ ? 0x2u : 0x3u) | error_bits());
}

} // namespace codecsim
