/*
 * Lends buffers out of one fixed region of the machine's address space and answers whether an
 * address range lies within a lent one. The map live_ holds the current buffers by address, and
 * its order drives both the gap search in allocate and the lookup in find, on which check_window
 * relies. The list given_ also records each allocation, and releases leave it untouched.
 */
#include "host_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace codecsim {

// A size of zero backs nothing, and allocate then returns 0 for each request. A region that cannot
// be backed ends the process.
HostMemory::HostMemory(Machine& machine, uint32_t base, uint64_t size) : machine_(machine), base_(base), size_(size) {
    if (size_ != 0 && !machine_.back_region(base_, size_, "host memory")) {
        std::fprintf(stderr, "host memory: [0x%x, +0x%llx) cannot be backed\n", static_cast<unsigned>(base_),
                     static_cast<unsigned long long>(size_));
        std::abort();
    }
}

// Returns 0 for a zero size, an alignment that is not a power of two, or when no gap fits. With
// buffers at 0x1000 (0x100 long) and 0x3000, a request for 0x200 aligned to 0x1000 moves from
// 0x1100 up to 0x2000 and fits below 0x3000.
uint32_t HostMemory::allocate(const std::string& kind, uint32_t size, uint32_t alignment) {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return 0;
    }
    const uint64_t end = uint64_t{base_} + size_;
    uint64_t candidate = base_;
    // First fit between the lent buffers.
    for (const auto& [address, buffer] : live_) {
        candidate = (candidate + alignment - 1) & ~uint64_t{alignment - 1};
        if (candidate + size <= address) {
            break;
        }
        candidate = uint64_t{address} + buffer.size;
    }
    candidate = (candidate + alignment - 1) & ~uint64_t{alignment - 1};
    if (candidate + size > end) {
        return 0;
    }
    const auto address = static_cast<uint32_t>(candidate);
    // Cleared on each allocation, since a released range may still hold an earlier buffer's data.
    std::memset(machine_.pointer(address), 0, size);
    live_[address] = Buffer{kind, address, size};
    given_.push_back(Buffer{kind, address, size});
    return address;
}

void HostMemory::release(uint32_t address) {
    live_.erase(address);
}

void HostMemory::release_all() {
    live_.clear();
}

std::vector<HostMemory::Buffer> HostMemory::buffers() const {
    std::vector<Buffer> result;
    for (const auto& [address, buffer] : live_) {
        result.push_back(buffer);
    }
    return result;
}

// Live buffers do not overlap, so only the last one starting at or below the address can contain
// it. A range running across two adjacent buffers is not found.
std::optional<HostMemory::Buffer> HostMemory::find(uint32_t address, uint64_t size) const {
    auto it = live_.upper_bound(address);
    if (it == live_.begin()) {
        return std::nullopt;
    }
    --it;
    const Buffer& buffer = it->second;
    if (uint64_t{address} + size <= uint64_t{buffer.address} + buffer.size) {
        return buffer;
    }
    return std::nullopt;
}

bool HostMemory::in_region(uint32_t address, uint64_t size) const {
    return size_ != 0 && address >= base_ && uint64_t{address} + size <= uint64_t{base_} + size_;
}

// An empty result means no objection. Windows wholly outside the region are not judged here; one
// that touches it must lie inside a single live buffer.
std::optional<std::string> HostMemory::check_window(uint32_t base, uint32_t size) const {
    const uint64_t end = uint64_t{base} + size;
    if (size_ == 0 || end <= base_ || base >= uint64_t{base_} + size_) {
        return std::nullopt;
    }
    if (find(base, size)) {
        return std::nullopt;
    }
    return std::string("not inside a host buffer");
}

uint8_t* HostMemory::pointer(uint32_t address) {
    return static_cast<uint8_t*>(machine_.pointer(address));
}

void HostMemory::write(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) {
        std::memcpy(pointer(address), bytes.data(), bytes.size());
    }
}

// Returns a copy, which later writes to the buffer do not change. The caller must check the range
// first, as HandleOutput does with offset and length.
std::vector<uint8_t> HostMemory::read(uint32_t address, uint32_t size) {
    const uint8_t* start = pointer(address);
    return std::vector<uint8_t>(start, start + size);
}

} // namespace codecsim
