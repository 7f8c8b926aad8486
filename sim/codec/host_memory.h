// Memory of the host processor that it lends the firmware as buffers: bitstream, picture, internal and
// encoder buffers. A backed region outside the firmware's RAM and the shared window, with an allocator
// that records every buffer it gave (kind, address, size), so that the engine models can check the windows
// the firmware programs against the buffers the host really handed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine.h"

namespace codecsim {

class HostMemory {
public:
    static constexpr uint32_t DEFAULT_BASE = 0x80000000u;
    static constexpr uint64_t DEFAULT_SIZE = 0x20000000u; // backed lazily: only touched pages cost memory

    struct Buffer {
        std::string kind;
        uint32_t address;
        uint32_t size;
        bool operator==(const Buffer&) const = default;
    };

    // Backs [base, base + size); a size of 0 gives no region (every allocation fails).
    HostMemory(Machine& machine, uint32_t base = DEFAULT_BASE, uint64_t size = DEFAULT_SIZE);

    // size bytes at a multiple of alignment (a power of two) for a kind of buffer, zero-filled: the address,
    // or 0 when the region has no room for it.
    uint32_t allocate(const std::string& kind, uint32_t size, uint32_t alignment = 4096);
    // Gives a buffer back (its address as allocate returned it); an unknown address does nothing.
    void release(uint32_t address);
    void release_all();

    // The buffers lent now, by address, and every buffer ever given, in order.
    std::vector<Buffer> buffers() const;
    const std::vector<Buffer>& given() const { return given_; }
    // The lent buffer that holds [address, address + size), or nothing.
    std::optional<Buffer> find(uint32_t address, uint64_t size = 1) const;
    bool in_region(uint32_t address, uint64_t size = 1) const;
    // A window of an engine: the reason it is refused when it reaches into this memory outside every lent
    // buffer, or nothing (windows elsewhere are not this memory's business).
    std::optional<std::string> check_window(uint32_t base, uint32_t size) const;

    uint8_t* pointer(uint32_t address);
    void write(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> read(uint32_t address, uint32_t size);
    uint32_t base() const { return base_; }
    uint64_t size() const { return size_; }

private:
    Machine& machine_;
    uint32_t base_;
    uint64_t size_;
    std::map<uint32_t, Buffer> live_; // by address
    std::vector<Buffer> given_;
};

} // namespace codecsim
