// The MP services of EarlyApStarter's SEV build: the workers over CPU_MP_DATA that both PPIs call, and the
// PPI list that installs them (the second PPI first). Only the boot processor may call them; every call
// blocks until its AP jobs are done or their time-out has passed.
#pragma once

#include "MpLib.h"
#include "Ppi/MpServices.h"

EFI_STATUS EFIAPI MpInitLibWhoAmI(OUT UINTN* ProcessorNumber);
EFI_STATUS EFIAPI MpInitLibGetNumberOfProcessors(OUT UINTN* NumberOfProcessors OPTIONAL,
                                                 OUT UINTN* NumberOfEnabledProcessors OPTIONAL);
// ProcessorNumber bit 24 asks for the extended location as well; bits 23:0 are the number.
EFI_STATUS EFIAPI MpInitLibGetProcessorInfo(IN UINTN ProcessorNumber,
                                            OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer,
                                            OUT UINT32* HealthData OPTIONAL);
// Procedure on every idle enabled AP (and on the caller unless ExcludeBsp), one after another in ascending
// number when SingleThread; TimeoutInMicroseconds 0 waits for ever.
EFI_STATUS EFIAPI StartupAllCPUsWorker(IN EFI_AP_PROCEDURE Procedure, IN BOOLEAN SingleThread,
                                       IN BOOLEAN ExcludeBsp, IN UINTN TimeoutInMicroseconds,
                                       IN VOID* ProcedureArgument OPTIONAL);
EFI_STATUS EFIAPI StartupThisAPWorker(IN EFI_AP_PROCEDURE Procedure, IN UINTN ProcessorNumber,
                                      IN UINTN TimeoutInMicroseconds, IN VOID* ProcedureArgument OPTIONAL);
EFI_STATUS EFIAPI SwitchBSPWorker(IN UINTN ProcessorNumber, IN BOOLEAN EnableOldBsp);
EFI_STATUS EFIAPI EnableDisableApWorker(IN UINTN ProcessorNumber, IN BOOLEAN EnableAp,
                                        IN UINT32* HealthFlag OPTIONAL);

extern EFI_PEI_MP_SERVICES_PPI mMpServicesPpi;
extern PEI_MP_SERVICES2_PPI mMpServices2Ppi;
extern EFI_PEI_PPI_DESCRIPTOR mMpServicesPpiList[2];
