// Guest physical memory of the simulated machine: low guest-physical addresses are mapped at the same host
// addresses, so that a physical address is a pointer and fixed guest addresses (the work area at 0x80B000
// and the other fixed records) are real memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simvm {

class GuestMemory {
public:
    // The first 64 KiB stay unmapped (Linux refuses them); the mapping stops below 2 GiB minus 64 KiB,
    // where the address sanitizer's shadow memory begins.
    static constexpr std::uint64_t kBase = 0x10000;
    static constexpr std::uint64_t kEnd = 0x7FFF0000;

    // Maps the range once per process; aborts with a message when the range is already taken.
    static GuestMemory& instance();

    // Gives every page back, so that the whole range reads as zero again.
    void reset();

    [[nodiscard]] static bool contains(std::uint64_t address, std::uint64_t size) {
        return address >= kBase && size <= kEnd - kBase && address - kBase <= kEnd - kBase - size;
    }
    [[nodiscard]] static std::uint8_t* pointer(std::uint64_t address) {
        return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    }

private:
    GuestMemory();
};

} // namespace simvm
