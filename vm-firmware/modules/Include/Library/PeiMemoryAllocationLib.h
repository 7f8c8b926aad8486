// Pool and pages in PEI, through the PEI services. Pool is never freed in PEI; allocation failures give NULL.
#pragma once

#include "Uefi/UefiBaseType.h"

VOID* EFIAPI PoolAllocate(IN UINTN AllocationSize);
VOID* EFIAPI PoolAllocateZeroed(IN UINTN AllocationSize);
VOID* EFIAPI PoolAllocateCopy(IN UINTN AllocationSize, IN CONST VOID* Buffer);
// Pages of boot-services data whose address is a multiple of Alignment (a power of two).
VOID* EFIAPI AlignedPagesAllocate(IN UINTN Pages, IN UINTN Alignment);
