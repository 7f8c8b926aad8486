// The PEI MP services: EFI_PEI_MP_SERVICES_PPI (PI specification) and the second MP services PPI, whose
// functions take no PEI services and which adds a start-up of a procedure on every processor, the caller
// included. Both are installed together, the second first.
#pragma once

#include "Pi/PiMultiPhase.h"
#include "Pi/PiPeiCis.h"

// Both tables let PEI code count and describe processors, run a procedure on the others, and
// change which one is the boot processor or which are enabled. Processors are named by number, and
// WhoAmI gives the caller its own. Work is passed as a procedure with one untyped argument, whose
// meaning the two sides must agree on.
inline constexpr EFI_GUID gEfiPeiMpServicesPpiGuid = {
    0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};
inline constexpr EFI_GUID gPeiMpServices2PpiGuid = {
    0x5CB9CB3D, 0x31A4, 0x480C, {0x94, 0x98, 0x29, 0xD2, 0x69, 0xBA, 0xCF, 0xBA}};

using EFI_AP_PROCEDURE = VOID(EFIAPI*)(IN OUT VOID* Buffer);

struct EFI_PEI_MP_SERVICES_PPI {
    EFI_STATUS(EFIAPI* GetNumberOfProcessors)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, OUT UINTN* NumberOfProcessors,
     OUT UINTN* NumberOfEnabledProcessors);
    EFI_STATUS(EFIAPI* GetProcessorInfo)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, IN UINTN ProcessorNumber,
     OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
    // With SingleThread true the processors run Procedure one after another, otherwise all at
    // once, in which case data behind ProcedureArgument needs synchronisation. A timeout of 0
    // means no limit.
    EFI_STATUS(EFIAPI* StartupAllAPs)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, IN EFI_AP_PROCEDURE Procedure,
     IN BOOLEAN SingleThread, IN UINTN TimeoutInMicroSeconds, IN VOID* ProcedureArgument);
    EFI_STATUS(EFIAPI* StartupThisAP)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, IN EFI_AP_PROCEDURE Procedure,
     IN UINTN ProcessorNumber, IN UINTN TimeoutInMicroseconds, IN VOID* ProcedureArgument);
    // EnableOldBSP decides whether the former boot processor stays usable as an application
    // processor.
    EFI_STATUS(EFIAPI* SwitchBSP)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, IN UINTN ProcessorNumber,
     IN BOOLEAN EnableOldBSP);
    // A null HealthFlag leaves the recorded health unchanged.
    EFI_STATUS(EFIAPI* EnableDisableAP)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, IN UINTN ProcessorNumber,
     IN BOOLEAN EnableAP, IN UINT32* HealthFlag OPTIONAL);
    EFI_STATUS(EFIAPI* WhoAmI)
    (IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MP_SERVICES_PPI* This, OUT UINTN* ProcessorNumber);
};

// The first seven members follow the order of the other table, but This is the first argument
// here. The tables are therefore not interchangeable by a cast: every argument would be shifted by
// one.
struct PEI_MP_SERVICES2_PPI {
    EFI_STATUS(EFIAPI* GetNumberOfProcessors)
    (IN PEI_MP_SERVICES2_PPI* This, OUT UINTN* NumberOfProcessors,
     OUT UINTN* NumberOfEnabledProcessors);
    EFI_STATUS(EFIAPI* GetProcessorInfo)
    (IN PEI_MP_SERVICES2_PPI* This, IN UINTN ProcessorNumber,
     OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
    EFI_STATUS(EFIAPI* StartupAllAPs)
    (IN PEI_MP_SERVICES2_PPI* This, IN EFI_AP_PROCEDURE Procedure, IN BOOLEAN SingleThread,
     IN UINTN TimeoutInMicroSeconds, IN VOID* ProcedureArgument);
    EFI_STATUS(EFIAPI* StartupThisAP)
    (IN PEI_MP_SERVICES2_PPI* This, IN EFI_AP_PROCEDURE Procedure, IN UINTN ProcessorNumber,
     IN UINTN TimeoutInMicroseconds, IN VOID* ProcedureArgument);
    EFI_STATUS(EFIAPI* SwitchBSP)
    (IN PEI_MP_SERVICES2_PPI* This, IN UINTN ProcessorNumber, IN BOOLEAN EnableOldBSP);
    EFI_STATUS(EFIAPI* EnableDisableAP)
    (IN PEI_MP_SERVICES2_PPI* This, IN UINTN ProcessorNumber, IN BOOLEAN EnableAP,
     IN UINT32* HealthFlag OPTIONAL);
    EFI_STATUS(EFIAPI* WhoAmI)(IN PEI_MP_SERVICES2_PPI* This, OUT UINTN* ProcessorNumber);
    // Has no SingleThread choice. With four enabled processors StartupAllAPs runs Procedure three
    // times, this one four times, so Procedure must also be fit to run on the caller.
    EFI_STATUS(EFIAPI* StartupAllCPUs)
    (IN PEI_MP_SERVICES2_PPI* This, IN EFI_AP_PROCEDURE Procedure, IN UINTN TimeoutInMicroSeconds,
     IN VOID* ProcedureArgument);
};
