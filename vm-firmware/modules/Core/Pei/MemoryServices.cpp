// PEI memory: permanent memory installed by a PEIM, pages carved from the top of the free range (described
// by memory allocation HOBs), pool as HOBs at the end of the list. Freed pages stay described with memory
// type 7 and are reused, merged with their neighbours, when the bump allocation fails.
#include "PhaseOneKernel.h"

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINT64 kPageMask = kPageSize - 1;
// A pool block is a HOB, and a HOB's length field is 16 bits wide: 0xFFF0 plus the 8-byte pool
// header is 0xFFF8, so the cast to UINT16 in PeiAllocatePool loses nothing.
constexpr UINTN kMaxPoolSize = 0xFFF0;

EFI_HOB_MEMORY_ALLOCATION* AllocationHobAt(VOID* Hob) {
    return static_cast<EFI_HOB_MEMORY_ALLOCATION*>(Hob);
}

// Steps by the length stored in the HOB, so a length of 0 would give the same HOB back; the loops
// test HobLength before they step.
EFI_HOB_GENERIC_HEADER* HobNext(EFI_HOB_GENERIC_HEADER* Hob) {
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength);
}

// Calls Visit for every memory allocation HOB of the list (type 2), in list order; stops when it returns
// TRUE and returns that HOB.
template <typename Visitor>
EFI_HOB_MEMORY_ALLOCATION* AllocationHobsWalk(CoreInstance* Instance, Visitor&& Visit) {
    // The length test ends the walk on a damaged HOB, where it would otherwise stand still or land
    // inside a header. Visit may change a HOB's type, as the merge below does, but not its length,
    // because the step to the next HOB is taken after Visit returns.
    for (auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Instance->HobList);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = HobNext(Hob)) {
        if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION && Visit(AllocationHobAt(Hob))) {
            return AllocationHobAt(Hob);
        }
    }
    return NULL;
}

// The types a caller may ask for. EfiConventionalMemory falls to the default and is refused, which
// keeps a live allocation from looking like a freed range to IsFreed.
BOOLEAN MemoryTypeAllocatable(EFI_MEMORY_TYPE MemoryType) {
    switch (MemoryType) {
    case EfiReservedMemoryType:
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
        return TRUE;
    default:
        return FALSE;
    }
}

// The free range that pages come from: permanent memory between InstallPeiMemory and the migration, the
// hand-off HOB's free memory otherwise.
struct FreeRange {
    // Pointers rather than copies: a caller that moves *Top changes the instance or the hand-off
    // HOB itself. Pages are taken downwards from Top, and Bottom is the limit they must not cross.
    EFI_PHYSICAL_ADDRESS* Top;
    EFI_PHYSICAL_ADDRESS* Bottom;
};

// In the window before the migration, new pages already come from permanent memory, so
// PagesMigrate has no need to move them. Outside that window HobList is dereferenced, so callers
// check it for NULL first.
FreeRange FreeRangeOf(CoreInstance* Instance) {
    if (Instance->MemoryMigrationPending && !Instance->PeiMemoryInstalled) {
        return {&Instance->FreePhysicalMemoryTop, &Instance->PhysicalMemoryBegin};
    }
    return {&Instance->HobList->EfiFreeMemoryTop, &Instance->HobList->EfiFreeMemoryBottom};
}

BOOLEAN IsFreed(const EFI_HOB_MEMORY_ALLOCATION* Hob) {
    return Hob->AllocDescriptor.MemoryType == EfiConventionalMemory;
}

