// Thin wrappers over the PEI services table, each through the services pointer below the IDT.
#include "Library/PeiServicesLib.h"

// Forwards each call to the matching entry of the PEI services table and returns its status
// unchanged. Every wrapper fetches the pointer anew with PeiServicesPointerGet instead of caching
// it, so a call made after the slot has been rewritten uses the new table. The services take the
// pointer itself as their first argument, which is why it is kept as a double pointer and
// dereferenced only to reach the entry.
EFI_STATUS EFIAPI PeiPpiInstall(IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

EFI_STATUS EFIAPI PeiPpiReinstall(IN CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi, IN CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->ReInstallPpi(PeiServices, OldPpi, NewPpi);
}

// Instance selects among several PPIs installed under the same GUID, counting from 0.
EFI_STATUS EFIAPI PeiPpiLocate(IN CONST EFI_GUID* Guid, IN UINTN Instance,
                               IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor OPTIONAL, IN OUT VOID** Ppi) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI PeiPpiNotify(IN CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

EFI_STATUS EFIAPI PeiHobCreate(IN UINT16 Type, IN UINT16 Length, OUT VOID** Hob) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

// Memory receives a physical address as an integer, not a pointer; AlignedPagesAllocate does its
// rounding on that value before casting it.
EFI_STATUS EFIAPI PeiPagesAllocate(IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS* Memory) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->AllocatePages(PeiServices, MemoryType, Pages, Memory);
}

// The range need not be a whole earlier allocation: AlignedPagesAllocate passes just the head or
// the tail of one.
EFI_STATUS EFIAPI PeiPagesFree(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->FreePages(PeiServices, Memory, Pages);
}

// On failure callers must go by the status; PoolAllocate does so and returns NULL whatever Buffer
// holds.
EFI_STATUS EFIAPI PeiPoolAllocate(IN UINTN Size, OUT VOID** Buffer) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->AllocatePool(PeiServices, Size, Buffer);
}

EFI_STATUS EFIAPI PeiSectionDataFind3(IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance,
                                      IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData,
                                      OUT UINT32* AuthenticationStatus) {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    return (*PeiServices)->FindSectionData3(PeiServices, SectionType, SectionInstance, FileHandle, SectionData,
                                            AuthenticationStatus);
}
