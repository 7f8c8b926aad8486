// The port and MMIO buses of the simulated machine. Devices claim a range of ports or of addresses; an
// access that no device claims reads as all ones and its writes are dropped, as on a real bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simvm {

// Who made an access, for devices that keep per-module state or output.
struct AccessContext {
    const std::string& Module;
};

class BusDevice {
public:
    virtual ~BusDevice() = default;
    // Offset is from the start of the claimed range; Width is 1, 2, 4 or 8 bytes.
    virtual std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) = 0;
    virtual void write(std::uint64_t offset, unsigned width, std::uint64_t value,
                       const AccessContext& context) = 0;
};

class IoBus {
public:
    // The device must outlive its claim; claims may not overlap.
    void claim(std::uint64_t base, std::uint64_t size, BusDevice& device);
    void release(BusDevice& device);
    void release_all() { Claims.clear(); }
    [[nodiscard]] bool claimed(std::uint64_t address) { return find(address) != nullptr; }

    std::uint64_t read(std::uint64_t address, unsigned width, const AccessContext& context);
    void write(std::uint64_t address, unsigned width, std::uint64_t value, const AccessContext& context);

private:
    struct Claim {
        std::uint64_t Base, Size;
        BusDevice* Device;
    };
    Claim* find(std::uint64_t address);
    std::vector<Claim> Claims;
};

} // namespace simvm
