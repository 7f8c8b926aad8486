/*
 * Models a 32-bit identifier register on the MMIO bus in which only the selector and its lock can
 * change, and logs each write.
 */
#include "tpm_interface_id.h"

namespace simvm {

TpmInterfaceIdRegister::TpmInterfaceIdRegister(IoBus& mmio, std::uint32_t value)
    : mmio_(mmio), value_(value) {
    mmio_.claim(kAddress, 4, *this);
}

TpmInterfaceIdRegister::~TpmInterfaceIdRegister() {
    mmio_.release(*this);
}

std::uint64_t TpmInterfaceIdRegister::read(std::uint64_t offset, unsigned width, const AccessContext&) {
    const std::uint64_t value = std::uint64_t{value_} >> (8 * offset);
    // Eight bytes are returned unmasked because shifting a 64-bit one by 64 is undefined.
    return width >= 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
}

void TpmInterfaceIdRegister::write(std::uint64_t offset, unsigned width, std::uint64_t value,
                                   const AccessContext&) {
    // The written bytes over the register's current value.
    std::uint32_t written = value_;
    for (unsigned i = 0; i < width && offset + i < 4; ++i) {
        const unsigned shift = 8 * static_cast<unsigned>(offset + i);
        written =
            (written & ~(0xFFu << shift)) | (static_cast<std::uint32_t>((value >> (8 * i)) & 0xFF) << shift);
    }
    // The lock is tested before the update, so the write that sets it still takes effect; later
    // ones are logged as not taken and change nothing.
    const bool taken = (value_ & kSelectorLock) == 0;
    writes_.push_back({written, taken});
    if (taken) {
        value_ = (value_ & ~(kSelectorMask | kSelectorLock)) | (written & (kSelectorMask | kSelectorLock));
    }
}

} // namespace simvm
