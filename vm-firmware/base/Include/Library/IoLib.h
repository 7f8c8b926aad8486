// Port and MMIO access that works on every guest kind: TDX builds on a TDX guest ask the host for each
// access, SEV guests without SEV-ES get string port I/O unrolled, all others use the instructions as they
// are.
#pragma once

#include "Uefi/UefiBaseType.h"

UINT8 EFIAPI PortRead8(IN UINT16 Port);
UINT16 EFIAPI PortRead16(IN UINT16 Port);
UINT32 EFIAPI PortRead32(IN UINT16 Port);
// Each returns Value.
UINT8 EFIAPI PortWrite8(IN UINT16 Port, IN UINT8 Value);
UINT16 EFIAPI PortWrite16(IN UINT16 Port, IN UINT16 Value);
UINT32 EFIAPI PortWrite32(IN UINT16 Port, IN UINT32 Value);

#if VMFW_TDX_SUPPORT
// One byte from Port through a host call (TDX guests only).
UINT8 EFIAPI TdxPortRead8(IN UINT16 Port);
#endif

// Count elements of the given width between Port and Buffer.
VOID EFIAPI PortReadFifo8(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer);
VOID EFIAPI PortReadFifo16(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer);
VOID EFIAPI PortReadFifo32(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer);
VOID EFIAPI PortWriteFifo16(IN UINT16 Port, IN UINTN Count, IN CONST VOID* Buffer);
VOID EFIAPI PortWriteFifo32(IN UINT16 Port, IN UINTN Count, IN CONST VOID* Buffer);

// Device registers of 8, 16, 32 and 64 bits; Address must be aligned to the width. The stores return Value.
UINT8 EFIAPI MmioLoad8(IN UINT64 Address);
UINT8 EFIAPI MmioStore8(IN UINT64 Address, IN UINT8 Value);
UINT16 EFIAPI MmioLoad16(IN UINT64 Address);
UINT16 EFIAPI MmioStore16(IN UINT64 Address, IN UINT16 Value);
UINT32 EFIAPI MmioLoad32(IN UINT64 Address);
UINT32 EFIAPI MmioStore32(IN UINT64 Address, IN UINT32 Value);
UINT64 EFIAPI MmioLoad64(IN UINT64 Address);
UINT64 EFIAPI MmioStore64(IN UINT64 Address, IN UINT64 Value);