// Narrows Hob to [Base, Base + Bytes) with MemoryType; the parts before and after keep the old type in HOBs
// of their own.
VOID AllocationHobSplit(CoreInstance* Instance, EFI_HOB_MEMORY_ALLOCATION* Hob, EFI_PHYSICAL_ADDRESS Base,
                        UINT64 Bytes, EFI_MEMORY_TYPE MemoryType) {
    // The old bounds and type are read first because the pieces are computed from them. Hob itself
    // becomes the middle part, so a caller's pointer still names the carved range, which
    // PeiFreePagesService relies on. Example: [0x100000, 0x105000) split at 0x102000 with 0x1000
    // bytes gives new HOBs for [0x103000, 0x105000) and [0x100000, 0x102000).
    const EFI_PHYSICAL_ADDRESS HobBase = Hob->AllocDescriptor.MemoryBaseAddress;
    const EFI_PHYSICAL_ADDRESS HobEnd = HobBase + Hob->AllocDescriptor.MemoryLength;
    const auto OldType = static_cast<EFI_MEMORY_TYPE>(Hob->AllocDescriptor.MemoryType);
    if (Base + Bytes < HobEnd) {
        AllocationHobBuild(Instance, Base + Bytes, HobEnd - (Base + Bytes), OldType, NULL);
    }
    if (Base > HobBase) {
        AllocationHobBuild(Instance, HobBase, Base - HobBase, OldType, NULL);
    }
    Hob->AllocDescriptor.MemoryBaseAddress = Base;
    Hob->AllocDescriptor.MemoryLength = Bytes;
    Hob->AllocDescriptor.MemoryType = MemoryType;
}

// Pages from memory freed earlier: the first freed range that holds them gives its top pages; when none
// does, adjacent freed ranges are merged and the search repeated.
EFI_STATUS FreedPagesSearch(CoreInstance* Instance, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                            EFI_PHYSICAL_ADDRESS* Memory) {
    // A page count whose byte size does not fit 64 bits could match any range.
    if (Pages > MAX_UINT64 / kPageSize) {
        return EFI_OUT_OF_RESOURCES;
    }
    const UINT64 Bytes = Pages * kPageSize;
    for (;;) {
        EFI_PHYSICAL_ADDRESS Candidate = 0;
        EFI_HOB_MEMORY_ALLOCATION* Winner = AllocationHobsWalk(Instance, [&](EFI_HOB_MEMORY_ALLOCATION* Hob) {
            // The length test also keeps the subtraction below from wrapping. With base 0x100000,
            // length 0x5000 and 0x2000 bytes wanted, the candidate is 0x103000, and [0x100000,
            // 0x103000) stays freed.
            if (!IsFreed(Hob) || Hob->AllocDescriptor.MemoryLength < Bytes) {
                return FALSE;
            }
            const EFI_PHYSICAL_ADDRESS Base = Hob->AllocDescriptor.MemoryBaseAddress;
            Candidate = (Base + Hob->AllocDescriptor.MemoryLength - Bytes) & ~kPageMask;
            // Rounding down to a page can fall below a base that is not page aligned; such a range
            // is passed over.
            return Candidate >= Base ? TRUE : FALSE;
        });
        if (Winner != NULL) {
            AllocationHobSplit(Instance, Winner, Candidate, Bytes, MemoryType);
            *Memory = Candidate;
            return EFI_SUCCESS;
        }
        BOOLEAN Merged = FALSE;
        // One pair is merged per round and the search starts again. Each merge leaves one freed
        // HOB fewer, so the outer loop comes to an end.
        AllocationHobsWalk(Instance, [&](EFI_HOB_MEMORY_ALLOCATION* First) {
            if (!IsFreed(First)) {
                return FALSE;
            }
            const EFI_PHYSICAL_ADDRESS FirstBase = First->AllocDescriptor.MemoryBaseAddress;
            const EFI_PHYSICAL_ADDRESS FirstEnd = FirstBase + First->AllocDescriptor.MemoryLength;
            // Starting after First is enough to meet each pair, because the test below accepts a
            // neighbour on either side.
            for (auto* Hob = HobNext(&First->Header); Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
                                                      Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
                 Hob = HobNext(Hob)) {
                if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION || !IsFreed(AllocationHobAt(Hob))) {
                    continue;
                }
                EFI_HOB_MEMORY_ALLOCATION_HEADER& Later = AllocationHobAt(Hob)->AllocDescriptor;
                const EFI_PHYSICAL_ADDRESS LaterEnd = Later.MemoryBaseAddress + Later.MemoryLength;
                if (LaterEnd != FirstBase && Later.MemoryBaseAddress != FirstEnd) {
                    continue;
                }
                // The later HOB absorbs the earlier one. First [0x100000, 0x102000) and Later
                // [0x102000, 0x103000) give length 0x3000, and the base drops to 0x100000; when
                // Later lies below First, its base is already right.
                Later.MemoryLength += First->AllocDescriptor.MemoryLength;
                if (FirstBase < Later.MemoryBaseAddress) {
                    Later.MemoryBaseAddress = FirstBase;
                }
                // The HOB keeps its place and length, so the list can still be walked across it,
                // and AllocationHobBuild can take it for a new range.
                First->Header.HobType = EFI_HOB_TYPE_UNUSED;
                Merged = TRUE;
                return TRUE;
            }
            return FALSE;
        });
        if (!Merged) {
            return EFI_NOT_FOUND;
        }
    }
}

} // namespace

