// The system watchdog timer at 0xE00C1000. Once enabled it counts the load value down in nanoseconds of
// virtual time; at zero it barks (raises interrupt line 22) and starts counting again; a second expiry
// without a restart bites, which resets the control processor (the run halts with "watchdog bite").
//   0x00  load value
//   0x08  control: bit 0 counts and barks, bit 1 lets an unanswered bark bite
//   0x0C  restart: any write restarts the count from the load value; bit 0 also acknowledges the bark
#pragma once

#include <cstdint>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t SYSTEM_WATCHDOG_BASE = 0xE00C1000u;
inline constexpr uint32_t SYSTEM_WATCHDOG_LOAD = 0x00;
inline constexpr uint32_t SYSTEM_WATCHDOG_CONTROL = 0x08;
inline constexpr uint32_t SYSTEM_WATCHDOG_RESTART = 0x0C;
inline constexpr uint32_t SYSTEM_WATCHDOG_BARK_LINE = 22;
inline constexpr uint32_t SYSTEM_WATCHDOG_ENABLE = 1u << 0;
inline constexpr uint32_t SYSTEM_WATCHDOG_BITE_ENABLE = 1u << 1;

class SystemWatchdog : public LoggedDevice {
public:
    explicit SystemWatchdog(Machine& machine);

    uint32_t barks() const { return barks_; }
    bool barking() const { return barking_; }
    bool bitten() const { return bitten_; }
    bool running() const { return (control_ & SYSTEM_WATCHDOG_ENABLE) != 0; }
    uint32_t load() const { return load_; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    void restart();
    void expire(uint64_t generation);

    uint32_t load_ = 0;
    uint32_t control_ = 0;
    uint32_t barks_ = 0;
    bool barking_ = false;
    bool bitten_ = false;
    uint64_t count_generation_ = 0; // a restart makes the expiry already queued stale
};

} // namespace codecsim
