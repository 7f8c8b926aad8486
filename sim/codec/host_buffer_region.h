// The host's buffer memory: backed memory outside the queue window from which the host peer hands out the
// buffers it names in commands (raw frames, bitstream buffers, internal buffers, raw configuration
// blocks). A bump allocator aligns every buffer to 256 bytes, as the hardware requires.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "machine.h"

namespace codecsim {

class HostBufferRegion {
public:
    static constexpr uint32_t DEFAULT_BASE = 0x50000000u;
    static constexpr uint32_t DEFAULT_SIZE = 0x10000000u; // 256 MiB, committed only where written
    static constexpr uint32_t ALIGNMENT = 256;

    explicit HostBufferRegion(Machine& machine, uint32_t base = DEFAULT_BASE, uint32_t size = DEFAULT_SIZE);

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    // A buffer of at least bytes, 256-byte aligned and zeroed; aborts when the region is exhausted.
    uint32_t allocate(uint32_t bytes);
    // Forgets every allocation (the memory keeps its contents).
    void reset() { next_ = base_; }

    void write(uint32_t address, std::span<const uint8_t> bytes);
    void write_words(uint32_t address, std::span<const uint32_t> words);
    std::vector<uint8_t> read(uint32_t address, uint32_t bytes);
    uint32_t read32(uint32_t address);

private:
    Machine& machine_;
    uint32_t base_;
    uint32_t size_;
    uint32_t next_;
};

} // namespace codecsim
