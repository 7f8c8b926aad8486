// SMRAM allocation through the SMM system table; frees find their owner by address.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SmmAccess2.h"

namespace {

// Filled once by the constructor and read by BufferIsInSmram on each free. While the count is 0 no
// address is taken for SMRAM, so PoolFree and PagesFree turn to boot services.
EFI_SMRAM_DESCRIPTOR* mSmramRanges = NULL;
UINTN mSmramRangeCount = 0;

constexpr EFI_MEMORY_TYPE kPoolType = EfiRuntimeServicesData;

// Returns NULL both for zero pages, without calling the service, and when the service fails, so
// callers have one value to test.
VOID* AllocatePagesOfType(EFI_MEMORY_TYPE Type, UINTN Pages) {
    if (Pages == 0) {
        return NULL;
    }
    EFI_PHYSICAL_ADDRESS Memory = 0;
    const EFI_STATUS Status = gSmst->SmmAllocatePages(AllocateAnyPages, Type, Pages, &Memory);
    return EFI_ERROR(Status) ? NULL : reinterpret_cast<VOID*>(Memory);
}

} // namespace

// Needs gSmst set beforehand, because the range list is allocated through it. On failure the
// status is returned and the count stays 0.
RETURN_STATUS EFIAPI SmmMemoryAllocationLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE* SystemTable) {
    EFI_SMM_ACCESS2_PROTOCOL* SmmAccess = NULL;
    EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
        const_cast<EFI_GUID*>(&gEfiSmmAccess2ProtocolGuid), NULL, reinterpret_cast<VOID**>(&SmmAccess));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN Size = 0;
    // Called with a size of 0 to learn how large the list is: EFI_BUFFER_TOO_SMALL is the expected
    // answer, and Size then holds the bytes to allocate.
    Status = SmmAccess->GetCapabilities(SmmAccess, &Size, NULL);
    if (!(Status == EFI_BUFFER_TOO_SMALL)) {
        ReportAssert(__FILE__, __LINE__, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
    }
    // The list lives in SMRAM like every allocation here: a free from SMM after ready-to-lock reads it,
    // when boot-services memory is no longer mapped.
    Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, reinterpret_cast<VOID**>(&mSmramRanges));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmramRanges);
    ASSERT_EFI_ERROR(Status);
    mSmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_SUCCESS;
}

RETURN_STATUS EFIAPI SmmMemoryAllocationLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    if (mSmramRanges != NULL) {
        // Freed through gSmst directly, since PoolFree would search the very list being released.
        // Clearing the pointer and the count together keeps later lookups off the freed memory.
        gSmst->SmmFreePool(mSmramRanges);
        mSmramRanges = NULL;
        mSmramRangeCount = 0;
    }
    return EFI_SUCCESS;
}

// TRUE when the whole buffer lies in one range. The sum Buffer + Length is never formed, so it
// cannot wrap, and testing Length first keeps PhysicalSize - Length from going below zero. With a
// range of 0x1000 bytes and a buffer 0xF00 into it, a length of 0x100 passes (0xF00 <= 0xF00) and
// 0x101 does not (0xF00 > 0xEFF).
BOOLEAN EFIAPI BufferIsInSmram(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
    for (UINTN Index = 0; Index < mSmramRangeCount; ++Index) {
        const EFI_SMRAM_DESCRIPTOR& Range = mSmramRanges[Index];
        if (Buffer >= Range.CpuStart && Length <= Range.PhysicalSize &&
            Buffer - Range.CpuStart <= Range.PhysicalSize - Length) {
            return TRUE;
        }
    }
    return FALSE;
}

VOID* EFIAPI PagesAllocate(IN UINTN Pages) {
    return AllocatePagesOfType(EfiRuntimeServicesData, Pages);
}

VOID* EFIAPI CodePagesAllocate(IN UINTN Pages) {
    return AllocatePagesOfType(EfiRuntimeServicesCode, Pages);
}

