// The host's buffer memory: backed memory outside firmware RAM and the queue window from which the host
// peer hands out the buffers it names in commands (raw frames, bitstream buffers, internal buffers, raw
// configuration blocks, picture buffers). A bump allocator aligns every buffer to 256 bytes, as the
// hardware requires, and records every buffer it gave (kind, address, size), so that the engine models
// can check the windows the firmware programs against the buffers the host really lent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine.h"

namespace codecsim {

class HostBufferRegion {
public:
    static constexpr uint32_t DEFAULT_BASE = 0x50000000u;
    static constexpr uint32_t DEFAULT_SIZE = 0x10000000u; // 256 MiB, committed only where written
    static constexpr uint32_t ALIGNMENT = 256;

    struct Buffer {
        std::string kind;
        uint32_t address;
        uint32_t size;
        bool operator==(const Buffer&) const = default;
    };

    explicit HostBufferRegion(Machine& machine, uint32_t base = DEFAULT_BASE, uint32_t size = DEFAULT_SIZE);

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    // A buffer of at least bytes, 256-byte aligned and zeroed, lent for a kind of use; aborts when the
    // region is exhausted.
    uint32_t allocate(uint32_t bytes) { return allocate("buffer", bytes); }
    uint32_t allocate(const std::string& kind, uint32_t bytes);
    // The host takes a buffer back (its address as allocate gave it; an unknown address does nothing).
    // Its memory is not handed out again.
    void release(uint32_t address) { lent_.erase(address); }
    // Forgets every allocation (the memory keeps its contents).
    void reset();

    // The buffers lent now, by address, and every buffer ever given, in order.
    std::vector<Buffer> buffers() const;
    const std::vector<Buffer>& given() const { return given_; }
    // The lent buffer that holds [address, address + bytes), or nothing.
    std::optional<Buffer> find(uint32_t address, uint64_t bytes = 1) const;
    // An engine window: the reason it is refused when it reaches into this region outside every lent
    // buffer, or nothing (windows elsewhere are not this region's business).
    std::optional<std::string> check_window(uint32_t base, uint32_t bytes) const;

    void write(uint32_t address, std::span<const uint8_t> bytes);
    void write_words(uint32_t address, std::span<const uint32_t> words);
    std::vector<uint8_t> read(uint32_t address, uint32_t bytes);
    uint32_t read32(uint32_t address);

private:
    Machine& machine_;
    uint32_t base_;
    uint32_t size_;
    uint32_t next_;
    std::map<uint32_t, Buffer> lent_; // by address
    std::vector<Buffer> given_;
};

} // namespace codecsim
