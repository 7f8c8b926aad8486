/*
 * Answers a read of the count offset from the machine's virtual time, and a read of another offset
 * with the word last written there, or 0.
 */
#include "free_running_timer.h"

namespace codecsim {

FreeRunningTimer::FreeRunningTimer(Machine& machine)
    : LoggedDevice(machine, "free-running-timer", FREE_RUNNING_TIMER_BASE, 0x100) {}

uint32_t FreeRunningTimer::word(uint32_t offset) const {
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

uint32_t FreeRunningTimer::on_read(uint32_t offset) {
    if (offset == FREE_RUNNING_TIMER_COUNT) {
        return count_at(machine().now());
    }
    return word(offset);
}

} // namespace codecsim
