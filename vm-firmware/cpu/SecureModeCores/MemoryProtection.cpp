// Memory protection of SMM: the UEFI memory map captured at ready-to-lock, and the remaining tasks that
// the first SMI after it runs: non-SMRAM memory not executable, the not-present memory types, untested
// reserved GCD ranges and read-only runtime ranges not present, the SMM memory attributes table applied,
// tiles, GDT and IDT protected, and the page tables read-only.
#include "Guid/MemoryAttributesTable.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Pi/PiDxeServices.h"
#include "Platform/CpuInstructions.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

// Works in two phases joined by global state. GetUefiMemoryMap runs as a notification while boot
// services can still be called, copies the memory map, the matching GCD ranges and the memory
// attributes table into the globals below, and sets mSmmReadyToLock. PerformRemainingTasks later
// finds that flag, waits for the other processors, turns the copies into page attributes, makes
// the page tables read-only and clears the flag. The order matters: the attribute changes edit the
// page tables and so come before the tables themselves are protected.
VOID SetPageTableReadOnly();

// Sorted and merged copy of the UEFI memory map; NULL until GetUefiMemoryMap has run, in which
// case the map step is skipped. Walk it with mUefiDescriptorSize, not with sizeof.
EFI_MEMORY_DESCRIPTOR* mUefiMemoryMap = NULL;
UINTN mUefiMemoryMapSize = 0;
UINTN mUefiDescriptorSize = 0;
// Holds only the GCD descriptors that passed the filter in GetUefiMemoryMap, not the whole GCD
// map.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR* mGcdMemSpace = NULL;
UINTN mGcdMemNumberOfDesc = 0;
EFI_MEMORY_ATTRIBUTES_TABLE* mUefiMemoryAttributesTable = NULL;

namespace {

// Decides both which descriptors may be merged and which are unmapped. Types not listed, such as
// runtime services, reserved memory, ACPI NVS and memory-mapped I/O, return FALSE and are left
// alone by the map step.
BOOLEAN IsNotPresentType(UINT32 Type) {
    switch (Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
        return TRUE;
    default:
        return FALSE;
    }
}

// Steps by the reported size in bytes, because UEFI allows descriptors longer than the structure
// declared here; plain pointer arithmetic would land inside an entry.
EFI_MEMORY_DESCRIPTOR* NextDescriptor(EFI_MEMORY_DESCRIPTOR* Descriptor, UINTN Size) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(Descriptor) + Size);
}

// Sorts in place by exchange: each position A is swapped with any later entry that starts lower.
// Starts 3, 1, 2 become 1, 3, 2 in the first pass and 1, 2, 3 in the second. MergeMemoryMap relies
// on this order, since it compares neighbours only.
VOID SortMemoryMap(EFI_MEMORY_DESCRIPTOR* Map, UINTN MapSize, UINTN DescriptorSize) {
    auto* End = reinterpret_cast<UINT8*>(Map) + MapSize;
    // Holds one whole descriptor during a swap, so DescriptorSize must not exceed 64.
    UINT8 Temp[64];
    for (auto* A = Map; reinterpret_cast<UINT8*>(A) < End; A = NextDescriptor(A, DescriptorSize)) {
        for (auto* B = NextDescriptor(A, DescriptorSize); reinterpret_cast<UINT8*>(B) < End;
             B = NextDescriptor(B, DescriptorSize)) {
            if (B->PhysicalStart < A->PhysicalStart) {
                CopyMem(Temp, A, DescriptorSize);
                CopyMem(A, B, DescriptorSize);
                CopyMem(B, Temp, DescriptorSize);
            }
        }
    }
}