// Looks for a retired HOB in the list before asking HobCreate for a new one, so repeated splits
// and merges do not lengthen the list each time. Base and Length must both be multiples of the
// page size.
EFI_STATUS AllocationHobBuild(CoreInstance* Instance, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                              EFI_MEMORY_TYPE MemoryType, CONST EFI_GUID* Name) {
    ASSERT((Base & kPageMask) == 0 && (Length & kPageMask) == 0);
    EFI_HOB_MEMORY_ALLOCATION* Hob = NULL;
    for (auto* Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Instance->HobList);
         Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
         Header->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Header = HobNext(Header)) {
        // The size has to match exactly: a HOB of another length could not hold the record without
        // changing where the next HOB starts.
        if (Header->HobType == EFI_HOB_TYPE_UNUSED &&
            Header->HobLength == sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
            Header->HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
            Hob = AllocationHobAt(Header);
            break;
        }
    }
    if (Hob == NULL) {
        VOID* Created = NULL;
        const EFI_STATUS Status =
            HobCreate(Instance, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &Created);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        Hob = AllocationHobAt(Created);
    }
    if (Name != NULL) {
        CopyMem(&Hob->AllocDescriptor.Name, Name, sizeof(EFI_GUID));
    } else {
        // A reused HOB still carries the fields of its former range, so the name is cleared when
        // none is given and the rest is written afresh.
        ZeroMem(&Hob->AllocDescriptor.Name, sizeof(EFI_GUID));
    }
    Hob->AllocDescriptor.MemoryBaseAddress = Base;
    Hob->AllocDescriptor.MemoryLength = Length;
    Hob->AllocDescriptor.MemoryType = MemoryType;
    ZeroMem(Hob->AllocDescriptor.Reserved, sizeof(Hob->AllocDescriptor.Reserved));
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiInstallPeiMemory(IN CONST EFI_PEI_SERVICES** PeiServices,
                                      IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    DEBUG((DEBUG_INFO, "PeiInstallPeiMemory MemoryBegin 0x%LX, MemoryLength 0x%LX\n", MemoryBegin,
           MemoryLength));
    if (Instance->PeiMemoryInstalled) {
        DEBUG((DEBUG_ERROR, "ERROR: PeiInstallPeiMemory is called more than once!\n"));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return EFI_SUCCESS;
    }
    // Just records the range; StackAndHeapMigrate does the move later, once it sees
    // MemoryMigrationPending. The free top starts at the end of the range, for example 0x3F00000
    // plus 0x100000 gives 0x4000000, and pages are taken downwards from there.
    Instance->PhysicalMemoryBegin = MemoryBegin;
    Instance->PhysicalMemorySize = MemoryLength;
    Instance->FreePhysicalMemoryTop = MemoryBegin + MemoryLength;
    Instance->MemoryMigrationPending = TRUE;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiAllocatePagesService(IN CONST EFI_PEI_SERVICES** PeiServices,
                                          IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                          OUT EFI_PHYSICAL_ADDRESS* Memory) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (!MemoryTypeAllocatable(MemoryType) || Memory == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (Instance->HobList == NULL) {
        return EFI_NOT_AVAILABLE_YET;
    }
    const FreeRange Range = FreeRangeOf(Instance);
    // Brings the top down to a page boundary: 0x7F80 has padding 0xF80 and becomes 0x7000. The
    // test against the free size comes first, so that the top cannot pass the bottom.
    const UINT64 Padding = *Range.Top & kPageMask;
    if (Padding > *Range.Top - *Range.Bottom) {
        DEBUG((DEBUG_ERROR, "AllocatePages failed: Out of space after padding.\n"));
        return EFI_OUT_OF_RESOURCES;
    }
    *Range.Top -= Padding;
    const UINT64 Free = *Range.Top - *Range.Bottom;
    const UINT64 RemainingPages = Free / kPageSize;
    // The allocation HOB needs 48 bytes; when every free page is taken they come from below the last page.
    if (Pages < RemainingPages ||
        (Pages == RemainingPages && Free % kPageSize >= sizeof(EFI_HOB_MEMORY_ALLOCATION))) {
        *Range.Top -= Pages * kPageSize;
        *Memory = *Range.Top;
        return AllocationHobBuild(Instance, *Memory, Pages * kPageSize, MemoryType, NULL);
    }
    // The bump range is too small, so pages freed earlier are tried before the request is refused.
    if (!EFI_ERROR(FreedPagesSearch(Instance, MemoryType, Pages, Memory))) {
        return EFI_SUCCESS;
    }
    DEBUG((DEBUG_ERROR, "AllocatePages failed: No 0x%lx Pages is available.\n", (UINT64)Pages));
    DEBUG((DEBUG_ERROR, "There is only left 0x%lx pages memory resource to be allocated.\n", RemainingPages));
    return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI PeiFreePagesService(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PHYSICAL_ADDRESS Memory,
                                      IN UINTN Pages) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    // The last test keeps Memory plus the byte count from wrapping past 64 bits, which the range
    // comparison below depends on.
    if (Pages == 0 || (Memory & kPageMask) != 0 || Pages > (MAX_UINT64 - Memory) / kPageSize) {
        return EFI_INVALID_PARAMETER;
    }
    if (Instance->HobList == NULL) {
        return EFI_NOT_AVAILABLE_YET;
    }
    const UINT64 Bytes = Pages * kPageSize;
    // The pages must lie within a single live allocation; a request that spans two of them finds
    // no HOB. Skipping freed ranges makes a second free of pages still described as freed end in
    // EFI_NOT_FOUND.
    EFI_HOB_MEMORY_ALLOCATION* Freed = AllocationHobsWalk(Instance, [&](EFI_HOB_MEMORY_ALLOCATION* Hob) {
        const EFI_HOB_MEMORY_ALLOCATION_HEADER& Range = Hob->AllocDescriptor;
        return !IsFreed(Hob) && Memory >= Range.MemoryBaseAddress &&
                       Memory + Bytes <= Range.MemoryBaseAddress + Range.MemoryLength
                   ? TRUE
                   : FALSE;
    });
    if (Freed == NULL) {
        return EFI_NOT_FOUND;
    }
    AllocationHobSplit(Instance, Freed, Memory, Bytes, EfiConventionalMemory);
    // Freed pages at the bottom of the allocated area give the free range back its pages.
    const FreeRange Range = FreeRangeOf(Instance);
    // Goes on upwards through ranges freed earlier. With the top at 0x7F000, freeing [0x7F000,
    // 0x81000) raises it to 0x81000, and a freed range [0x81000, 0x82000) then raises it to
    // 0x82000.
    while (Freed != NULL && *Range.Top == Freed->AllocDescriptor.MemoryBaseAddress) {
        *Range.Top += Freed->AllocDescriptor.MemoryLength;
        // The pages belong to the free range again, so the HOB must stop describing them, or
        // FreedPagesSearch could hand them out a second time.
        Freed->Header.HobType = EFI_HOB_TYPE_UNUSED;
        const EFI_PHYSICAL_ADDRESS Top = *Range.Top;
        Freed = AllocationHobsWalk(Instance, [Top](EFI_HOB_MEMORY_ALLOCATION* Hob) {
            return IsFreed(Hob) && Hob->AllocDescriptor.MemoryBaseAddress == Top ? TRUE : FALSE;
        });
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiAllocatePool(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINTN Size, OUT VOID** Buffer) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Buffer = NULL;
    if (Size > kMaxPoolSize) {
        return EFI_OUT_OF_RESOURCES;
    }
    VOID* Hob = NULL;
    const EFI_STATUS Status = HobCreate(Instance, EFI_HOB_TYPE_MEMORY_POOL,
                                        static_cast<UINT16>(Size + sizeof(EFI_HOB_MEMORY_POOL)), &Hob);
    // Whatever error HobCreate gives, the caller sees EFI_OUT_OF_RESOURCES, and *Buffer keeps the
    // NULL stored above.
    if (EFI_ERROR(Status)) {
        return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_MEMORY_POOL);
    return EFI_SUCCESS;
}
