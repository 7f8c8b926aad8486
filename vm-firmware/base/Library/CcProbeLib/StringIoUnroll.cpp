// SEV with memory encryption on and SEV-ES off cannot run string port instructions (the hypervisor would
// read or write the encrypted guest buffer), so string I/O is unrolled into single accesses there.
#include "Library/CcProbeLib.h"
#include "Platform/CpuInstructions.h"

namespace {
constexpr UINT32 CPUID_VERSION_INFO = 1;
constexpr UINT32 CPUID_HYPERVISOR_PRESENT = BIT31; // ECX
constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
constexpr UINT32 CPUID_MEMORY_ENCRYPTION_INFO = 0x8000001F;
constexpr UINT32 CPUID_SEV_SUPPORTED = BIT1; // EAX
} // namespace

BOOLEAN EFIAPI StringIoUnrollNeeded() {
    CPUID_REGISTERS Registers{};
    // Bare metal has no SEV status register to read.
    CpuCpuid(CPUID_VERSION_INFO, 0, &Registers);
    if ((Registers.Ecx & CPUID_HYPERVISOR_PRESENT) == 0) {
        return FALSE;
    }
    CpuCpuid(CPUID_EXTENDED_FUNCTION, 0, &Registers);
    if (Registers.Eax < CPUID_MEMORY_ENCRYPTION_INFO) {
        return FALSE;
    }
    CpuCpuid(CPUID_MEMORY_ENCRYPTION_INFO, 0, &Registers);
    if ((Registers.Eax & CPUID_SEV_SUPPORTED) == 0) {
        return FALSE;
    }
    const UINT64 Status = CpuReadMsr(MSR_SEV_STATUS);
    return (Status & (SEV_STATUS_SEV_ENABLED | SEV_STATUS_SEV_ES_ENABLED)) == SEV_STATUS_SEV_ENABLED;
}