// Runs of adjacent descriptors of not-present types become one.
UINTN MergeMemoryMap(EFI_MEMORY_DESCRIPTOR* Map, UINTN MapSize, UINTN DescriptorSize) {
    auto* End = reinterpret_cast<UINT8*>(Map) + MapSize;
    auto* Out = Map;
    for (auto* In = Map; reinterpret_cast<UINT8*>(In) < End;) {
        // Out never runs ahead of In, so compacting in place does not overwrite an entry that is
        // still to be read.
        CopyMem(Out, In, DescriptorSize);
        auto* Next = NextDescriptor(In, DescriptorSize);
        // The types may differ, as the run is unmapped as a whole; the merged entry keeps the
        // first type. Two pages at 0x1000 end at 0x3000, so a one-page entry starting there joins
        // them and NumberOfPages becomes 3.
        while (reinterpret_cast<UINT8*>(Next) < End && IsNotPresentType(Out->Type) &&
               IsNotPresentType(Next->Type) &&
               Out->PhysicalStart + Out->NumberOfPages * EFI_PAGE_SIZE == Next->PhysicalStart) {
            Out->NumberOfPages += Next->NumberOfPages;
            Next = NextDescriptor(Next, DescriptorSize);
        }
        In = Next;
        Out = NextDescriptor(Out, DescriptorSize);
    }
    // The result is the new map size in bytes, not a count of descriptors.
    return static_cast<UINTN>(reinterpret_cast<UINT8*>(Out) - reinterpret_cast<UINT8*>(Map));
}

// Applies the attributes only where the range overlaps a Map entry. For a range 0x2000 to 0x5000
// and an entry 0x1000 to 0x4000, From is 0x2000 and To is 0x4000, so 0x2000 bytes are changed.
// Entries without overlap give From >= To and are skipped.
VOID SetIfMapped(UINT64 Base, UINT64 Length, UINT64 Attributes, const IA32_MAP_ENTRY* Map, UINTN Count) {
    const UINT64 End = Base + Length;
    for (UINTN Index = 0; Index < Count; ++Index) {
        const UINT64 From = Map[Index].LinearAddress > Base ? Map[Index].LinearAddress : Base;
        const UINT64 MapEnd = Map[Index].LinearAddress + Map[Index].Length;
        const UINT64 To = MapEnd < End ? MapEnd : End;
        if (From < To) {
            SmmSetMemoryAttributes(From, To - From, Attributes);
        }
    }
}

VOID UpdateUefiMemMapAttributes() {
    DEBUG((DEBUG_INFO, "UpdateUefiMemMapAttributes Start...\n"));
    // Gaps between SMRAM ranges and above the last one: not executable.
    const UINT64 MaxLength = 1ull << mPhysicalAddressBits;
    // Each gap runs from the end of one range to the start of the next, so the ranges must be in
    // ascending order. The last one runs up to the limit of the physical address width. Memory
    // below the first range is not covered by this loop.
    for (UINTN Index = 0; Index < mSmmCpuSmramRangeCount; ++Index) {
        const UINT64 Base = mSmmCpuSmramRanges[Index].CpuStart + mSmmCpuSmramRanges[Index].PhysicalSize;
        const UINT64 Limit =
            Index + 1 < mSmmCpuSmramRangeCount ? mSmmCpuSmramRanges[Index + 1].CpuStart : MaxLength;
        // Adjacent ranges leave no gap; the test also keeps the unsigned subtraction from
        // wrapping.
        if (Limit > Base) {
            const EFI_STATUS Status = SmmSetMemoryAttributes(Base, Limit - Base, EFI_MEMORY_XP);
            ASSERT_EFI_ERROR(Status);
        }
    }
    if (mUefiMemoryMap != NULL) {
        auto* End = reinterpret_cast<UINT8*>(mUefiMemoryMap) + mUefiMemoryMapSize;
        for (auto* D = mUefiMemoryMap; reinterpret_cast<UINT8*>(D) < End;
             D = NextDescriptor(D, mUefiDescriptorSize)) {
            // EFI_MEMORY_RP makes the pages not present, so an access from SMM faults instead of
            // reading or writing them. The status is only logged, and a failed range does not stop
            // the loop.
            if (IsNotPresentType(D->Type)) {
                const EFI_STATUS Status =
                    SmmSetMemoryAttributes(D->PhysicalStart, D->NumberOfPages * EFI_PAGE_SIZE, EFI_MEMORY_RP);
                DEBUG((DEBUG_INFO, "UefiMemory protection: 0x%lx - 0x%lx %r\n", D->PhysicalStart,
                       D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE, Status));
            }
        }
    }
    for (UINTN Index = 0; Index < mGcdMemNumberOfDesc; ++Index) {
        const EFI_STATUS Status = SmmSetMemoryAttributes(mGcdMemSpace[Index].BaseAddress,
                                                         mGcdMemSpace[Index].Length, EFI_MEMORY_RP);
        DEBUG((DEBUG_INFO, "GcdMemory protection: 0x%lx - 0x%lx %r\n", mGcdMemSpace[Index].BaseAddress,
               mGcdMemSpace[Index].BaseAddress + mGcdMemSpace[Index].Length, Status));
    }
    if (mUefiMemoryAttributesTable != NULL) {
        // The descriptors follow the table header directly, and the table gives its own stride in
        // DescriptorSize.
        auto* D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(mUefiMemoryAttributesTable + 1);
        for (UINT32 Index = 0; Index < mUefiMemoryAttributesTable->NumberOfEntries; ++Index) {
            if ((D->Type == EfiRuntimeServicesCode || D->Type == EfiRuntimeServicesData) &&
                (D->Attribute & EFI_MEMORY_RO) != 0) {
                const EFI_STATUS Status =
                    SmmSetMemoryAttributes(D->PhysicalStart, D->NumberOfPages * EFI_PAGE_SIZE, EFI_MEMORY_RP);
                DEBUG((DEBUG_INFO, "UefiMemoryAttribute protection: 0x%lx - 0x%lx %r\n", D->PhysicalStart,
                       D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE, Status));
            }
            D = NextDescriptor(D, mUefiMemoryAttributesTable->DescriptorSize);
        }
    }
    DEBUG((DEBUG_INFO, "UpdateUefiMemMapAttributes Done.\n"));
}

