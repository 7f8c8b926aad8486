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

uint32_t HostBufferRegion::allocate(uint32_t bytes) {
    const uint64_t start = (uint64_t{next_} + ALIGNMENT - 1) & ~uint64_t{ALIGNMENT - 1};
    const uint64_t end = start + (bytes == 0 ? ALIGNMENT : bytes);
    if (end > uint64_t{base_} + size_) {
        fail("the host buffer region is exhausted");
    }
    next_ = static_cast<uint32_t>(end);
    std::memset(machine_.pointer(static_cast<uint32_t>(start)), 0, static_cast<size_t>(end - start));
    return static_cast<uint32_t>(start);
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
