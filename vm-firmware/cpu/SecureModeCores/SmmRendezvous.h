// The SMI rendezvous and what the other parts of SecureModeCores call of it.
#pragma once

#include "Protocol/SmmCpuRendezvous.h"
#include "SecureModeCores.h"

VOID InitializeSmmCpuSemaphores();
VOID InitializeMpSyncDataAllocation();
VOID InitializeMpSyncData();
VOID InitPackageFirstThreadIndexInfo();
VOID EFIAPI SmiArrival(IN UINTN CpuIndex);
VOID EFIAPI SmiDebugEntry(IN UINTN CpuIndex);
VOID EFIAPI SmiDebugExit(IN UINTN CpuIndex);
VOID TriggerFirstSmi();
VOID SmmWaitForApArrival();
VOID ReleaseAllAps();
VOID WaitForAllAPsNotBusy(IN BOOLEAN BlockingMode);
EFI_STATUS EFIAPI MervoSmmWaitForAllApArrival(IN MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL* This,
                                              IN BOOLEAN BlockingMode);
extern MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL mSmmCpuRendezvous;

// The address of the IDTR copy the entry code loads, patched into the template.
UINTN SmiEntryIdtrLocation();
// Patches the parameters that are the same for every processor, after checking that the template's
// labels are where the public header says.
VOID PatchSmiEntryTemplateOnce();
VOID PatchSmiEntryPaging5(BOOLEAN FiveLevel);
VOID PatchSmiEntryXd(BOOLEAN Xd);
VOID PatchSmiEntryMiscEnable(BOOLEAN Usable);
VOID InstallSmiHandler(UINTN CpuIndex, UINT32 SmBase, UINTN SmiStack, UINTN StackSize, UINTN GdtBase,
                       UINTN GdtSize, UINTN Cr3);
VOID PrepareSmmProcessorContexts(UINTN Stacks, UINTN StackSize, UINTN ShadowStackSize);
VOID* GdtTssTables();
UINTN GdtTssTablesSize();

// MP procedures (SmmMpProcedures.cpp).
EFI_STATUS EFIAPI SmmStartupThisAp(IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuIndex,
                                   IN OUT VOID* ProcArguments OPTIONAL);
EFI_STATUS InitializeMpProcedures();
VOID ResetTokens();
VOID ReleaseToken(UINTN CpuIndex);
VOID SmmCpuFlushTlbAll();
extern EFI_MM_MP_PROTOCOL mSmmMp;

// The processor index of the calling processor, from its APIC ID (FALSE when none matches).
BOOLEAN CpuIndexOfCaller(OUT UINTN* CpuIndex);