// Allocates Alignment / EFI_PAGE_SIZE pages too many, then gives back what lies before and after
// the aligned part. For 3 pages at 0x4000 it takes 7; if they start at 0x7F001000, the result is
// 0x7F004000, with 3 head pages and 1 tail page (from 0x7F007000) freed.
VOID* EFIAPI AlignedPagesAllocate(IN UINTN Pages, IN UINTN Alignment) {
    if (Pages == 0) {
        return NULL;
    }
    if (!((Alignment & (Alignment - 1)) == 0)) {
        ReportAssert(__FILE__, __LINE__, "(Alignment & (Alignment - 1)) == 0");
    }
    // Page allocations are page-aligned already. An alignment of 0 passes the power-of-two test
    // and ends up here too.
    if (Alignment <= EFI_PAGE_SIZE) {
        return PagesAllocate(Pages);
    }
    const UINTN AlignmentMask = Alignment - 1;
    const UINTN RealPages = Pages + Alignment / EFI_PAGE_SIZE;
    // Fails when the sum wraps round for a huge page count.
    if (!(RealPages > Pages)) {
        ReportAssert(__FILE__, __LINE__, "RealPages > Pages");
        return NULL;
    }
    EFI_PHYSICAL_ADDRESS Memory = 0;
    if (EFI_ERROR(gSmst->SmmAllocatePages(AllocateAnyPages, kPoolType, RealPages, &Memory))) {
        return NULL;
    }
    const UINTN AlignedMemory = (Memory + AlignmentMask) & ~AlignmentMask;
    const UINTN HeadPages = (AlignedMemory - Memory) / EFI_PAGE_SIZE;
    if (HeadPages != 0) {
        gSmst->SmmFreePages(Memory, HeadPages);
    }
    const UINTN TailStart = AlignedMemory + Pages * EFI_PAGE_SIZE;
    const UINTN TailPages = RealPages - Pages - HeadPages;
    if (TailPages != 0) {
        gSmst->SmmFreePages(TailStart, TailPages);
    }
    return reinterpret_cast<VOID*>(AlignedMemory);
}

// The surplus went back at allocation, so exactly Pages pages are left and an ordinary page free
// is enough.
VOID EFIAPI AlignedPagesFree(IN VOID* Buffer, IN UINTN Pages) {
    PagesFree(Buffer, Pages);
}

VOID* EFIAPI PoolAllocateTyped(IN UINTN AllocationSize) {
    VOID* Memory = NULL;
    const EFI_STATUS Status = gSmst->SmmAllocatePool(kPoolType, AllocationSize, &Memory);
    return EFI_ERROR(Status) ? NULL : Memory;
}

VOID* EFIAPI PoolAllocate(IN UINTN AllocationSize) {
    return PoolAllocateTyped(AllocationSize);
}

VOID* EFIAPI PoolAllocateZeroed(IN UINTN AllocationSize) {
    VOID* Memory = PoolAllocate(AllocationSize);
    return Memory == NULL ? NULL : ZeroMem(Memory, AllocationSize);
}

VOID* EFIAPI PoolAllocateCopy(IN UINTN AllocationSize, IN CONST VOID* Buffer) {
    if (Buffer == NULL) {
        ReportAssert(__FILE__, __LINE__, "Buffer != ((void *) 0)");
        return NULL;
    }
    // The right-hand side is the number of bytes from Buffer to the top of the address space:
    // 0x1000 for a buffer at 0xFFFFFFFFFFFFF000. With NULL refused above, the + 1 cannot wrap to
    // 0.
    if (!(AllocationSize <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1))) {
        ReportAssert(__FILE__, __LINE__, "AllocationSize <= (0xFFFFFFFFFFFFFFFFULL - (UINTN)Buffer + 1)");
    }
    VOID* Memory = PoolAllocate(AllocationSize);
    return Memory == NULL ? NULL : CopyMem(Memory, Buffer, AllocationSize);
}

// Bytes gained by growing read as zero: going from 16 to 64 bytes copies 16 and leaves 48 zeroed.
// If the allocation fails, NULL is returned and the old buffer stays valid and with the caller.
VOID* EFIAPI PoolReallocate(IN UINTN OldSize, IN UINTN NewSize, IN VOID* OldBuffer OPTIONAL) {
    VOID* NewBuffer = PoolAllocateZeroed(NewSize);
    if (NewBuffer != NULL && OldBuffer != NULL) {
        CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
        PoolFree(OldBuffer);
    }
    return NewBuffer;
}

VOID EFIAPI PoolFree(IN VOID* Buffer) {
    const auto Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer);
    // The size of a pool buffer is not known here, so its first byte decides which allocator it
    // belongs to.
    const EFI_STATUS Status =
        BufferIsInSmram(Address, 1) ? gSmst->SmmFreePool(Buffer) : gBS->FreePool(Buffer);
    ASSERT_EFI_ERROR(Status);
}

VOID EFIAPI PagesFree(IN VOID* Buffer, IN UINTN Pages) {
    if (!(Pages != 0)) {
        ReportAssert(__FILE__, __LINE__, "Pages != 0");
    }
    const auto Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer);
    // The whole run of pages has to be inside one SMRAM range to go back to the SMM table;
    // otherwise boot services get it.
    const EFI_STATUS Status = BufferIsInSmram(Address, Pages * EFI_PAGE_SIZE)
                                  ? gSmst->SmmFreePages(Address, Pages)
                                  : gBS->FreePages(Address, Pages);
    ASSERT_EFI_ERROR(Status);
}
