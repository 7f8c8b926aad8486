// EFI_MP_SERVICES_PROTOCOL (PI specification): the processors as DXE sees them.
#pragma once

#include "Pi/PiMultiPhase.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiMpServiceProtocolGuid = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

struct EFI_MP_SERVICES_PROTOCOL;
using EFI_MP_AP_PROCEDURE = VOID(EFIAPI*)(IN OUT VOID* ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL {
    EFI_STATUS(EFIAPI* GetNumberOfProcessors)
    (IN EFI_MP_SERVICES_PROTOCOL* This, OUT UINTN* NumberOfProcessors, OUT UINTN* NumberOfEnabledProcessors);
    EFI_STATUS(EFIAPI* GetProcessorInfo)
    (IN EFI_MP_SERVICES_PROTOCOL* This, IN UINTN ProcessorNumber,
     OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
    EFI_STATUS(EFIAPI* StartupAllAPs)
    (IN EFI_MP_SERVICES_PROTOCOL* This, IN EFI_MP_AP_PROCEDURE Procedure, IN BOOLEAN SingleThread,
     IN EFI_EVENT WaitEvent OPTIONAL, IN UINTN TimeoutInMicroSeconds, IN VOID* ProcedureArgument OPTIONAL,
     OUT UINTN** FailedCpuList OPTIONAL);
    EFI_STATUS(EFIAPI* StartupThisAP)
    (IN EFI_MP_SERVICES_PROTOCOL* This, IN EFI_MP_AP_PROCEDURE Procedure, IN UINTN ProcessorNumber,
     IN EFI_EVENT WaitEvent OPTIONAL, IN UINTN TimeoutInMicroseconds, IN VOID* ProcedureArgument OPTIONAL,
     OUT BOOLEAN* Finished OPTIONAL);
    EFI_STATUS(EFIAPI* SwitchBSP)
    (IN EFI_MP_SERVICES_PROTOCOL* This, IN UINTN ProcessorNumber, IN BOOLEAN EnableOldBSP);
    EFI_STATUS(EFIAPI* EnableDisableAP)
    (IN EFI_MP_SERVICES_PROTOCOL* This, IN UINTN ProcessorNumber, IN BOOLEAN EnableAP,
     IN UINT32* HealthFlag OPTIONAL);
    EFI_STATUS(EFIAPI* WhoAmI)(IN EFI_MP_SERVICES_PROTOCOL* This, OUT UINTN* ProcessorNumber);
};
