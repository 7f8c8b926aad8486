// The exception-handler library of SMM: fills the IDT that is loaded with gates to its entry stubs,
// dispatches exceptions to registered handlers (vectors 29 and 20 to the confidential-guest support
// first), and without a handler dumps the processor context on COM1 and stops.
#pragma once

#include "Platform/CpuInterruptGate.h"
#include "Protocol/DebugSupport.h"

inline constexpr UINTN CPU_EXCEPTION_NUM = 32;
// Vectors that push an error code: 8, 10-14, 17, 21, 29.
inline constexpr UINT32 CPU_EXCEPTION_ERROR_CODE_MASK = 0x20227D00;
inline constexpr UINT16 COM1_BASE = 0x3F8;

// Initialises the display lock and the per-vector data and installs the default gates into the IDT
// that is currently loaded.
EFI_STATUS EFIAPI CpuExceptionHandlersInit();
EFI_STATUS EFIAPI InstallDefaultExceptionGates();
EFI_STATUS EFIAPI RegisterVectorHandler(IN EFI_EXCEPTION_TYPE Vector, IN EFI_CPU_INTERRUPT_HANDLER Handler);

// The common entry of every stub: builds the system context from the gate's frame, dispatches, and
// writes the registers back into the frame.
VOID EFIAPI CommonExceptionEntry(IN UINTN Vector, IN OUT CPU_INTERRUPT_FRAME* Frame);

// The context dump and the image report on COM1, as the default handling prints them.
VOID EFIAPI DumpCpuContext(IN EFI_EXCEPTION_TYPE ExceptionType, IN EFI_SYSTEM_CONTEXT SystemContext);
VOID EFIAPI DumpModuleImageInfo(IN UINTN CurrentEip);
// Prints on COM1 (formatted into at most 256 bytes).
VOID EFIAPI SerialPrint(IN CONST CHAR8* Format, ...);

// Searches backwards from Address, in 4-byte steps, for the header of the image that contains it, reading
// only pages that the current page tables map present. TRUE with the image base, its entry point and its
// debug file name (NULL when it has none) when one is found.
BOOLEAN EFIAPI FindImageContaining(IN UINTN Address, OUT UINTN* ImageBase, OUT UINTN* EntryPoint,
                                   OUT CONST CHAR8** PdbPointer);
// TRUE when the current page tables (root in CR3, five levels when CR4.LA57 is set) map Address present.
BOOLEAN EFIAPI AddressIsMappedPresent(IN UINTN Address);
