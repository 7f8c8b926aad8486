// The move from temporary RAM into permanent memory, after a PEIM has installed it: a stack for the rest of
// PEI at the bottom of permanent memory, the pages allocated so far at its top, the HOB list (the heap) and
// any other temporary RAM after the stack, the IDT with the PEI services pointer in pages of their own.
// Either the platform's migration PPI copies temporary RAM and continues on the copy, or the core copies it
// and switches stacks itself; both enter the core again with the instance they moved.
#include "PhaseOneKernel.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/SecPlatform.h"

namespace {

constexpr UINT64 kPageSize = 0x1000;
// Upper limit of the PEI stack in permanent memory, 128 KiB, however large that memory is.
constexpr UINT64 kMaxNewStackSize = 0x20000;
// The value StackReport takes as a sign of a stack word that was not written; it has to match what
// the stack was filled with.
constexpr UINT32 kStackFillPattern = 0x5AA55AA5;

// The services receive the address of the instance's ServicesPointer field, and
// CORE_INSTANCE_FROM_SERVICES gets back from it to the instance.
CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

// Distance and direction from one address to another.
VOID ShiftSet(UINT64 From, UINT64 To, UINTN* Shift, BOOLEAN* ShiftUp) {
    *ShiftUp = To >= From ? TRUE : FALSE;
    *Shift = *ShiftUp ? To - From : From - To;
}

// Moves Value when it lies in [Base, Base + Size) and returns it unchanged otherwise. Comparing
// Value - Base with Size avoids forming an end address that could wrap. An address equal to the
// end is outside, and a Size of 0 marks a range that was not moved.
UINTN RangeConvert(UINTN Value, UINT64 Base, UINT64 Size, UINTN Shift, BOOLEAN ShiftUp) {
    if (Size != 0 && Value >= Base && Value - Base < Size) {
        return ShiftBy(Value, Shift, ShiftUp);
    }
    return Value;
}

// The copy of the running stack. Its frames carry the address sanitizer's poisoned red zones, which a
// checked copy would report; the copy reads them as the plain bytes they are.
__attribute__((no_sanitize("address"))) VOID StackCopy(VOID* Destination, CONST VOID* Source, UINTN Length) {
    // The volatile accesses keep the compiler from turning the loop into a library copy. Whole
    // 8-byte words are moved, so Length has to be a multiple of 8 for the last bytes to be
    // included.
    auto* To = static_cast<volatile UINT64*>(Destination);
    const auto* From = static_cast<const volatile UINT64*>(Source);
    for (UINTN Index = 0; Index < Length / sizeof(UINT64); ++Index) {
        To[Index] = From[Index];
    }
}

VOID StackReport(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    const auto* Word = static_cast<const UINT32*>(SecCoreData->StackBase);
    const UINTN Words = SecCoreData->StackSize / sizeof(UINT32);
    UINTN Untouched = 0;
    // The stack grows down, so the part never reached is at its base. With a stack of 0x8000 bytes
    // and 0x1800 pattern words at the base, 0x6000 bytes are untouched and 0x2000 are reported as
    // used.
    while (Untouched < Words && Word[Untouched] == kStackFillPattern) {
        ++Untouched;
    }
    const EFI_HOB_HANDOFF_INFO_TABLE* HandOff = Instance->HobList;
    DEBUG((DEBUG_INFO, "Temp Stack : BaseAddress=0x%p Length=0x%X\n", SecCoreData->StackBase,
           (UINT32)SecCoreData->StackSize));
    DEBUG((DEBUG_INFO, "Temp Heap  : BaseAddress=0x%p Length=0x%X\n", SecCoreData->PeiTemporaryRamBase,
           (UINT32)SecCoreData->PeiTemporaryRamSize));
    DEBUG((DEBUG_INFO, "Total temporary memory:    %d bytes.\n", (UINT32)SecCoreData->TemporaryRamSize));
    DEBUG((DEBUG_INFO, "  temporary memory stack ever used:       %d bytes.\n",
           (UINT32)(SecCoreData->StackSize - Untouched * sizeof(UINT32))));
    // HOBs grow upwards from the hand-off table and pages downwards from EfiMemoryTop, so the two
    // figures measure the heap from its opposite ends.
    DEBUG((DEBUG_INFO, "  temporary memory heap used for HobList: %d bytes.\n",
           (UINT32)(HandOff->EfiFreeMemoryBottom - reinterpret_cast<UINTN>(HandOff))));
    DEBUG((DEBUG_INFO, "  temporary memory heap occupied by memory pages: %d bytes.\n",
           (UINT32)(HandOff->EfiMemoryTop - HandOff->EfiFreeMemoryTop)));
    for (auto* Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(HandOff);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) +
                                                               Hob->HobLength)) {
        if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) {
            continue;
        }
        const EFI_HOB_MEMORY_ALLOCATION_HEADER& Range =
            reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(Hob)->AllocDescriptor;
        DEBUG((DEBUG_INFO, "Memory Allocation 0x%08x 0x%0lx - 0x%0lx\n", Range.MemoryType,
               Range.MemoryBaseAddress, Range.MemoryBaseAddress + Range.MemoryLength - 1));
    }
}

