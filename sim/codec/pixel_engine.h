// The pixel engine (VPP) of a video core: started by 1 written to 0x1404 (with the stream engine started
// too, the two run as one stage); completes with 0x2038 bit 0 (and any injected error bits) and leaves
// the MISRs 0x3BA4, 0x3BB0, 0x3BA8, 0x3BB4 (a digest of the run record), the frame-compression counters
// 0x3B10-0x3B28 and 0x3B30-0x3B48 and the cache-miss counters 0x390C (luma) and 0x3914 (chroma). Its
// registers are 0x1400-0x27FF and 0x3800-0x39FF; it reaches memory through the VPP window group. When the
// downscaler is programmed inline (0x2810 bit 0) and enabled (0x2800 bit 0) when the run ends, it
// completes with the run (0x28A0 bit 0); programmed inline but not enabled is a violation at the start. A
// run that writes a second output (0x2838 bit 0) keeps the downscaler's register image.
//
// H.265 runs (standard code 9 in 0x1408) check their output, slot-region, weight-table and scaling-list
// programming (h265_stream_run.h).
//
// VP8 and VP9 decoding runs (standard code 7 or 8 in 0x1408 bits 0-5, bit 8 set, bit 31 clear) check their
// windows against the buffers the host lent (the buffer finder): the output and reference planes in output
// buffers, the bin windows (when present) in the bin buffer, the second output's and the downscaler's planes
// (when present) in second-output buffers.
//
// MPEG-1/MPEG-2 runs (standard code 3 or 4 in 0x1408): the 128 bytes of quantiser matrices behind window
// 0x1062 are kept in the run record; the run takes longer the more macroblocks 0x2008 gives (W in bits
// 4-15, lines in bits 16 and up). The MISRs of the runs to come may be given one run at a time.
#pragma once

#include <array>
#include <vector>

#include "engine_unit.h"
#include "lent_buffer_check.h"

namespace codecsim {

class PixelEngine : public EngineUnit {
public:
    static constexpr uint32_t START = 0x1404;
    static constexpr uint64_t DEFAULT_LATENCY_NS = 40'000;

    PixelEngine(Machine& machine, CoreRegisterBlock& core);

    static constexpr uint64_t MPEG_BASE_NS = 20'000;
    static constexpr uint64_t MPEG_PER_MACROBLOCK_NS = 20;

    // The MISRs, counters and cache-miss words a run leaves (also used by the downscaler).
    static void leave_results(CoreRegisterBlock& core, EngineRun& run);
    // The frame-compression counters a run leaves at 0x3B10-0x3B28.
    static std::array<uint32_t, 7> compression_counters(const EngineRun& run);
    // The lent buffers for the VP8/VP9 window checks; without a finder they are not made.
    void set_buffer_finder(LentBufferFinder finder) { buffer_finder_ = std::move(finder); }
    // MISRs for the runs to come, one set per run.
    void queue_misrs(std::vector<std::array<uint32_t, 4>> misrs) { queued_misrs_ = std::move(misrs); }

protected:
    void complete_run(EngineRun& run) override;
    void check_start(EngineRun& run) override;
    uint64_t run_latency(const EngineRun& run) const override;
    WindowGroupId window_group() const override { return WindowGroupId::Pixel; }
    bool pairs_with(const std::string& unit) const override { return unit == "SDE"; }

private:
    void check_vpx_windows(EngineRun& run) const;
    bool DownscalerInline() const;

    std::vector<std::array<uint32_t, 4>> queued_misrs_;
    LentBufferFinder buffer_finder_;
};

} // namespace codecsim
