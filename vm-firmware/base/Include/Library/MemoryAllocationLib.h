// Pool and page wrappers over the boot services. Every pool allocation is boot-services data; failures
// give NULL, never an assertion.
#pragma once

#include "Uefi/UefiBaseType.h"

// Memory type of every pool allocation made here.
inline constexpr EFI_MEMORY_TYPE PoolMemoryType = EfiBootServicesData;

VOID* EFIAPI PoolAllocateTyped(IN UINTN AllocationSize);
VOID* EFIAPI PoolAllocate(IN UINTN AllocationSize);
VOID* EFIAPI PoolAllocateZeroed(IN UINTN AllocationSize);
VOID* EFIAPI PoolAllocateCopy(IN UINTN AllocationSize, IN CONST VOID* Buffer);
// A zeroed NewSize buffer holding the first min(OldSize, NewSize) bytes of OldBuffer, which is freed.
// On failure NULL, and OldBuffer is left alone.
VOID* EFIAPI PoolReallocate(IN UINTN OldSize, IN UINTN NewSize, IN VOID* OldBuffer OPTIONAL);
VOID EFIAPI PoolFree(IN VOID* Buffer);
// Pages of the phase's data type (boot-services data in DXE); NULL for 0 pages or on failure.
VOID* EFIAPI PagesAllocate(IN UINTN Pages);
VOID EFIAPI PagesFree(IN VOID* Buffer, IN UINTN Pages);
