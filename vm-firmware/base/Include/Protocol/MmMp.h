// EFI_MM_MP_PROTOCOL (PI specification): procedures on other processors inside an SMI.
#pragma once

#include "Pi/PiSmmCis.h"

// Runs procedures on one processor or on the others together, found by MM code under this GUID. A
// caller learns the processor count, then dispatches or broadcasts a procedure. Passing a Token
// makes the call non-blocking, and that token later goes to CheckForProcedure or WaitForProcedure.
inline constexpr EFI_GUID gEfiMmMpProtocolGuid = {
    0x5D5450D7, 0x990C, 0x4180, {0xA8, 0x03, 0x8E, 0x63, 0xF0, 0x60, 0x83, 0x07}};

inline constexpr UINT32 EFI_MM_MP_PROTOCOL_REVISION = 0;
// A bit to test in Attributes; without it, a caller cannot rely on the timeout arguments.
inline constexpr UINT64 EFI_MM_MP_TIMEOUT_SUPPORTED = 0x1;

// The value a non-blocking call hands back to check its completion with.
using MM_COMPLETION = VOID*;

struct EFI_MM_MP_PROTOCOL {
    UINT32 Revision;
    UINT32 Attributes;
    EFI_STATUS(EFIAPI* GetNumberOfProcessors)
    (IN CONST EFI_MM_MP_PROTOCOL* This, OUT UINTN* NumberOfProcessors);
    // Arguments and CPUStatus must stay valid until a non-blocking call has completed, since they
    // are used after it returns.
    EFI_STATUS(EFIAPI* DispatchProcedure)
    (IN CONST EFI_MM_MP_PROTOCOL* This, IN EFI_AP_PROCEDURE2 Procedure, IN UINTN CpuNumber,
     IN UINTN TimeoutInMicroseconds, IN OUT VOID* ProcedureArguments OPTIONAL,
     IN OUT MM_COMPLETION* Token OPTIONAL, IN OUT EFI_STATUS* CPUStatus OPTIONAL);
    // CPUStatus points to an array here, with one entry per processor, not to a single status.
    EFI_STATUS(EFIAPI* BroadcastProcedure)
    (IN CONST EFI_MM_MP_PROTOCOL* This, IN EFI_AP_PROCEDURE2 Procedure, IN UINTN TimeoutInMicroseconds,
     IN OUT VOID* ProcedureArguments OPTIONAL, IN OUT MM_COMPLETION* Token OPTIONAL,
     IN OUT EFI_STATUS* CPUStatus OPTIONAL);
    EFI_STATUS(EFIAPI* SetStartupProcedure)
    (IN CONST EFI_MM_MP_PROTOCOL* This, IN EFI_AP_PROCEDURE Procedure,
     IN OUT VOID* ProcedureArguments OPTIONAL);
    // Polls without waiting, while WaitForProcedure blocks until the procedure is done.
    EFI_STATUS(EFIAPI* CheckForProcedure)(IN CONST EFI_MM_MP_PROTOCOL* This, IN MM_COMPLETION Token);
    EFI_STATUS(EFIAPI* WaitForProcedure)(IN CONST EFI_MM_MP_PROTOCOL* This, IN MM_COMPLETION Token);
};
// Two 4-byte fields fill the first 8 bytes, so the pointers start without padding.
static_assert(offsetof(EFI_MM_MP_PROTOCOL, GetNumberOfProcessors) == 8);
