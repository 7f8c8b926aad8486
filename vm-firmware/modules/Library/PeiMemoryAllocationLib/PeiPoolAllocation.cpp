// Pool and aligned pages in PEI: pool is a bump allocation in the HOB list, pages come from the top of free
// memory; the unaligned head and tail of an aligned allocation are given back.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiMemoryAllocationLib.h"
#include "Library/PeiServicesLib.h"

namespace {
// Hands out pool and page memory by forwarding to PeiPoolAllocate and PeiPagesAllocate, and turns
// a failing status into NULL. The zeroing and copying variants build on PoolAllocate and touch the
// buffer only after a successful allocation. AlignedPagesAllocate asks for more pages than needed,
// picks the aligned block inside them and returns the rest through PeiPagesFree.
constexpr UINTN kPageSize = 0x1000;
} // namespace

VOID* EFIAPI PoolAllocate(IN UINTN AllocationSize) {
    VOID* Buffer = NULL;
    if (EFI_ERROR(PeiPoolAllocate(AllocationSize, &Buffer))) {
        return NULL;
    }
    return Buffer;
}

VOID* EFIAPI PoolAllocateZeroed(IN UINTN AllocationSize) {
    VOID* Buffer = PoolAllocate(AllocationSize);
    if (Buffer != NULL) {
        ZeroMem(Buffer, AllocationSize);
    }
    return Buffer;
}

VOID* EFIAPI PoolAllocateCopy(IN UINTN AllocationSize, IN CONST VOID* Buffer) {
    // clang-format off
    ASSERT(Buffer != ((void *) 0));
    // The source range may end at the top of the address space but not wrap: a Buffer at
    // 0xFFFFFFFFFFFFF000 allows up to 0x1000 bytes.
    ASSERT(AllocationSize <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1));
    // clang-format on
    VOID* Memory = PoolAllocate(AllocationSize);
    if (Memory != NULL) {
        CopyMem(Memory, Buffer, AllocationSize);
    }
    return Memory;
}

VOID* EFIAPI AlignedPagesAllocate(IN UINTN Pages, IN UINTN Alignment) {
    // The mask arithmetic below works only for zero or a power of two.
    ASSERT((Alignment & (Alignment - 1)) == 0);
    if (Pages == 0) {
        return NULL;
    }
    EFI_PHYSICAL_ADDRESS Memory = 0;
    // Pages are already aligned to 4 KiB, so a smaller or zero alignment needs no surplus.
    if (Alignment <= kPageSize) {
        if (EFI_ERROR(PeiPagesAllocate(EfiBootServicesData, Pages, &Memory))) {
            return NULL;
        }
        return reinterpret_cast<VOID*>(static_cast<UINTN>(Memory));
    }
    // For 3 pages at alignment 0x4000 this asks for 3 + 4 = 7.
    const UINTN RealPages = Pages + Alignment / kPageSize;
    ASSERT(RealPages > Pages);
    // Repeats the assertion as a run-time test, so a wrapped page count fails even where
    // assertions are compiled out.
    if (RealPages <= Pages || EFI_ERROR(PeiPagesAllocate(EfiBootServicesData, RealPages, &Memory))) {
        return NULL;
    }
    // Rounds up: memory at 0x7F001000 with alignment 0x4000 gives 0x7F004000, so 3 of the 7 pages
    // are head.
    const UINTN AlignedMemory = (static_cast<UINTN>(Memory) + Alignment - 1) & ~(Alignment - 1);
    const UINTN HeadPages = (AlignedMemory - static_cast<UINTN>(Memory)) / kPageSize;
    if (HeadPages != 0) {
        const EFI_STATUS Status = PeiPagesFree(Memory, HeadPages);
        ASSERT_EFI_ERROR(Status);
    }
    // In the same example 7 - 3 - 3 leaves 1 tail page; had the memory come back aligned, there
    // would be no head and 4 tail pages.
    const UINTN TailPages = RealPages - Pages - HeadPages;
    if (TailPages != 0) {
        const EFI_STATUS Status = PeiPagesFree(AlignedMemory + Pages * kPageSize, TailPages);
        ASSERT_EFI_ERROR(Status);
    }
    return reinterpret_cast<VOID*>(AlignedMemory);
}
