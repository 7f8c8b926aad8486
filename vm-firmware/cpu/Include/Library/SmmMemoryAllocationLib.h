// Memory allocation of an SMM driver: every allocation comes from SMRAM through the SMM services; a free
// goes back to SMRAM or to the boot services, depending on whether the buffer lies in one of the SMRAM
// ranges that EFI_SMM_ACCESS2_PROTOCOL reports. The pool routines of MemoryAllocationLib.h are this
// library's in an SMM driver (pool type EfiRuntimeServicesData).
#pragma once

#include "Library/MemoryAllocationLib.h"
#include "Uefi/UefiSpec.h"

// Reads the SMRAM ranges (GetCapabilities: the first call must answer EFI_BUFFER_TOO_SMALL).
RETURN_STATUS EFIAPI SmmMemoryAllocationLibConstructor(IN EFI_HANDLE ImageHandle,
                                                       IN EFI_SYSTEM_TABLE* SystemTable);
// Frees the range list again.
RETURN_STATUS EFIAPI SmmMemoryAllocationLibDestructor(IN EFI_HANDLE ImageHandle,
                                                      IN EFI_SYSTEM_TABLE* SystemTable);
// TRUE when [Buffer, Buffer + Length) lies inside one SMRAM range.
BOOLEAN EFIAPI BufferIsInSmram(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

// SMRAM pages: PagesAllocate (MemoryAllocationLib.h) gives data pages (EfiRuntimeServicesData), this
// code pages (EfiRuntimeServicesCode); NULL for 0 pages.
VOID* EFIAPI CodePagesAllocate(IN UINTN Pages);
// Pages aligned to Alignment (a power of two, at least a page): over-allocates and frees what is unused.
VOID* EFIAPI AlignedPagesAllocate(IN UINTN Pages, IN UINTN Alignment);
VOID EFIAPI AlignedPagesFree(IN VOID* Buffer, IN UINTN Pages);
