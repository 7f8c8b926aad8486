// The SEV features of the guest as the processor reports them: the SEV leaf of CPUID and the SEV status
// MSR, not a build setting, so that one SEV build serves SEV, SEV-ES and SEV-SNP guests alike.
#pragma once

#include "MpLib.h"

// Sets the SEV-ES, SEV-SNP and SEV-ES park flags of the record. A processor without the SEV leaf
// (CPUID 0x8000001F EAX bit 1) has no SEV status MSR and gets all three clear.
VOID EFIAPI SevGuestFlagsSet(IN OUT CPU_MP_DATA* CpuMpData);
