// The control processor's 32-bit physical address space as a reserved 4 GiB window of host address space.
// Only backed ranges are usable; everything else faults in the host, and the conversions refuse it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

class AddressSpace {
public:
    struct Region {
        uint32_t base;
        uint64_t size;
        std::string name;
    };

    AddressSpace();
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Backs [base, base + size) with zeroed read-write memory. Bounds are rounded out to host pages.
    // Overlapping or register-space ranges are refused (returns false).
    bool back(uint32_t base, uint64_t size, const std::string& name);
    bool is_backed(uint32_t address, uint64_t length = 1) const;
    const std::vector<Region>& regions() const { return regions_; }

    std::uint8_t* window() const { return window_; }
    // The host pointer of a backed address, or nothing.
    std::optional<void*> pointer(uint32_t address) const;
    // The firmware address of a pointer inside the window, or nothing.
    std::optional<uint32_t> address(const void* pointer) const;

private:
    std::uint8_t* window_ = nullptr;
    std::vector<Region> regions_;
};

} // namespace codecsim
