// The stream engine (VSP/SDE) of a video core: started by a non-zero value written to 0xC30; completes
// with 0xDE0 bits 0-1 (and any injected error bits) and leaves the count of coding units decoded with
// errors in 0xDB8 (0 unless injected). Its registers are 0xC00-0xFFF; it reaches memory through the VSP
// window group. 0x410 = 2 resets it.
//
// H.264 runs (standard code 0 in 0xC00): the start value (bit 31 aside) is the offset of the picture's
// first 128-byte slice command in the ring of window 0x1051; the run keeps the commands (their count in
// bits 20 and up of the first word), and each slice's data must lie inside the bitstream window 0x1061.
// Each run leaves the bits it wrote as header bins in 0xDC0 and as residue bins in 0xDC4 (by default
// DEFAULT_HEADER_BIN_BITS and DEFAULT_RESIDUE_BIN_BITS, well within any picture's bin room).
//
// H.265 runs (standard code 9): the run reads its picture and 64-byte slice commands and checks them
// (h265_stream_run.h).
//
// MPEG-1/MPEG-2 runs (standard code 3 or 4 in 0xC00): the start value is the byte address of the first
// slice and must lie inside the bitstream window 0x1061 (else a violation); the run takes longer the more
// macroblocks 0xC04 gives (W in bits 20 and up, lines in bits 0-19), ending after the pixel engine's.
//
// VP8 runs (standard code 7 in 0xC00 bits 0-5, bits 6-7 the non-key flag): the start value is the byte
// offset of the first partition in the input window 0x1061; the run reports the frame header's refresh
// and copy flags in 0xDEC, decoded from the partition with RFC 6386's boolean decoder.
//
// VP8 and VP9 runs (standard codes 7 and 8) check their windows against the buffers the host lent (the
// buffer finder): the input window 0x1061 and the eight VP8 token-partition windows 0x1071 + 0x10 i in an
// input buffer (and the start inside the input window), the bin windows 0x61 and 0x71 (unless absent, as
// in direct mode) in the bin buffer, the probability windows 0x31 and 0x1041 inside the probability
// buffers at the start of the persist buffer (6 of 3,840 bytes for VP8, 23 for VP9), the section 8 and
// per-block data windows 0x01, 0x1001, 0x51 and 0x1031 in the internal scratch or the persist buffer.
// A two-stage run leaves the bits it wrote into its two bin windows in 0xD44 and 0xD54 (64 and 256 bits a
// macroblock of the size in 0xC04, unless queued), and every run the bit position it reached in 0xD88 (8
// x the bytes from the start offset to the input's filled length 0xD68, taking the data to start at the
// window's base). Errors injected as a count (set_error_units) also set the error bits 0x11C00 of 0xDEC.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "engine_unit.h"
#include "lent_buffer_check.h"

namespace codecsim {

class StreamEngine : public EngineUnit {
public:
    static constexpr uint32_t START = 0xC30;
    static constexpr uint64_t DEFAULT_LATENCY_NS = 20'000;

    StreamEngine(Machine& machine, CoreRegisterBlock& core);

    static constexpr uint64_t MPEG_BASE_NS = 25'000;
    static constexpr uint64_t MPEG_PER_MACROBLOCK_NS = 20;

    // Fault injection: the error-unit count of the next runs; counts for the runs to come one by one
    // (each taken once, before the standing count applies again); a completion without bit 0.
    void set_error_units(uint32_t count) { error_units_ = count; }
    void queue_error_units(std::vector<uint32_t> counts) { queued_errors_ = std::move(counts); }
    void set_done_bit_missing(bool missing) { done_bit_missing_ = missing; }
    // The bin bit counters of the next runs, one {header, residue} pair per run, before the defaults (for
    // VP8/VP9 runs the counters 0xD44 and 0xD54).
    static constexpr uint32_t HEADER_BIN_BITS = 0xDC0;
    static constexpr uint32_t RESIDUE_BIN_BITS = 0xDC4;
    static constexpr uint32_t DEFAULT_HEADER_BIN_BITS = 2048;
    static constexpr uint32_t DEFAULT_RESIDUE_BIN_BITS = 8192;
    void queue_bin_bits(std::vector<std::pair<uint32_t, uint32_t>> bits) {
        queued_bin_bits_ = std::move(bits);
    }

    // The lent buffer (its kind: "input", "scratch" for the bin buffer, "scratch1", "persist1", ...) that
    // holds a range, for the VP8/VP9 window checks; without a finder those checks are not made.
    void set_buffer_finder(LentBufferFinder finder) { buffer_finder_ = std::move(finder); }
    static constexpr uint32_t VPX_ERROR_BITS = 0x11C00;
    static constexpr uint32_t VPX_HEADER_BITS_PER_MB = 64;
    static constexpr uint32_t VPX_RESIDUE_BITS_PER_MB = 256;

    // Macroblocks of an MPEG-1/MPEG-2 run, or nothing for another codec's.
    static std::optional<uint64_t> mpeg_macroblocks(const EngineRun& run);

protected:
    void complete_run(EngineRun& run) override;
    void check_start(EngineRun& run) override;
    uint64_t run_latency(const EngineRun& run) const override;
    WindowGroupId window_group() const override { return WindowGroupId::Stream; }
    bool pairs_with(const std::string& unit) const override { return unit == "VPP"; }

private:
    static constexpr uint32_t SLICE_COMMAND_BYTES = 128;
    static constexpr uint32_t VP8_STANDARD = 7;
    void read_slice_commands(EngineRun& run);
    void report_vp8_flags(const EngineRun& run);
    void check_vpx_windows(EngineRun& run) const;
    void report_vpx_results(const EngineRun& run, uint32_t errors);

    uint32_t error_units_ = 0;
    std::vector<uint32_t> queued_errors_;
    bool done_bit_missing_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> queued_bin_bits_;
    LentBufferFinder buffer_finder_;
};

} // namespace codecsim
