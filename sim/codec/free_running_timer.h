// The free-running timer at 0xE00C2000: a 32-bit counter of virtual time at 19.2 MHz that never stops and
// wraps. The firmware reads the count at 0x24; the set-up words it writes (0x20, 0x28, 0x38) are kept and
// logged but change nothing in the count.
#pragma once

#include <cstdint>
#include <map>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t FREE_RUNNING_TIMER_BASE = 0xE00C2000u;
inline constexpr uint32_t FREE_RUNNING_TIMER_COUNT = 0x24;
inline constexpr uint64_t FREE_RUNNING_TIMER_HZ = 19'200'000;

class FreeRunningTimer : public LoggedDevice {
public:
    explicit FreeRunningTimer(Machine& machine);

    // The count the firmware reads at virtual time ns.
    static uint32_t count_at(uint64_t ns) {
        return static_cast<uint32_t>(ns * (FREE_RUNNING_TIMER_HZ / 1'000'000) / 1000);
    }
    uint32_t word(uint32_t offset) const;

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override { words_[offset] = value; }
    void on_reset() override { words_.clear(); }

private:
    std::map<uint32_t, uint32_t> words_;
};

} // namespace codecsim