// The IDT and the PEI services pointer slot below it, moved into pages of permanent memory.
VOID IdtMigrate(CoreInstance* Instance) {
    IA32_DESCRIPTOR Idtr{};
    CpuReadIdtr(&Idtr);
    // Limit is the offset of the table's last byte, hence the 1, and the 8 is for the pointer
    // slot. A limit of 0x21F gives 552 bytes, which take one page.
    const UINTN Bytes = static_cast<UINTN>(Idtr.Limit) + 1 + sizeof(UINT64);
    EFI_PHYSICAL_ADDRESS Pages = 0;
    // Migration is still pending here, so the pages come from permanent memory, below those
    // PagesMigrate placed. The allocation also adds a HOB to the old list, so this has to run
    // before the heap is copied.
    const EFI_STATUS Status = PeiAllocatePagesService(ServicesOf(Instance), EfiBootServicesCode,
                                                      (Bytes + kPageSize - 1) / kPageSize, &Pages);
    ASSERT_EFI_ERROR(Status);
    // Without pages the IDT register is left alone and the old table stays in use.
    if (EFI_ERROR(Status)) {
        return;
    }
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(Pages)),
            reinterpret_cast<const VOID*>(static_cast<UINTN>(Idtr.Base - sizeof(UINT64))), Bytes);
    // The copy began at the slot, so the table starts 8 bytes into the page, and the services
    // pointer is again found just below the IDT.
    Idtr.Base = Pages + sizeof(UINT64);
    CpuWriteIdtr(&Idtr);
}

// The ranges of temporary RAM outside heap and stack, copied one after another from the new stack top.
VOID HolesMigrate(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, UINT64 TopOfNewStack) {
    const UINT64 TempBase = reinterpret_cast<UINTN>(SecCoreData->TemporaryRamBase);
    const UINT64 TempEnd = TempBase + SecCoreData->TemporaryRamSize;
    UINT64 HeapBase = reinterpret_cast<UINTN>(SecCoreData->PeiTemporaryRamBase);
    UINT64 StackBase = reinterpret_cast<UINTN>(SecCoreData->StackBase);
    // Heap and stack may come in either order; sorting them by address leaves three gaps: before
    // the first, between the two and after the second.
    const BOOLEAN HeapFirst = HeapBase < StackBase ? TRUE : FALSE;
    const UINT64 Part1Base = HeapFirst ? HeapBase : StackBase;
    const UINT64 Part1End =
        Part1Base + (HeapFirst ? SecCoreData->PeiTemporaryRamSize : SecCoreData->StackSize);
    const UINT64 Part2Base = HeapFirst ? StackBase : HeapBase;
    const UINT64 Part2End =
        Part2Base + (HeapFirst ? SecCoreData->StackSize : SecCoreData->PeiTemporaryRamSize);
    // Example: temporary RAM [0x10000, 0x20000), heap 0x4000 bytes at 0x12000 and stack 0x8000
    // bytes at 0x18000 give gaps of 0x2000, 0x2000 and 0 bytes, together the 0x4000 that the
    // caller set aside below the new heap.
    const UINT64 Bounds[HOLE_RANGE_COUNT][2] = {
        {TempBase, Part1Base}, {Part1End, Part2Base}, {Part2End, TempEnd}};
    UINT64 Destination = TopOfNewStack;
    for (UINTN Index = 0; Index < HOLE_RANGE_COUNT; ++Index) {
        MigratedRange& Hole = Instance->HoleRanges[Index];
        // An empty gap keeps this cleared record, and its Size of 0 makes PointerConvert pass it
        // by.
        Hole = MigratedRange{};
        if (Bounds[Index][1] <= Bounds[Index][0]) {
            continue;
        }
        Hole.Base = Bounds[Index][0];
        Hole.Size = Bounds[Index][1] - Bounds[Index][0];
        ShiftSet(Hole.Base, Destination, &Hole.Shift, &Hole.ShiftUp);
        CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(Destination)),
                reinterpret_cast<const VOID*>(static_cast<UINTN>(Hole.Base)), Hole.Size);
        Destination += Hole.Size;
    }
}

} // namespace

