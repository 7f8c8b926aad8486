/*
 * Models a hardware unit that is programmed through registers and set going by a nonzero write to
 * its start register. Writes gather until that start, which moves them into a run record, adds the
 * core's snapshot and stores the record with the core. The unit keeps only the record's index and
 * a generation number; the completion, the watchdog and a cancel all find the run through these.
 */
#include "engine_unit.h"

#include "core_register_block.h"

namespace codecsim {

EngineUnit::EngineUnit(Machine& machine, CoreRegisterBlock& core, std::string unit, uint32_t startOffset,
                       std::vector<Range> ranges, uint64_t latencyNs)
    : LoggedDevice(machine, core.name() + "." + unit, core.base(), core.size(), false), core_(core),
      unit_(std::move(unit)), start_offset_(startOffset), ranges_(std::move(ranges)), latency_ns_(latencyNs) {
}

// Ranges are half open: the end offset itself is not owned.
bool EngineUnit::owns(uint32_t offset) const {
    for (const Range& range : ranges_) {
        if (offset >= range.first && offset < range.end) {
            return true;
        }
    }
    return false;
}

uint32_t EngineUnit::on_read(uint32_t offset) {
    return core_.word(offset);
}

void EngineUnit::on_write(uint32_t offset, uint32_t value) {
    // A zero written to the start register starts nothing and is logged like any other write.
    if (offset == start_offset_ && value != 0) {
        start(value);
        return;
    }
    since_start_.emplace_back(offset, value);
}

uint64_t EngineUnit::digest(const EngineRun& run, uint64_t seed) {
    // FNV-1a over 64 bits, with the seed folded into the initial value. The start time is left
    // out, so equal programming gives an equal digest whenever it runs.
    uint64_t hash = 0xCBF29CE484222325ull ^ seed;
    auto mix = [&hash](uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xFFu;
            hash *= 0x100000001B3ull;
        }
    };
    mix(run.core);
    mix(run.value);
    for (char c : run.unit) {
        mix(static_cast<uint8_t>(c));
    }
    for (const auto& [offset, value] : run.registers) {
        mix(offset);
        mix(value);
    }
    for (const Window& window : run.windows) {
        mix(window.id);
        mix(window.base);
        mix(window.size);
    }
    return hash;
}

void EngineUnit::start(uint32_t value) {
    EngineRun run;
    run.core = core_.core();
    run.unit = unit_;
    run.start = machine().now();
    run.value = value;
    run.registers = std::move(since_start_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next run.
    since_start_.clear();
    core_.snapshot(run, window_group());
    check_start(run);
    if (!core_.powered()) {
        run.violations.push_back(unit_ + " started on a core that is not powered");
    }
    if (run_) {
        run.violations.push_back(unit_ + " started while its previous run is in progress");
        core_.runs_mutable()[*run_].end = EngineRun::End::Cancelled;
    }
    for (EngineRun& other : core_.runs_mutable()) {
        if (other.end == EngineRun::End::Running && other.unit != unit_ && pairs_with(other.unit)) {
            other.singleStage = true;
            run.singleStage = true;
        }
    }
    // The violations have to be reported before the record is moved into the core below.
    for (const std::string& text : run.violations) {
        core_.add_violation(text);
    }
    const std::size_t index = core_.add_run(std::move(run));
    run_ = index;
    // Each start uses up one planned hang. With a count of 2 the first two starts hang and the
    // third lifts it; a hang set by other means is left alone.
    if (hang_runs_ > 0) {
        --hang_runs_;
        hanging_for_runs_ = true;
        set_hang(true);
    } else if (hanging_for_runs_) {
        hanging_for_runs_ = false;
        set_hang(false);
    }
    // A newer start or a cancel raises the generation, so an outdated completion recognises itself
    // and does nothing.
    const uint64_t generation = ++run_generation_;
    complete(run_latency(core_.runs()[index]), [this, index, generation] {
        if (run_generation_ != generation || !run_ || *run_ != index) {
            return; // cancelled by a reset
        }
        run_.reset();
        EngineRun& record = core_.runs_mutable()[index];
        // A late completion keeps the watchdog as the run's end and is only marked as late.
        if (record.end == EngineRun::End::Watchdog) {
            record.lateCompletion = true;
        } else {
            record.end = EngineRun::End::Done;
            record.done = machine().now();
        }
        complete_run(record);
    });
}

void EngineUnit::watchdog_fired() {
    if (!run_) {
        return;
    }
    core_.runs_mutable()[*run_].end = EngineRun::End::Watchdog;
    // The run stays the unit's until a reset: a completion may still come late.
}

void EngineUnit::cancel() {
    if (run_) {
        EngineRun& record = core_.runs_mutable()[*run_];
        // A run the watchdog has already ended keeps that result.
        if (record.end == EngineRun::End::Running) {
            record.end = EngineRun::End::Cancelled;
        }
        run_.reset();
    }
    // Raised even without a current run; dropping the gathered writes as well keeps them out of
    // the next run's record.
    ++run_generation_;
    since_start_.clear();
}

} // namespace codecsim
