#include "processor.h"

namespace simvm {

namespace {
constexpr std::uint32_t kMsrX2ApicFirst = 0x800;
constexpr std::uint32_t kMsrX2ApicLast = 0x8FF;
constexpr std::uint32_t kMsrX2ApicIcrMsr = 0x830;
// The x2APIC MSRs kept as APIC register words; the ICR keeps its own MSR value (its write sends an IPI).
bool IsApicRegisterMsr(std::uint32_t index) {
    return index >= kMsrX2ApicFirst && index <= kMsrX2ApicLast && index != kMsrX2ApicIcrMsr;
}
} // namespace

Processor::Processor(unsigned index, std::uint32_t apic_id,
                     const std::map<std::uint32_t, std::uint64_t>& msrs)
    : Index(index), ApicId(apic_id), Msrs(msrs) {
    // Every processor's local APIC is enabled at the architectural base; only the boot processor has BSP set.
    auto base = Msrs.find(kMsrApicBase);
    std::uint64_t apic_base = base == Msrs.end() ? (kApicBaseAddress | kApicBaseEnable) : base->second;
    apic_base = index == 0 ? (apic_base | kApicBaseBsp) : (apic_base & ~kApicBaseBsp);
    Msrs[kMsrApicBase] = apic_base;
    // x2APIC register MSRs a guest configuration presets are the APIC's registers from the start.
    for (const auto& [msr, value] : msrs) {
        if (IsApicRegisterMsr(msr)) {
            ApicRegisters[msr - kMsrX2ApicFirst] = static_cast<std::uint32_t>(value);
        }
    }
}

std::uint64_t Processor::read_msr(std::uint32_t index) const {
    if (index == 0x802) {
        return ApicId; // x2APIC ID register
    }
    if (IsApicRegisterMsr(index)) {
        return ApicRegisters[index - kMsrX2ApicFirst];
    }
    auto it = Msrs.find(index);
    return it == Msrs.end() ? 0 : it->second;
}

void Processor::write_msr(std::uint32_t index, std::uint64_t value) {
    if (IsApicRegisterMsr(index)) {
        ApicRegisters[index - kMsrX2ApicFirst] = static_cast<std::uint32_t>(value);
        return;
    }
    Msrs[index] = value;
}

} // namespace simvm