// Copies the pages allocated from temporary RAM to the top of permanent memory and records the
// distance for PointerConvert. HeapAlreadyMoved says that the platform has copied temporary RAM,
// pages included, so the bytes are read from that copy.
VOID PagesMigrate(CoreInstance* Instance, BOOLEAN HeapAlreadyMoved) {
    const EFI_HOB_HANDOFF_INFO_TABLE* HandOff = Instance->HobList;
    Instance->MemoryPages.Size = HandOff->EfiMemoryTop - HandOff->EfiFreeMemoryTop;
    // Nothing was allocated; the Size of 0 just stored tells PointerConvert to leave addresses
    // alone.
    if (Instance->MemoryPages.Size == 0) {
        return;
    }
    Instance->MemoryPages.Base = HandOff->EfiFreeMemoryTop;
    ASSERT(Instance->MemoryPages.Size <= Instance->FreePhysicalMemoryTop);
    // Rounded down to a page: a free top of 0x4000000 and 0x3000 bytes of pages give 0x3FFD000.
    // The assertion before keeps the subtraction from wrapping.
    const UINT64 NewMemPagesBase =
        (Instance->FreePhysicalMemoryTop - Instance->MemoryPages.Size) & ~(kPageSize - 1);
    ASSERT(NewMemPagesBase >= Instance->PhysicalMemoryBegin);
    UINT64 Source = Instance->MemoryPages.Base;
    if (HeapAlreadyMoved) {
        Source = ShiftBy(Source, Instance->HeapShift, Instance->HeapShiftUp);
    }
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(NewMemPagesBase)),
            reinterpret_cast<const VOID*>(static_cast<UINTN>(Source)), Instance->MemoryPages.Size);
    // Base stays the temporary address even when the source was the copy, since the pointers to be
    // converted still hold temporary addresses.
    ShiftSet(Instance->MemoryPages.Base, NewMemPagesBase, &Instance->MemoryPages.Shift,
             &Instance->MemoryPages.ShiftUp);
    DEBUG((DEBUG_INFO, "Pages Offset = 0x%lX\n", (UINT64)Instance->MemoryPages.Shift));
    // Later allocations start below the moved pages and cannot overlap them.
    Instance->FreePhysicalMemoryTop = NewMemPagesBase;
}

UINTN PointerConvert(const CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, UINTN Value) {
    const MigratedRange& Pages = Instance->MemoryPages;
    // Pages are tested before the heap because they were carved from its top and moved by a
    // distance of their own; the heap's shift would send them to the wrong place. The chain relies
    // on converted addresses lying outside the temporary ranges, so that no later step moves them
    // again.
    Value = RangeConvert(Value, Pages.Base, Pages.Size, Pages.Shift, Pages.ShiftUp);
    Value = RangeConvert(Value, reinterpret_cast<UINTN>(SecCoreData->PeiTemporaryRamBase),
                         SecCoreData->PeiTemporaryRamSize, Instance->HeapShift, Instance->HeapShiftUp);
    Value = RangeConvert(Value, reinterpret_cast<UINTN>(SecCoreData->StackBase), SecCoreData->StackSize,
                         Instance->StackShift, Instance->StackShiftUp);
    for (const MigratedRange& Hole : Instance->HoleRanges) {
        Value = RangeConvert(Value, Hole.Base, Hole.Size, Hole.Shift, Hole.ShiftUp);
    }
    return Value;
}

