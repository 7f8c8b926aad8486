/*
 * An index write selects a byte, and data accesses use it until the next index write. Set() and
 * Get() go round the index, the log and the stuck value.
 */
#include "cmos.h"

namespace simvm {

Cmos::Cmos(IoBus& ports) : ports_(ports) {
    ports_.claim(kIndexPort, 2, *this);
}

Cmos::~Cmos() {
    ports_.release(*this);
}

void Cmos::SetLowMemoryTop(std::uint64_t top) {
    // A top of 0x80000000 gives 0x7F00 units, so 0x34 holds 0x00 and 0x35 holds 0x7F. A top at or
    // below 16 MiB gives 0 instead of wrapping round.
    const std::uint64_t units = top > 0x1000000 ? (top - 0x1000000) >> 16 : 0;
    Set(0x34, static_cast<std::uint8_t>(units));
    Set(0x35, static_cast<std::uint8_t>(units >> 8));
}

std::uint64_t Cmos::read(std::uint64_t offset, unsigned, const AccessContext&) {
    if (offset == 0) {
        return index_;
    }
    return stuck_ ? *stuck_ : bytes_[index_ & 0x7F];
}

void Cmos::write(std::uint64_t offset, unsigned, std::uint64_t value, const AccessContext&) {
    if (offset == 0) {
        index_ = static_cast<std::uint8_t>(value); // bit 7 masks NMIs on a real machine
        return;
    }
    bytes_[index_ & 0x7F] = static_cast<std::uint8_t>(value);
    log_.push_back({static_cast<std::uint8_t>(index_ & 0x7F), static_cast<std::uint8_t>(value)});
}

} // namespace simvm
