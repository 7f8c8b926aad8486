// Pool and page wrappers over the boot services. Allocation failures give NULL; callers decide.
#include "../BaseLib/BaseDebug.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

// Memory is handed out only when the call succeeds, so a caller needs just a NULL test and never
// sees the status.
VOID* EFIAPI PoolAllocateTyped(IN UINTN AllocationSize) {
    VOID* Memory = NULL;
    EFI_STATUS Status = gBS->AllocatePool(PoolMemoryType, AllocationSize, &Memory);
    if (EFI_ERROR(Status)) {
        return NULL;
    }
    return Memory;
}

VOID* EFIAPI PoolAllocate(IN UINTN AllocationSize) {
    return PoolAllocateTyped(AllocationSize);
}

VOID* EFIAPI PoolAllocateZeroed(IN UINTN AllocationSize) {
    VOID* Memory = PoolAllocate(AllocationSize);
    if (Memory != NULL) {
        Memory = ZeroMem(Memory, AllocationSize);
    }
    return Memory;
}

VOID* EFIAPI PoolAllocateCopy(IN UINTN AllocationSize, IN CONST VOID* Buffer) {
    // clang-format off
    ASSERT(Buffer != ((void *) 0));
    // Comparing size minus one with the room above Buffer avoids a sum that could wrap. With
    // Buffer at 0xFFFFFFFFFFFFF000 the room is 0xFFF, so 0x1000 bytes still pass. A size of 0
    // wraps to the largest value and trips the assertion for a non-NULL Buffer.
    ASSERT((AllocationSize - 1) <= (0xFFFFFFFFFFFFFFFFULL - (UINTN) Buffer));
    // clang-format on
    if (Buffer == NULL) {
        return NULL;
    }
    VOID* Memory = PoolAllocate(AllocationSize);
    if (Memory != NULL) {
        Memory = CopyMem(Memory, Buffer, AllocationSize);
    }
    return Memory;
}

VOID* EFIAPI PoolReallocate(IN UINTN OldSize, IN UINTN NewSize, IN VOID* OldBuffer OPTIONAL) {
    // Zeroing first gives grown buffers a defined tail: going from 16 to 64 bytes copies 16 and
    // leaves 48 zeros. If this allocation fails, OldBuffer is not freed and still belongs to the
    // caller.
    VOID* NewBuffer = PoolAllocateZeroed(NewSize);
    if (NewBuffer != NULL && OldBuffer != NULL) {
        CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
        PoolFree(OldBuffer);
    }
    return NewBuffer;
}

VOID EFIAPI PoolFree(IN VOID* Buffer) {
    EFI_STATUS Status = gBS->FreePool(Buffer);
    ASSERT_EFI_ERROR(Status);
}

VOID* EFIAPI PagesAllocate(IN UINTN Pages) {
    // Pages counts 4 KiB units, so 3 means 12288 bytes; zero returns before the firmware is asked.
    if (Pages == 0) {
        return NULL;
    }
    EFI_PHYSICAL_ADDRESS Memory = 0;
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, PoolMemoryType, Pages, &Memory))) {
        return NULL;
    }
    return reinterpret_cast<VOID*>(Memory);
}

VOID EFIAPI PagesFree(IN VOID* Buffer, IN UINTN Pages) {
    ASSERT(Pages != 0);
    EFI_STATUS Status = gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer), Pages);
    ASSERT_EFI_ERROR(Status);
}
