// A decoding engine of a video core (stream engine, pixel engine, downscaler) as a model: the firmware
// programs its registers, then starts it; the start snapshots a run record (the registers written since
// the unit's previous start, the windows, descriptor tables, system-cache and secure words) and checks
// the programming. After the unit's latency the run completes through the unit's status word (and the
// core's masks); a hang leaves the run to the unit watchdog, a late completion comes after it (the
// firmware must ignore it), error bits go into the status word. A unit reset, or 0x410 = 2 for the
// stream engine, cancels the run.
//
// Violations at a start: the core is not powered, a run of the unit is in progress, a window of the
// unit's group (or the reader's) is outside memory or refused by the host peer's checker, a
// system-cache id is not one the host granted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_run.h"
#include "logged_device.h"

namespace codecsim {

class CoreRegisterBlock;

class EngineUnit : public LoggedDevice {
public:
    struct Range {
        uint32_t first;
        uint32_t end; // one past the last offset
    };

    EngineUnit(Machine& machine, CoreRegisterBlock& core, std::string unit, uint32_t startOffset,
               std::vector<Range> ranges, uint64_t latencyNs);

    const std::string& unit() const { return unit_; }
    bool owns(uint32_t offset) const;
    uint32_t start_offset() const { return start_offset_; }
    bool running() const { return run_.has_value(); }

    void set_latency(uint64_t latencyNs) { latency_ns_ = latencyNs; }
    // Fault injection: the next count runs hang (set_hang hangs every run).
    void hang_next_runs(uint32_t count) { hang_runs_ = count; }
    uint64_t latency() const { return latency_ns_; }

    // Called by the core block.
    void watchdog_fired(); // the unit's watchdog fired while it ran
    void cancel();         // a reset of the unit

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override { cancel(); }

    // What the run leaves in the core's registers when it completes (status bits and results).
    virtual void complete_run(EngineRun& run) = 0;
    // The window group the unit reaches memory through.
    virtual WindowGroupId window_group() const = 0;
    // Another unit's run of this core that makes this one single-stage, if any.
    virtual bool pairs_with(const std::string& unit) const { return (void)unit, false; }
    // Checks of the unit's own at a start (violations go into the run), and the run's latency.
    virtual void check_start(EngineRun& run) { (void)run; }
    virtual uint64_t run_latency(const EngineRun& run) const { return (void)run, latency_ns_; }
    // Whether a write of value to the start register starts a run (by default a non-zero one).
    virtual bool starts_on(uint32_t value) const { return value != 0; }
    // When the run completes: after run_latency, or, when nothing is given, when the unit says so itself
    // (finish_after).
    virtual std::optional<uint64_t> start_latency(const EngineRun& run) { return run_latency(run); }
    // Completes the running run after delayNs (a unit whose start_latency gave nothing).
    void finish_after(uint64_t delayNs);
    // The running run's record, if any.
    EngineRun* current_run();

    CoreRegisterBlock& core() { return core_; }
    const CoreRegisterBlock& core() const { return core_; }
    // A deterministic digest of the run (MISRs and counters are derived from it).
    static uint64_t digest(const EngineRun& run, uint64_t seed);

private:
    void start(uint32_t value);

    CoreRegisterBlock& core_;
    std::string unit_;
    uint32_t start_offset_;
    std::vector<Range> ranges_;
    uint64_t latency_ns_;
    std::vector<std::pair<uint32_t, uint32_t>> since_start_;
    std::optional<std::size_t> run_; // index of the running record in the core's runs
    uint64_t run_generation_ = 0;
    uint32_t hang_runs_ = 0;
    bool hanging_for_runs_ = false;
};

} // namespace codecsim
