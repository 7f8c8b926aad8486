// The Q35 host bridge's SMRAM controls in PCI configuration space (0:0.0): the register at 0x52, the
// default-SMBASE register 0x9C, SMRAM control 0x9D (lock 0x10, global enable 0x08), extended SMRAM control
// 0x9E (TSEG enable 0x01, size code 0x06, bits 0x38 that read as set on a machine with SMRAM), and the
// low-memory registers 0xA4, 0xA8, 0xAC (TSEG base) and 0xB0. Once 0x9D is locked, the lock cannot be
// cleared and writes that would clear TSEG enable leave it set. Every write to these registers is logged
// with what the model kept.
#pragma once

#include "pci_config_space.h"

#include <cstdint>
#include <vector>

namespace simvm {

// Faults: a machine without SMRAM (0x9E bits 0x38 read as clear), a host bridge of another kind, and
// registers that ignore every write.
struct Q35SmramFaults {
    bool no_smram = false;
    std::uint16_t device_id = 0x29C0;
    bool writes_ignored = false;
};

class Q35Smram {
public:
    using Faults = Q35SmramFaults;
    struct Write {
        std::uint16_t reg;
        unsigned width;
        std::uint32_t value; // as written
        std::uint32_t kept;  // as it landed (after the lock rules), or the old value when dropped
    };
    // Takes over the host bridge's SMRAM registers of the configuration space (which must outlive it).
    explicit Q35Smram(PciConfigSpace& pci, Faults faults = {});

    [[nodiscard]] const std::vector<Write>& Log() const { return log_; }
    [[nodiscard]] std::uint8_t Register8(std::uint16_t reg) const;
    [[nodiscard]] std::uint32_t Register32(std::uint16_t reg) const;
    [[nodiscard]] bool Locked() const { return (Register8(0x9D) & 0x10) != 0; }
    [[nodiscard]] bool TsegEnabled() const { return (Register8(0x9E) & 0x01) != 0; }

private:
    bool OnWrite(const PciConfigSpace::Access& access, std::uint32_t* value);

    PciConfigSpace& pci_;
    Faults faults_;
    std::vector<Write> log_;
};

} // namespace simvm
