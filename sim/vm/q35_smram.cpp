/*
 * Seeds the host bridge's device ID and SMRAM capability bits, then filters later configuration
 * writes through a hook. OnWrite compares the incoming bytes with the current registers, puts back
 * what the lock or the machine owns, and logs the outcome. The lock state is read back from
 * configuration space each time, not cached.
 */
#include "q35_smram.h"

namespace simvm {

namespace {

constexpr std::uint16_t kEsmramc = 0x9E;
constexpr std::uint16_t kSmramc = 0x9D;
constexpr std::uint8_t kLock = 0x10;
constexpr std::uint8_t kTsegEnable = 0x01;
constexpr std::uint8_t kSmramSupported = 0x38;

bool Watched(std::uint16_t reg) {
    return reg == 0x52 || (reg >= 0x9C && reg <= 0x9E) || (reg >= 0xA4 && reg < 0xB2);
}

} // namespace

Q35Smram::Q35Smram(PciConfigSpace& pci, Faults faults) : pci_(pci), faults_(faults) {
    const std::uint32_t id = pci_.Read32(0, 0, 0, 0x00);
    pci_.Write32(0, 0, 0, 0x00, (std::uint32_t{faults_.device_id} << 16) | (id & 0xFFFF));
    const std::uint32_t dword = pci_.Read32(0, 0, 0, 0x9C) & 0x00FFFFFF;
    pci_.Write32(0, 0, 0, 0x9C, dword | (std::uint32_t{faults_.no_smram ? 0u : kSmramSupported} << 16));
    // Installed after the writes above, so OnWrite neither logs nor filters them. The hook keeps
    // this object's address, so the object must not move while the hook can run.
    pci_.SetWriteHook([this](const PciConfigSpace::Access& access, std::uint32_t* value) {
        return OnWrite(access, value);
    });
}

std::uint8_t Q35Smram::Register8(std::uint16_t reg) const {
    // Register 0x9E, for example, is the dword at 0x9C shifted right by 16.
    return static_cast<std::uint8_t>(pci_.Read32(0, 0, 0, reg & 0xFFC) >> (8 * (reg & 3)));
}

std::uint32_t Q35Smram::Register32(std::uint16_t reg) const {
    return pci_.Read32(0, 0, 0, reg);
}

bool Q35Smram::OnWrite(const PciConfigSpace::Access& access, std::uint32_t* value) {
    if (access.bus != 0 || access.device != 0 || access.function != 0 || !Watched(access.reg)) {
        return true;
    }
    std::uint32_t old = 0;
    for (unsigned i = 0; i < access.width; ++i) {
        old |= std::uint32_t{Register8(static_cast<std::uint16_t>(access.reg + i))} << (8 * i);
    }
    if (faults_.writes_ignored) {
        log_.push_back({access.reg, access.width, access.value, old});
        return false;
    }
    std::uint32_t kept = *value;
    // Sampled before the loop: a write that sets the lock and clears TSEG enable together still
    // clears it.
    const bool locked = Locked();
    for (unsigned i = 0; i < access.width; ++i) {
        const auto reg = static_cast<std::uint16_t>(access.reg + i);
        auto byte = static_cast<std::uint8_t>(kept >> (8 * i));
        const auto before = static_cast<std::uint8_t>(old >> (8 * i));
        if (reg == kSmramc && locked) {
            byte |= kLock; // the lock holds until reset
        }
        // While locked, writing 0x00 over 0x39 gives 0x01, then 0x39 once the capability bits
        // return.
        if (reg == kEsmramc) {
            if (locked && (before & kTsegEnable) != 0) {
                byte |= kTsegEnable;
            }
            // The capability bits are the machine's, not the firmware's.
            byte = static_cast<std::uint8_t>((byte & ~kSmramSupported) | (before & kSmramSupported));
        }
        kept = (kept & ~(0xFFu << (8 * i))) | (std::uint32_t{byte} << (8 * i));
    }
    *value = kept;
    log_.push_back({access.reg, access.width, access.value, kept});
    return true;
}

} // namespace simvm
