#include "processor.h"

namespace simvm {

Processor::Processor(unsigned index, std::uint32_t apic_id,
                     const std::map<std::uint32_t, std::uint64_t>& msrs)
    : Index(index), ApicId(apic_id), Msrs(msrs) {
    // Every processor's local APIC is enabled at the architectural base; only the boot processor has BSP set.
    auto base = Msrs.find(kMsrApicBase);
    std::uint64_t apic_base = base == Msrs.end() ? (kApicBaseAddress | kApicBaseEnable) : base->second;
    apic_base = index == 0 ? (apic_base | kApicBaseBsp) : (apic_base & ~kApicBaseBsp);
    Msrs[kMsrApicBase] = apic_base;
}

std::uint64_t Processor::read_msr(std::uint32_t index) const {
    if (index == 0x802) {
        return ApicId; // x2APIC ID register
    }
    auto it = Msrs.find(index);
    return it == Msrs.end() ? 0 : it->second;
}

void Processor::write_msr(std::uint32_t index, std::uint64_t value) {
    Msrs[index] = value;
}

} // namespace simvm
