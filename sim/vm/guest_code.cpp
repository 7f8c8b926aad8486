/*
 * Keeps one process-wide table of guest address ranges, each with a callback, and finds the
 * callback for an address by a linear search under a mutex.
 */
#include "guest_code.h"

#include <mutex>
#include <vector>

namespace simvm {

namespace {

struct Range {
    std::uint64_t Address;
    std::uint64_t Size;
    GuestCodeStandIn StandIn;
};

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}
std::vector<Range>& Ranges() {
    static std::vector<Range> ranges;
    return ranges;
}

} // namespace

void GuestCodeAdd(std::uint64_t address, std::uint64_t size, GuestCodeStandIn stand_in) {
    std::lock_guard<std::mutex> guard(Lock());
    Ranges().push_back(Range{address, size, std::move(stand_in)});
}

void GuestCodeClear() {
    std::lock_guard<std::mutex> guard(Lock());
    Ranges().clear();
}

const GuestCodeStandIn* GuestCodeAt(std::uint64_t address) {
    std::lock_guard<std::mutex> guard(Lock());
    for (const Range& range : Ranges()) {
        // Subtracting avoids a sum that could wrap for a range near the top of the address space.
        // Where ranges overlap, the one added first wins.
        if (address >= range.Address && address - range.Address < range.Size) {
            return &range.StandIn;
        }
    }
    return nullptr;
}

} // namespace simvm
