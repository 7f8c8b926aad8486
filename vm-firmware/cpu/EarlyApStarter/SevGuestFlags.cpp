/*
 * Reads the SEV status MSR, once CPUID has shown that it exists, and turns its bits into three
 * flags of the record.
 */
#include "SevGuestFlags.h"

#include "Library/CcProbeLib.h"
#include "Platform/CpuInstructions.h"

namespace {
constexpr UINT32 kSevLeaf = 0x8000001F;
constexpr UINT32 kSevSupported = BIT1;  // CPUID 0x8000001F EAX
constexpr UINT64 kSevSnpEnabled = BIT2; // SEV status MSR

UINT64 SevStatus() {
    CPUID_REGISTERS Registers{};
    CpuCpuid(0x80000000, 0, &Registers);
    // The highest extended leaf is checked first, since a leaf beyond it returns no meaningful
    // data.
    if (Registers.Eax < kSevLeaf) {
        return 0;
    }
    CpuCpuid(kSevLeaf, 0, &Registers);
    if ((Registers.Eax & kSevSupported) == 0) {
        return 0;
    }
    return CpuReadMsr(MSR_SEV_STATUS);
}
} // namespace

VOID EFIAPI SevGuestFlagsSet(IN OUT CPU_MP_DATA* CpuMpData) {
    const UINT64 Status = SevStatus();
    const bool Snp = (Status & SEV_STATUS_SEV_ENABLED) != 0 && (Status & kSevSnpEnabled) != 0;
    // SEV-SNP implies SEV-ES here, even if the SEV-ES bit is clear.
    const bool Es =
        (Status & SEV_STATUS_SEV_ENABLED) != 0 && ((Status & SEV_STATUS_SEV_ES_ENABLED) != 0 || Snp);
    CpuMpData->SevEsIsEnabled = Es ? 1 : 0;
    CpuMpData->SevSnpIsEnabled = Snp ? 1 : 0;
    // SEV-ES alone gives 1, 0, 1 and SEV-SNP gives 1, 1, 0.
    CpuMpData->UseSevEsAPMethod = (Es && !Snp) ? 1 : 0;
}
