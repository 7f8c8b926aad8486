/*
 * Reads a firmware variable into a pool buffer of the right size by calling GetVariable twice,
 * first for the size and then for the data. On success the caller owns the buffer and has to free
 * it.
 */
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

EFI_STATUS EFIAPI ReadVariableAlloc(IN CONST CHAR16* Name, IN CONST EFI_GUID* Guid, OUT VOID** Value,
                                    OUT UINTN* Size OPTIONAL) {
    ASSERT(Name != ((void *) 0) && Guid != ((void *) 0) && Value != ((void *) 0));
    *Value = NULL;
    if (Size != NULL) {
        *Size = 0;
    }
    UINTN DataSize = 0;
    EFI_STATUS Status =
        gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), NULL, &DataSize, NULL);
    // With a size of 0 and no buffer, EFI_BUFFER_TOO_SMALL is the answer that carries the needed
    // size. Other statuses go straight back, with *Value NULL and *Size 0.
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return Status;
    }
    *Value = PoolAllocate(DataSize);
    ASSERT(*Value != ((void *) 0));
    if (*Value == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Status =
        gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), NULL, &DataSize, *Value);
    if (EFI_ERROR(Status)) {
        PoolFree(*Value);
        *Value = NULL;
    }
    if (Size != NULL) {
        *Size = DataSize;
    }
    return Status;
}

EFI_STATUS EFIAPI ReadGlobalVariableAlloc(IN CONST CHAR16* Name, OUT VOID** Value, OUT UINTN* Size OPTIONAL) {
    return ReadVariableAlloc(Name, &gEfiGlobalVariableGuid, Value, Size);
}
