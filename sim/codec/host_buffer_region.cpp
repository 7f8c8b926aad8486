/*
 * Lends buffers from one backed region by moving a single pointer upwards, and answers which lent
 * buffer holds an address range. The map of lent buffers serves the lookups and shrinks on
 * release, while the list of given buffers only grows.
 */
#include "host_buffer_region.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace codecsim {

namespace {

[[noreturn]] void fail(const char* text) {
    std::fprintf(stderr, "host buffers: %s\n", text);
    std::abort();
}

} // namespace

HostBufferRegion::HostBufferRegion(Machine& machine, uint32_t base, uint32_t size)
    : machine_(machine), base_(base), size_(size), next_(base) {
    if (!machine_.back_region(base_, size_, "host buffers")) {
        fail("cannot back the host buffer region");
    }
}

uint32_t HostBufferRegion::allocate(const std::string& kind, uint32_t bytes) {
    // Rounds up in 64 bits, so that neither the rounding nor the end can wrap: 0x50000010 becomes
    // 0x50000100. An empty request still takes 256 bytes, which keeps each address, the key in
    // lent_, distinct.
    const uint64_t start = (uint64_t{next_} + ALIGNMENT - 1) & ~uint64_t{ALIGNMENT - 1};
    const uint64_t end = start + (bytes == 0 ? ALIGNMENT : bytes);
    if (end > uint64_t{base_} + size_) {
        fail("the host buffer region is exhausted");
    }
    next_ = static_cast<uint32_t>(end);
    const auto address = static_cast<uint32_t>(start);
    // Needed after a reset, when the same memory is lent again with its old contents.
    std::memset(machine_.pointer(address), 0, static_cast<size_t>(end - start));
    const Buffer buffer{kind, address, static_cast<uint32_t>(end - start)};
    lent_[address] = buffer;
    given_.push_back(buffer);
    return address;
}

void HostBufferRegion::reset() {
    next_ = base_;
    lent_.clear();
}

std::vector<HostBufferRegion::Buffer> HostBufferRegion::buffers() const {
    std::vector<Buffer> result;
    for (const auto& [address, buffer] : lent_) {
        result.push_back(buffer);
    }
    return result;
}

std::optional<HostBufferRegion::Buffer> HostBufferRegion::find(uint32_t address, uint64_t bytes) const {
    // Lent buffers do not overlap, so only the last one starting at or below the address can hold
    // the range.
    auto it = lent_.upper_bound(address);
    if (it == lent_.begin()) {
        return std::nullopt;
    }
    --it;
    const Buffer& buffer = it->second;
    if (uint64_t{address} + bytes <= uint64_t{buffer.address} + buffer.size) {
        return buffer;
    }
    return std::nullopt;
}

std::optional<std::string> HostBufferRegion::check_window(uint32_t base, uint32_t bytes) const {
    const uint64_t end = uint64_t{base} + bytes;
    // A window that touches the region must lie within a single lent buffer; one that spans two
    // neighbours is refused.
    if (end <= base_ || base >= uint64_t{base_} + size_ || find(base, bytes)) {
        return std::nullopt;
    }
    return std::string("not inside a buffer the host lent");
}

void HostBufferRegion::write(uint32_t address, std::span<const uint8_t> bytes) {
    machine_.preset(address, bytes);
}

void HostBufferRegion::write_words(uint32_t address, std::span<const uint32_t> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        machine_.write32(address + static_cast<uint32_t>(4 * i), words[i]);
    }
}

std::vector<uint8_t> HostBufferRegion::read(uint32_t address, uint32_t bytes) {
    std::vector<uint8_t> result(bytes);
    if (bytes != 0) {
        std::memcpy(result.data(), machine_.pointer(address), bytes);
    }
    return result;
}

uint32_t HostBufferRegion::read32(uint32_t address) {
    return machine_.read32(address);
}

} // namespace codecsim
