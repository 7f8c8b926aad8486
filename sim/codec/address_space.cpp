/*
 * Reserves a 4 GiB host mapping without access rights and opens parts of it on request. A firmware
 * address is simply an offset from window_, so conversion both ways is an addition or a
 * subtraction. back keeps two records in step: the region list for range checks and the page
 * bitmap for single addresses.
 */
#include "address_space.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "hal_memory.h"

namespace codecsim {

namespace {
constexpr uint64_t WINDOW_SIZE = 1ull << 32;
}

AddressSpace::AddressSpace() {
    void* window = mmap(nullptr, WINDOW_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (window == MAP_FAILED) {
        std::fprintf(stderr, "codecsim: cannot reserve the 4 GiB address window\n");
        std::abort();
    }
    window_ = static_cast<std::uint8_t*>(window);
}

AddressSpace::~AddressSpace() {
    munmap(window_, WINDOW_SIZE);
}

bool AddressSpace::back(uint32_t base, uint64_t size, const std::string& name) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // With 4 KiB pages, base 0x1800 and size 0x1000 give start 0x1000 and end 0x3000. The sum is
    // formed in 64 bits so that it cannot wrap at the top of the window.
    const uint64_t start = base & ~(page - 1);
    const uint64_t end = (static_cast<uint64_t>(base) + size + page - 1) & ~(page - 1);
    if (size == 0 || end > HAL_REGISTER_BASE) {
        return false;
    }
    for (const Region& region : regions_) {
        if (start < region.base + region.size && region.base < end) {
            return false;
        }
    }
    if (mprotect(window_ + start, end - start, PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    regions_.push_back(Region{static_cast<uint32_t>(start), end - start, name});
    for (uint64_t page = start >> PAGE_SHIFT; page < end >> PAGE_SHIFT; ++page) {
        backed_pages_[page / 64] |= 1ull << (page % 64);
    }
    return true;
}

// The range must lie within a single region; one that spans two adjacent regions is reported as
// not backed.
bool AddressSpace::is_backed(uint32_t address, uint64_t length) const {
    for (const Region& region : regions_) {
        if (address >= region.base && static_cast<uint64_t>(address) + length <= region.base + region.size) {
            return true;
        }
    }
    return false;
}

std::optional<uint32_t> AddressSpace::address(const void* pointer) const {
    auto* byte = static_cast<const std::uint8_t*>(pointer);
    if (byte < window_ || byte >= window_ + WINDOW_SIZE) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(byte - window_);
}

} // namespace codecsim
