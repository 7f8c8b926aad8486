// SEV-SNP AP creation: the hypervisor cannot load the registers of an encrypted AP, so the boot processor
// builds a VMSA page for each AP that starts it in real mode at the wake-up buffer, marks the page a VMSA
// (RMPADJUST, or the SVSM when one is present) and asks the hypervisor to run it (GHCB exit 0x80000013).
#pragma once

#include "MpLib.h"

// The SEV-SNP APIC ID HOB (written before PEI): UINT32 count, then count UINT32 APIC IDs.
inline constexpr EFI_GUID gSevSnpApicIdsGuid = {
    0xBC964338, 0xEE39, 0x4FC8, {0xA2, 0x24, 0x10, 0x10, 0x8B, 0x17, 0x80, 0x1B}};

inline constexpr UINT64 SVM_EXIT_SNP_AP_CREATION = 0x80000013;
inline constexpr UINT64 SNP_AP_CREATE = 1;
inline constexpr UINT64 SNP_AP_DESTROY = 2;
inline constexpr UINT64 SVSM_INFORMATION_VMPL = 0x80D15C;

// The save-area offsets the VMSA set-up writes (the published SEV-ES save-area layout).
inline constexpr UINT32 VMSA_ES = 0x000, VMSA_CS = 0x010, VMSA_SS = 0x020, VMSA_DS = 0x030, VMSA_FS = 0x040,
                        VMSA_GS = 0x050, VMSA_GDTR = 0x060, VMSA_LDTR = 0x070, VMSA_IDTR = 0x080,
                        VMSA_TR = 0x090, VMSA_VMPL = 0x0CA, VMSA_EFER = 0x0D0, VMSA_CR4 = 0x148,
                        VMSA_CR0 = 0x158, VMSA_DR7 = 0x160, VMSA_DR6 = 0x168, VMSA_RFLAGS = 0x170,
                        VMSA_RIP = 0x178, VMSA_G_PAT = 0x268, VMSA_SEV_FEATURES = 0x3B0, VMSA_XCR0 = 0x3E8,
                        VMSA_MXCSR = 0x408, VMSA_X87_FTW = 0x40C, VMSA_X87_FCW = 0x410;

// The processors to start are ProcessorNumber, or all but the boot processor for MAX_UINTN (during counting
// the entries of the SEV-SNP APIC ID HOB, at most the maximum processor count).
VOID EFIAPI SevSnpStartAps(IN CPU_MP_DATA* CpuMpData, IN UINTN ProcessorNumber);
// Creates (or recycles) one AP's VMSA and starts the AP.
BOOLEAN EFIAPI SevSnpPrepareVmsa(IN CPU_AP_DATA* ApData, IN UINT32 ApicId, IN CPU_MP_DATA* CpuMpData);
BOOLEAN EFIAPI SevSnpApCreationRequest(IN UINT64 Vmsa, IN UINT32 ApicId, IN UINT64 Request);
EFI_STATUS EFIAPI VmsaPageSetAttribute(IN UINT64 Page, IN UINT32 ApicId, IN BOOLEAN MakeVmsa);
// The APIC IDs of the SEV-SNP APIC ID HOB, its count bounded by the HOB's length; NULL without the HOB.
CONST UINT32* EFIAPI SevSnpApicIds(OUT UINT32* Count);