// Sets the final attributes of the per-processor SMI entry tiles: the first page is executable and
// read-only, the data after it writable and not executable. It runs after the attributes table has
// been applied, so these settings win where both cover a page.
VOID PatchSmmSaveStateMap() {
    DEBUG((DEBUG_INFO, "PatchSmmSaveStateMap:\n"));
    const UINTN TileSize = 0x2000;
    // Goes up to the maximum count, so slots without a processor get their tiles protected too.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        const UINTN Tile = static_cast<UINTN>(mCpuHotPlugData.SmBase[Index]) + SMI_ENTRY_TILE_OFFSET;
        SmmClearMemoryAttributes(Tile, EFI_PAGE_SIZE, EFI_MEMORY_XP);
        SmmSetMemoryAttributes(Tile, EFI_PAGE_SIZE, EFI_MEMORY_RO);
        // With 0x1000-byte pages, each tile but the last has 0x2000 - 0x1000 = 0x1000 bytes of
        // data; the last takes 0x7000.
        const UINTN DataSize = Index + 1 < mMaxNumberOfCpus ? TileSize - EFI_PAGE_SIZE : 0x7000;
        SmmClearMemoryAttributes(Tile + EFI_PAGE_SIZE, DataSize, EFI_MEMORY_RO);
        SmmSetMemoryAttributes(Tile + EFI_PAGE_SIZE, DataSize, EFI_MEMORY_XP);
    }
    SmmCpuFlushTlbAll();
}

VOID PatchGdtIdtMap() {
    DEBUG((DEBUG_INFO, "PatchGdtIdtMap - GDT:\n"));
    // The size is rounded up to whole pages, because attributes apply per page. Only execution is
    // removed here; the tables are not made read-only.
    SmmSetMemoryAttributes(reinterpret_cast<UINTN>(GdtTssTables()),
                           (GdtTssTablesSize() + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1), EFI_MEMORY_XP);
    DEBUG((DEBUG_INFO, "PatchGdtIdtMap - IDT:\n"));
    // An IDT limit is the offset of the last byte, hence the + 1. A limit of 0xFFF gives 0x1000
    // bytes, which is exactly one page after rounding.
    SmmSetMemoryAttributes(gcSmiIdtr.Base, (gcSmiIdtr.Limit + 1 + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1),
                           EFI_MEMORY_XP);
}

