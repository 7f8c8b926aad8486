/*
 * Builds the CPUID leaves, MSR values and work-area fields that one kind of guest shows to
 * firmware.
 */
#include "guest_config.h"

namespace simvm {

GuestConfig GuestConfig::of(GuestKind kind) {
    GuestConfig config;
    config.Kind = kind;
    config.Cpuid[{0, 0}] = CpuidResult{0x0D, 0, 0, 0};
    config.Cpuid[{1, 0}] = CpuidResult{0x000A0F11, 0, kCpuidHypervisorBit, 0};
    const bool snp = kind == GuestKind::SevSnp;
    // Each stronger SEV kind includes the weaker ones: SevSnp sets all three flags, so its status
    // MSR is 0x7, while SevEs gives 0x3.
    const bool es = kind == GuestKind::SevEs || snp;
    const bool sev = kind == GuestKind::Sev || es;
    // EAX is the highest extended leaf, so 0x8000001F is announced only where it is filled in
    // below.
    config.Cpuid[{0x80000000, 0}] = CpuidResult{sev ? 0x8000001Fu : 0x80000008u, 0, 0, 0};
    if (sev) {
        config.Cpuid[{0x8000001F, 0}] = CpuidResult{
            kCpuidSevBit | 1u | (es ? kCpuidSevEsBit : 0u) | (snp ? kCpuidSevSnpBit : 0u), 51, 0, 0};
        config.Msrs[kSevStatusMsr] = snp ? 0x7 : es ? 0x3 : 0x1;
    }
    if (kind == GuestKind::Tdx) {
        config.WorkAreaGuestType = 2;
        config.TdCallAvailable = true;
    } else if (sev) {
        config.WorkAreaGuestType = 1;
        config.WorkAreaSevStatus = 0x02;
        config.WorkAreaEncryptionMask = 1ull << 51; // the C-bit position of CPUID 0x8000001F EBX
    }
    return config;
}

} // namespace simvm
