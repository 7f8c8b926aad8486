/*
 * Routes an access to the device whose claimed range holds the address and hands it the offset
 * within that range. Since claim aborts on an overlap, find can take the first match.
 */
#include "io_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace simvm {

namespace {
std::uint64_t all_ones(unsigned width) {
    // Shifting a 64-bit value by 64 is undefined in C++, so width 8 has its own case.
    return width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
}
} // namespace

void IoBus::claim(std::uint64_t base, std::uint64_t size, BusDevice& device) {
    for (const Claim& c : Claims) {
        // Ranges are half open: a claim of 4 at 0x60 leaves 0x64 free.
        if (base < c.Base + c.Size && c.Base < base + size) {
            std::fprintf(stderr, "sim/vm: bus claim at 0x%llx overlaps another device\n",
                         static_cast<unsigned long long>(base));
            std::abort();
        }
    }
    Claims.push_back({base, size, &device});
}

void IoBus::release(BusDevice& device) {
    std::erase_if(Claims, [&](const Claim& c) { return c.Device == &device; });
}

IoBus::Claim* IoBus::find(std::uint64_t address) {
    for (Claim& c : Claims) {
        // Comparing the offset avoids Base + Size, which could wrap at the top of the address
        // space.
        if (address >= c.Base && address - c.Base < c.Size) {
            return &c;
        }
    }
    return nullptr;
}

std::uint64_t IoBus::read(std::uint64_t address, unsigned width, const AccessContext& context) {
    Claim* c = find(address);
    return c ? c->Device->read(address - c->Base, width, context) & all_ones(width) : all_ones(width);
}

void IoBus::write(std::uint64_t address, unsigned width, std::uint64_t value, const AccessContext& context) {
    if (Claim* c = find(address)) {
        c->Device->write(address - c->Base, width, value & all_ones(width), context);
    }
}

} // namespace simvm