VOID StackAndHeapMigrate(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    if (!Instance->MemoryMigrationPending) {
        return;
    }
    StackReport(Instance, SecCoreData);

    // Half of permanent memory, rounded up to a page: 0x30000 bytes give a stack of 0x18000, while
    // 0x100000 bytes give 0x80000, which is cut to 0x20000.
    UINT64 NewStackSize = ((Instance->PhysicalMemorySize / 2) + kPageSize - 1) & ~(kPageSize - 1);
    if (NewStackSize > kMaxNewStackSize) {
        NewStackSize = kMaxNewStackSize;
    }
    DEBUG((DEBUG_INFO, "Old Stack size %d, New stack size %d\n", (INT32)SecCoreData->StackSize,
           (INT32)NewStackSize));
    // The old stack is copied whole to just below the new top; were it larger, the copy would
    // start below permanent memory.
    ASSERT(NewStackSize >= SecCoreData->StackSize);
    const UINT64 TopOfNewStack = Instance->PhysicalMemoryBegin + NewStackSize;
    const UINT64 TopOfOldStack = reinterpret_cast<UINTN>(SecCoreData->StackBase) + SecCoreData->StackSize;
    // The shift is measured between the tops, because the sizes differ and the live frames hang
    // from the top.
    ShiftSet(TopOfOldStack, TopOfNewStack, &Instance->StackShift, &Instance->StackShiftUp);

    DEBUG((DEBUG_INFO, "Stack Hob: BaseAddress=0x%lX Length=0x%lX\n", Instance->PhysicalMemoryBegin,
           NewStackSize));
    // Built before either branch copies the heap, so that the moved HOB list already describes the
    // new stack.
    AllocationHobBuild(Instance, Instance->PhysicalMemoryBegin, NewStackSize, EfiBootServicesData,
                       &gEfiHobMemoryAllocStackGuid);

    const UINT64 HeapBase = reinterpret_cast<UINTN>(SecCoreData->PeiTemporaryRamBase);
    EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI* TemporaryRamSupport = NULL;
    if (!EFI_ERROR(PeiLocatePpi(ServicesOf(Instance), &gEfiTemporaryRamSupportPpiGuid, 0, NULL,
                                reinterpret_cast<VOID**>(&TemporaryRamSupport)))) {
        // The platform copies temporary RAM and continues on the copied stack: heap above the new stack.
        ShiftSet(HeapBase, TopOfNewStack, &Instance->HeapShift, &Instance->HeapShiftUp);
        DEBUG((DEBUG_INFO, "Heap Offset = 0x%lX Stack Offset = 0x%lX\n", (UINT64)Instance->HeapShift,
               (UINT64)Instance->StackShift));
        // The record and the instance lie on the stack, so their new addresses follow from the
        // stack shift. HeapShift is stored before the platform copies, which puts it into the new
        // instance as well.
        auto* NewSecCoreData = reinterpret_cast<EFI_SEC_PEI_HAND_OFF*>(
            ShiftBy(reinterpret_cast<UINTN>(SecCoreData), Instance->StackShift, Instance->StackShiftUp));
        auto* NewInstance = reinterpret_cast<CoreInstance*>(
            ShiftBy(reinterpret_cast<UINTN>(Instance), Instance->StackShift, Instance->StackShiftUp));
        TemporaryRamSupport->TemporaryRamMigration(
            ServicesOf(Instance), reinterpret_cast<UINTN>(SecCoreData->TemporaryRamBase),
            TopOfNewStack - SecCoreData->StackSize, SecCoreData->TemporaryRamSize);
        // From here on the new instance is the one in use, so the pages' shift is recorded there.
        PagesMigrate(NewInstance, TRUE);
        PhaseOneKernelMain(NewSecCoreData, NULL, NewInstance);
    } else {
        PagesMigrate(Instance, FALSE);
        IdtMigrate(Instance);
        const UINT64 HoleSize =
            SecCoreData->TemporaryRamSize - SecCoreData->StackSize - SecCoreData->PeiTemporaryRamSize;
        UINT64 BaseOfNewHeap = TopOfNewStack;
        if (HoleSize != 0) {
            // Rounded up so that the heap starts on an 8-byte boundary: 0x1234 bytes of gaps take
            // 0x1238.
            BaseOfNewHeap = TopOfNewStack + ((HoleSize + 7) & ~7ull);
        }
        ShiftSet(HeapBase, BaseOfNewHeap, &Instance->HeapShift, &Instance->HeapShiftUp);
        DEBUG((DEBUG_INFO, "Heap Offset = 0x%lX Stack Offset = 0x%lX\n", (UINT64)Instance->HeapShift,
               (UINT64)Instance->StackShift));
        // The used length is taken after IdtMigrate, whose HOB may have raised
        // EfiFreeMemoryBottom. The free middle of the heap is not copied, and the pages at its top
        // have been moved already.
        const EFI_HOB_HANDOFF_INFO_TABLE* HandOff = Instance->HobList;
        const UINT64 HeapTemporaryRamSize = HandOff->EfiFreeMemoryBottom - HandOff->EfiMemoryBottom;
        ASSERT(BaseOfNewHeap + HeapTemporaryRamSize <= Instance->FreePhysicalMemoryTop);
        CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(BaseOfNewHeap)),
                reinterpret_cast<const VOID*>(static_cast<UINTN>(HeapBase)), HeapTemporaryRamSize);
        StackCopy(reinterpret_cast<VOID*>(static_cast<UINTN>(TopOfNewStack - SecCoreData->StackSize)),
                  SecCoreData->StackBase, SecCoreData->StackSize);
        // This writes the gap records after the stack copy was made, so they exist just in the old
        // instance, which is the one handed to SwitchStack.
        if (HoleSize != 0) {
            HolesMigrate(Instance, SecCoreData, TopOfNewStack);
        }
        // The old record and instance stay readable until temporary RAM is disabled (third entry).
        SwitchStack(PhaseOneKernelResume, const_cast<EFI_SEC_PEI_HAND_OFF*>(SecCoreData), Instance,
                    reinterpret_cast<VOID*>(static_cast<UINTN>(TopOfNewStack)));
    }
    // Both branches go on in the core on the new stack; arriving here means that the core
    // returned.
    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
}
