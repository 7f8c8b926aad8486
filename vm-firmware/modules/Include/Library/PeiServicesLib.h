// How a PEIM reaches the PEI services: the PEI services pointer that the core keeps in the 64-bit word right
// below the interrupt descriptor table, and thin wrappers that call the services table through it.
#pragma once

#include "Pi/PiPeiCis.h"

// The PEI services pointer; a PEIM that asks before the core has set it stops at an assertion.
CONST EFI_PEI_SERVICES** EFIAPI PeiServicesPointerGet();
// Stores the pointer below the IDT (the core only).
VOID EFIAPI PeiServicesPointerSet(IN CONST EFI_PEI_SERVICES** PeiServices);

// The services table entries of the same names, through the pointer.
EFI_STATUS EFIAPI PeiPpiInstall(IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS EFIAPI PeiPpiReinstall(IN CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
EFI_STATUS EFIAPI PeiPpiLocate(IN CONST EFI_GUID* Guid, IN UINTN Instance,
                               IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor OPTIONAL, IN OUT VOID** Ppi);
EFI_STATUS EFIAPI PeiPpiNotify(IN CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
EFI_STATUS EFIAPI PeiHobCreate(IN UINT16 Type, IN UINT16 Length, OUT VOID** Hob);
EFI_STATUS EFIAPI PeiPagesAllocate(IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI PeiPagesFree(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
EFI_STATUS EFIAPI PeiPoolAllocate(IN UINTN Size, OUT VOID** Buffer);
EFI_STATUS EFIAPI PeiSectionDataFind3(IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance,
                                      IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData,
                                      OUT UINT32* AuthenticationStatus);
