/*
 * Keeps a list of attached devices with disjoint address ranges and passes each access to the one
 * whose range holds the address, as an offset from its base. Writes go to the write log before the
 * lookup, so the log also holds those that found no device. Accesses without a device land in a
 * second log, and both logs grow until clear_logs.
 */
#include "register_bus.h"

#include <algorithm>

namespace codecsim {

bool RegisterBus::attach(Device& device) {
    // The end is computed in 64 bits, so a range that reaches the top of the 32-bit address space
    // does not wrap to 0.
    const uint64_t start = device.base();
    const uint64_t end = start + device.size();
    for (Device* other : devices_) {
        // Ranges are half-open, so a device may start exactly where another ends. Attaching the
        // same device twice is refused too.
        if (other == &device || (start < uint64_t{other->base()} + other->size() && other->base() < end)) {
            return false;
        }
    }
    devices_.push_back(&device);
    return true;
}

void RegisterBus::detach(Device& device) {
    std::erase(devices_, &device);
}

void RegisterBus::reset_devices() {
    for (Device* device : devices_) {
        device->reset();
    }
}

Device* RegisterBus::find(uint32_t address) const {
    for (Device* device : devices_) {
        if (address >= device->base() && uint64_t{address} < uint64_t{device->base()} + device->size()) {
            return device;
        }
    }
    return nullptr;
}

uint32_t RegisterBus::read(uint64_t time, uint32_t address) {
    Device* device = find(address);
    if (device == nullptr) {
        // Reads are logged only here; a read that a device answers leaves no entry on the bus.
        unclaimed_.push_back(RegisterAccess{time, address, 0, false});
        return 0;
    }
    return device->read(address - device->base());
}

void RegisterBus::write(uint64_t time, uint32_t address, uint32_t value) {
    writes_.push_back(RegisterAccess{time, address, value, true});
    Device* device = find(address);
    if (device == nullptr) {
        unclaimed_.push_back(RegisterAccess{time, address, value, true});
        return;
    }
    device->write(address - device->base(), value);
}

void RegisterBus::write_burst(uint64_t time, uint32_t address, const uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        writes_.push_back(RegisterAccess{time, address + 4 * i, words[i], true});
    }
    Device* device = find(address);
    // The first word picks the device, and the whole burst must end within its range. One that
    // runs past the end is not split: no word is delivered and all of them are recorded as
    // unclaimed.
    if (device == nullptr || uint64_t{address} + 4 * count > uint64_t{device->base()} + device->size()) {
        for (uint32_t i = 0; i < count; ++i) {
            unclaimed_.push_back(RegisterAccess{time, address + 4 * i, words[i], true});
        }
        return;
    }
    device->write_burst(address - device->base(), words, count);
}

void RegisterBus::clear_logs() {
    writes_.clear();
    unclaimed_.clear();
}

} // namespace codecsim
