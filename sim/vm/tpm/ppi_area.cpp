/*
 * Backs a claimed MMIO range with a little-endian byte array that bus accesses and the test share.
 */
#include "ppi_area.h"

namespace simvm {

PpiArea::PpiArea(IoBus& mmio, std::uint64_t base) : mmio_(mmio) {
    mmio_.claim(base, kSize, *this);
}

PpiArea::~PpiArea() {
    mmio_.release(*this);
}

std::uint32_t PpiArea::Load32(std::uint64_t offset) const {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4 && offset + i < kSize; ++i) {
        value |= std::uint32_t{bytes_[offset + i]} << (8 * i);
    }
    return value;
}

std::uint64_t PpiArea::read(std::uint64_t offset, unsigned width, const AccessContext&) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        // Bytes past the end read as 0xFF here, whereas Load32 leaves them 0.
        value |= std::uint64_t{offset + i < kSize ? bytes_[offset + i] : std::uint8_t{0xFF}} << (8 * i);
    }
    return value;
}

void PpiArea::write(std::uint64_t offset, unsigned width, std::uint64_t value, const AccessContext&) {
    // Logged before clipping, so a write that runs over the end keeps its full width and value in
    // the log.
    writes_.push_back({offset, width, value});
    for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
        bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace simvm
