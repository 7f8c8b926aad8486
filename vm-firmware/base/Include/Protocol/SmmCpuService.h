// The processor service protocol of SMM: processor information, hot-plug requests, the caller's own
// processor number, and exception handlers of the SMM IDT.
#pragma once

#include "Pi/PiMultiPhase.h"
#include "Protocol/DebugSupport.h"

inline constexpr EFI_GUID gEfiSmmCpuServiceProtocolGuid = {
    0x1D202CAB, 0xC8AB, 0x4D5C, {0x94, 0xF7, 0x3C, 0xFC, 0xC0, 0xD3, 0xD3, 0x35}};

struct EFI_SMM_CPU_SERVICE_PROTOCOL {
    EFI_STATUS(EFIAPI* GetProcessorInfo)
    (IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL* This, IN UINTN ProcessorNumber,
     OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
    EFI_STATUS(EFIAPI* SwitchBsp)(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL* This, IN UINTN ProcessorNumber);
    EFI_STATUS(EFIAPI* AddProcessor)
    (IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL* This, IN UINT64 ProcessorId, OUT UINTN* ProcessorNumber);
    EFI_STATUS(EFIAPI* RemoveProcessor)
    (IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL* This, IN UINTN ProcessorNumber);
    EFI_STATUS(EFIAPI* WhoAmI)(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL* This, OUT UINTN* ProcessorNumber);
    EFI_STATUS(EFIAPI* RegisterExceptionHandler)
    (IN EFI_SMM_CPU_SERVICE_PROTOCOL* This, IN EFI_EXCEPTION_TYPE ExceptionType,
     IN EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
};
