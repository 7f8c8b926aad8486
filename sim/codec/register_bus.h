// Routes register accesses (0xE0000000 and above) to the device that claims the address. Every write is
// logged; an access that no device claims is recorded and reads 0.
#pragma once

#include <cstdint>
#include <vector>

#include "device.h"

namespace codecsim {

struct RegisterAccess {
    uint64_t time;
    uint32_t address;
    uint32_t value;
    bool write;
};

class RegisterBus {
public:
    // Devices are not owned; a device's range must not overlap another's (returns false).
    bool attach(Device& device);
    void detach(Device& device);
    void reset_devices();

    uint32_t read(uint64_t time, uint32_t address);
    void write(uint64_t time, uint32_t address, uint32_t value);
    // One transaction of count consecutive words (logged word by word) to the device that claims them all.
    void write_burst(uint64_t time, uint32_t address, const uint32_t* words, uint32_t count);

    const std::vector<RegisterAccess>& write_log() const { return writes_; }
    const std::vector<RegisterAccess>& unclaimed() const { return unclaimed_; }
    void clear_logs();

private:
    Device* find(uint32_t address) const;

    std::vector<Device*> devices_;
    std::vector<RegisterAccess> writes_;
    std::vector<RegisterAccess> unclaimed_;
};

} // namespace codecsim
