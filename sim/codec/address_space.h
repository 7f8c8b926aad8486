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
    // One address: a look-up in the map of backed pages (every firmware pointer conversion asks).
    bool is_backed_byte(uint32_t address) const {
        const uint32_t page = address >> PAGE_SHIFT;
        return ((backed_pages_[page / 64] >> (page % 64)) & 1) != 0;
    }
    const std::vector<Region>& regions() const { return regions_; }

    std::uint8_t* window() const { return window_; }
    // The host pointer of a backed address, or nothing.
    std::optional<void*> pointer(uint32_t address) const {
        if (!is_backed_byte(address)) {
            return std::nullopt;
        }
        return window_ + address;
    }
    // The firmware address of a pointer inside the window, or nothing.
    std::optional<uint32_t> address(const void* pointer) const;

private:
    // Pages of the map: regions are backed in whole host pages, which are multiples of these.
    static constexpr uint32_t PAGE_SHIFT = 12;

    std::uint8_t* window_ = nullptr;
    std::vector<Region> regions_;
    std::vector<uint64_t> backed_pages_ = std::vector<uint64_t>((1ull << (32 - PAGE_SHIFT)) / 64, 0);
};

} // namespace codecsim