VOID ApplySmmMemoryAttributesTable() {
    EFI_MEMORY_ATTRIBUTES_TABLE* Table = NULL;
    // The loop doesn't stop at a match, so the last matching table wins. Without one the function
    // returns before the tiles, GDT and IDT are patched.
    for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; ++Index) {
        if (CompareGuid(&gSmst->SmmConfigurationTable[Index].VendorGuid, &gSmmMemoryAttributesTableGuid)) {
            Table =
                static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(gSmst->SmmConfigurationTable[Index].VendorTable);
        }
    }
    if (Table == NULL) {
        return;
    }
    DEBUG((DEBUG_INFO, "MemoryAttributesTable:\n"));
    DEBUG((DEBUG_INFO, "  Version                   - 0x%08x\n", Table->Version));
    DEBUG((DEBUG_INFO, "  NumberOfEntries           - 0x%08x\n", Table->NumberOfEntries));
    DEBUG((DEBUG_INFO, "  DescriptorSize            - 0x%08x\n", Table->DescriptorSize));
    auto* D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Table + 1);
    for (UINT32 Index = 0; Index < Table->NumberOfEntries; ++Index) {
        DEBUG((DEBUG_INFO, "Entry (0x%x)\n", Index));
        DEBUG((DEBUG_INFO, "  Type              - 0x%x\n", D->Type));
        DEBUG((DEBUG_INFO, "  PhysicalStart     - 0x%016lx\n", D->PhysicalStart));
        DEBUG((DEBUG_INFO, "  VirtualStart      - 0x%016lx\n", D->VirtualStart));
        DEBUG((DEBUG_INFO, "  NumberOfPages     - 0x%016lx\n", D->NumberOfPages));
        DEBUG((DEBUG_INFO, "  Attribute         - 0x%016lx\n", D->Attribute));
        D = NextDescriptor(D, Table->DescriptorSize);
    }
    UINTN Count = 0;
    IA32_MAP_ENTRY* Map = NULL;
    // The first call passes no buffer and only asks for the number of entries. While the buffer is
    // reported as too small, it is freed and allocated again with the updated Count. If the first
    // call succeeds, Map stays NULL and Count is the only result.
    RETURN_STATUS Status = PagingRangeParse(CpuReadCr3(), mPagingMode, NULL, &Count);
    while (Status == RETURN_BUFFER_TOO_SMALL) {
        if (Map != NULL) {
            PoolFree(Map);
        }
        Map = static_cast<IA32_MAP_ENTRY*>(PoolAllocate(Count * sizeof(IA32_MAP_ENTRY)));
        if (Map == NULL) {
            ReportAssert(__FILE__, __LINE__, "Map != ((void *) 0)");
            return;
        }
        Status = PagingRangeParse(CpuReadCr3(), mPagingMode, Map, &Count);
    }
    ASSERT_RETURN_ERROR(Status);
    D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Table + 1);
    for (UINT32 Index = 0; Index < Table->NumberOfEntries; ++Index) {
        DEBUG((DEBUG_VERBOSE, "SetAttribute: Memory Entry - 0x%lx, 0x%x\n", D->PhysicalStart,
               (UINT32)D->NumberOfPages));
        // Keeps only the three access bits; other bits in the descriptor are not page protections
        // to apply here.
        UINT64 Attributes = D->Attribute & (EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO);
        // An entry without access bits gets a default by type: code becomes read-only, anything
        // else not executable. Thus no entry is left both writable and executable.
        if (Attributes == 0) {
            if (D->Type == EfiRuntimeServicesCode) {
                Attributes = EFI_MEMORY_RO;
            } else {
                if (!((D->Type == EfiRuntimeServicesData) || (D->Type == EfiConventionalMemory))) {
                    ReportAssert(__FILE__, __LINE__,
                                 "(MemoryMap->Type == EfiRuntimeServicesData) || (MemoryMap->Type == "
                                 "EfiConventionalMemory)");
                }
                Attributes = EFI_MEMORY_XP;
            }
        }
        SetIfMapped(D->PhysicalStart, D->NumberOfPages * EFI_PAGE_SIZE, Attributes, Map, Count);
        D = NextDescriptor(D, Table->DescriptorSize);
    }
    if (Map != NULL) {
        PoolFree(Map);
    }
    PatchSmmSaveStateMap();
    PatchGdtIdtMap();
}

