/*
 * Runs the watchdog as a chain of delayed events: a control or restart write queues an expiry, and
 * each expiry still current either barks and queues the next or bites and ends the chain.
 */
#include "system_watchdog.h"

namespace codecsim {

SystemWatchdog::SystemWatchdog(Machine& machine)
    : LoggedDevice(machine, "system-watchdog", SYSTEM_WATCHDOG_BASE, 0x100) {}

uint32_t SystemWatchdog::on_read(uint32_t offset) {
    switch (offset) {
    case SYSTEM_WATCHDOG_LOAD:
        return load_;
    case SYSTEM_WATCHDOG_CONTROL:
        return control_;
    default:
        return 0;
    }
}

void SystemWatchdog::on_write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case SYSTEM_WATCHDOG_LOAD:
        load_ = value;
        break;
    case SYSTEM_WATCHDOG_CONTROL:
        control_ = value;
        restart();
        break;
    case SYSTEM_WATCHDOG_RESTART:
        // With bit 0 clear the bark stays unanswered, so the next expiry can still bite.
        if ((value & 1u) != 0 && barking_) {
            barking_ = false;
            machine().lower_line(SYSTEM_WATCHDOG_BARK_LINE);
        }
        restart();
        break;
    default:
        break;
    }
}

void SystemWatchdog::on_reset() {
    load_ = 0;
    control_ = 0;
    barks_ = 0;
    barking_ = false;
    bitten_ = false;
    // Counted up, not zeroed, so that an expiry queued before the reset cannot match a later
    // count.
    ++count_generation_;
}

void SystemWatchdog::restart() {
    // Advanced before the early return, so clearing the enable bit also voids the queued expiry.
    const uint64_t generation = ++count_generation_;
    if (!running() || load_ == 0) {
        return;
    }
    complete(load_, [this, generation] { expire(generation); });
}

void SystemWatchdog::expire(uint64_t generation) {
    if (generation != count_generation_ || !running()) {
        return;
    }
    // With load 1000 and control 3 written at time 0, the bark comes at 1000 and the bite at 2000.
    if (barking_ && (control_ & SYSTEM_WATCHDOG_BITE_ENABLE) != 0) {
        bitten_ = true;
        // The reset stops the processor from an event of its own that holds only a pointer, so that
        // nothing of this event is left behind by a run that never returns.
        machine().schedule_after(0, [this] { machine().halt("watchdog bite"); });
        return;
    }
    barking_ = true;
    ++barks_;
    machine().raise_line(SYSTEM_WATCHDOG_BARK_LINE);
    complete(load_, [this, generation] { expire(generation); });
}

} // namespace codecsim