VOID SetPageTableAttributes() {
    DEBUG((DEBUG_INFO, "SetPageTableAttributes\n"));
    const UINTN Cr0 = CpuReadCr0();
    // With CR0.WP set, even supervisor writes to read-only pages fault. Clearing it lets
    // SetPageTableReadOnly go on editing tables that it has already made read-only.
    CpuWriteCr0(Cr0 & ~static_cast<UINTN>(CR0_WP));
    DEBUG((DEBUG_INFO, "Start...\n"));
    SetPageTableReadOnly();
    mIsReadOnlyPageTable = TRUE;
    // Restores the saved value, not a fixed one, so WP returns to the state it had on entry. The
    // TLB flushes follow, so that no translation cached earlier keeps a page-table page writable.
    CpuWriteCr0(Cr0);
    CpuFlushTlb();
    SmmCpuFlushTlbAll();
}

} // namespace

EFI_STATUS EFIAPI GetUefiMemoryMap(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    DEBUG((DEBUG_INFO, "GetUefiMemoryMap\n"));
    UINTN MapSize = 0;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    // A zero-sized buffer must fail with EFI_BUFFER_TOO_SMALL, which fills in the size needed.
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (!(Status == EFI_BUFFER_TOO_SMALL)) {
        ReportAssert(__FILE__, __LINE__, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
    }
    EFI_MEMORY_DESCRIPTOR* MemoryMap = NULL;
    // Allocating the buffer can itself add entries to the map, so the second query may again be
    // too small. The loop then frees the buffer and retries with the larger MapSize.
    do {
        Status = gBS->AllocatePool(EfiBootServicesData, MapSize, reinterpret_cast<VOID**>(&MemoryMap));
        if (MemoryMap == NULL) {
            ReportAssert(__FILE__, __LINE__, "MemoryMap != ((void *) 0)");
            return EFI_OUT_OF_RESOURCES;
        }
        Status = gBS->GetMemoryMap(&MapSize, MemoryMap, &MapKey, &DescriptorSize, &DescriptorVersion);
        if (EFI_ERROR(Status)) {
            gBS->FreePool(MemoryMap);
            MemoryMap = NULL;
        }
    } while (Status == EFI_BUFFER_TOO_SMALL);
    // Only an error other than a too-small buffer leaves the loop with MemoryMap NULL. The
    // function returns before mSmmReadyToLock is set, so the remaining tasks are not started.
    if (MemoryMap == NULL) {
        return Status;
    }
    SortMemoryMap(MemoryMap, MapSize, DescriptorSize);
    // Merging only shrinks the map, so the copy below takes the reduced size.
    MapSize = MergeMemoryMap(MemoryMap, MapSize, DescriptorSize);
    mUefiMemoryMapSize = MapSize;
    mUefiDescriptorSize = DescriptorSize;
    mUefiMemoryMap = static_cast<EFI_MEMORY_DESCRIPTOR*>(PoolAllocateCopy(MapSize, MemoryMap));
    if (mUefiMemoryMap == NULL) {
        ReportAssert(__FILE__, __LINE__, "mUefiMemoryMap != ((void *) 0)");
    }
    gBS->FreePool(MemoryMap);

    // The GCD: reserved ranges present and initialised but not tested.
    UINTN NumberOfDescriptors = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* MemSpaceMap = NULL;
    if (gDS != NULL && gDS->GetMemorySpaceMap != NULL &&
        !EFI_ERROR(gDS->GetMemorySpaceMap(&NumberOfDescriptors, &MemSpaceMap))) {
        const UINT64 Wanted = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED;
        mGcdMemNumberOfDesc = 0;
        for (UINTN Index = 0; Index < NumberOfDescriptors; ++Index) {
            const auto& D = MemSpaceMap[Index];
            // Masking with all three bits and comparing with Wanted demands present and
            // initialised, and demands that tested is clear. The same filter must stand in the
            // second pass, or the count and the array would disagree.
            if (D.GcdMemoryType == EfiGcdMemoryTypeReserved &&
                (D.Capabilities & (Wanted | EFI_MEMORY_TESTED)) == Wanted) {
                ++mGcdMemNumberOfDesc;
            }
        }
        if (mGcdMemNumberOfDesc != 0) {
            mGcdMemSpace = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(
                PoolAllocate(mGcdMemNumberOfDesc * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)));
            if (mGcdMemSpace == NULL) {
                ReportAssert(__FILE__, __LINE__, "mGcdMemSpace != ((void *) 0)");
            } else {
                UINTN Out = 0;
                for (UINTN Index = 0; Index < NumberOfDescriptors; ++Index) {
                    const auto& D = MemSpaceMap[Index];
                    if (D.GcdMemoryType == EfiGcdMemoryTypeReserved &&
                        (D.Capabilities & (Wanted | EFI_MEMORY_TESTED)) == Wanted) {
                        mGcdMemSpace[Out++] = D;
                    }
                }
            }
        }
        gBS->FreePool(MemSpaceMap);
    }
    // The UEFI memory attributes table.
    for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
        if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiMemoryAttributesTableGuid)) {
            const auto* Table =
                static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(gST->ConfigurationTable[Index].VendorTable);
            // The entry stride comes from the table: 10 entries of 48 bytes add 480 bytes to the
            // header size.
            const UINTN Size =
                sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + Table->NumberOfEntries * Table->DescriptorSize;
            mUefiMemoryAttributesTable =
                static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(PoolAllocateCopy(Size, Table));
            if (mUefiMemoryAttributesTable == NULL) {
                ReportAssert(__FILE__, __LINE__, "mUefiMemoryAttributesTable != ((void *) 0)");
            }
        }
    }
    // Set last, once the captures above are finished, because PerformRemainingTasks acts on the
    // globals as soon as it sees this flag.
    mSmmReadyToLock = TRUE;
    return EFI_SUCCESS;
}

VOID PerformRemainingTasks() {
    if (!mSmmReadyToLock) {
        return;
    }
    // The other processors should be in SMM before the mappings change. A failed wait is logged
    // and the protection is applied all the same.
    if (EFI_ERROR(MervoSmmWaitForAllApArrival(&mSmmCpuRendezvous, TRUE))) {
        DEBUG((DEBUG_ERROR, "PerformRemainingTasks: fail to wait for all AP check in SMM!\n"));
    }
    UpdateUefiMemMapAttributes();
    ApplySmmMemoryAttributesTable();
    SetPageTableAttributes();
    ConfigSmmCodeAccessCheck();
    // Clearing the flag makes the work run once per notification; later calls return at the top.
    mSmmReadyToLock = FALSE;
}

namespace {

VOID EFIAPI ConfigSmmCodeAccessCheckOnCurrentProcessor(IN VOID*) {
    // The platform has no SMM code-access check: the step only releases the lock.
    SpinLockRelease(mSmmCpuSemaphores.CodeAccessCheckLock);
}

} // namespace

// Runs the step on one processor at a time, with the lock as a completion signal: this processor
// acquires it and the procedure on the target releases it. The lock must therefore be free on
// entry and may be released by a processor other than the one that took it.
VOID ConfigSmmCodeAccessCheck() {
    if (!mSmmCodeAccessCheckEnable) {
        return;
    }
    SpinLockAcquire(mSmmCpuSemaphores.CodeAccessCheckLock);
    ConfigSmmCodeAccessCheckOnCurrentProcessor(NULL);
    for (UINTN Index = 0; Index < gSmst->NumberOfCpus; ++Index) {
        if (Index == gSmst->CurrentlyExecutingCpu ||
            gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId == INVALID_APIC_ID) {
            continue;
        }
        SpinLockAcquire(mSmmCpuSemaphores.CodeAccessCheckLock);
        // A processor that wasn't started will not release the lock, so it is released here;
        // otherwise the next acquire would spin for ever.
        if (EFI_ERROR(gSmst->SmmStartupThisAp(ConfigSmmCodeAccessCheckOnCurrentProcessor, Index, NULL))) {
            SpinLockRelease(mSmmCpuSemaphores.CodeAccessCheckLock);
            continue;
        }
        // This second acquire succeeds only after the target has released the lock, so it waits
        // for the procedure to finish. The release then leaves the lock free for the next round.
        SpinLockAcquire(mSmmCpuSemaphores.CodeAccessCheckLock);
        SpinLockRelease(mSmmCpuSemaphores.CodeAccessCheckLock);
    }
}
