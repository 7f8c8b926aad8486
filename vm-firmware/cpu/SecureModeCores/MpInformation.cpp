// The processors of the machine: from the MP information 2 HOB chain, or from the MP services protocol
// when PEI left none; and every processor's SMBASE from the SMBASE HOB chain.
#include "Guid/MpInformation2.h"
#include "Guid/SmBaseHob.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/MpService.h"
#include "SecureModeCores.h"

namespace {

// The HOB chains are at most this long (one HOB per 64 processors is the writers' rule; the maximum
// processor count bounds it in any case).
const MP_INFORMATION2_HOB_DATA* MpInfoOf(const VOID* Hob) {
    // The payload of a GUID HOB starts right after its header, so + 1 on the header pointer skips
    // exactly the header.
    return reinterpret_cast<const MP_INFORMATION2_HOB_DATA*>(static_cast<const EFI_HOB_GUID_TYPE*>(Hob) + 1);
}

const SMM_BASE_HOB_DATA* SmBaseOf(const VOID* Hob) {
    return reinterpret_cast<const SMM_BASE_HOB_DATA*>(static_cast<const EFI_HOB_GUID_TYPE*>(Hob) + 1);
}

const VOID* NextHob(const VOID* Hob) {
    const auto* Header = static_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    // HobLength covers the header and the payload, so adding it gives the next HOB, from which the
    // search for the GUID goes on.
    return reinterpret_cast<const UINT8*>(Hob) + Header->HobLength;
}

// The sorted elements are pointers to HOBs, so each argument is a pointer to such a pointer and is
// dereferenced once first. The values are compared, not subtracted, as a 64-bit unsigned
// difference may not fit the signed result.
INTN EFIAPI CompareMpInfoIndex(IN CONST VOID* Buffer1, IN CONST VOID* Buffer2) {
    const UINT64 A = MpInfoOf(*static_cast<const VOID* const*>(Buffer1))->ProcessorIndex;
    const UINT64 B = MpInfoOf(*static_cast<const VOID* const*>(Buffer2))->ProcessorIndex;
    return A == B ? 0 : (A > B ? 1 : -1);
}

INTN EFIAPI CompareSmBaseIndex(IN CONST VOID* Buffer1, IN CONST VOID* Buffer2) {
    const UINT32 A = SmBaseOf(*static_cast<const VOID* const*>(Buffer1))->ProcessorIndex;
    const UINT32 B = SmBaseOf(*static_cast<const VOID* const*>(Buffer2))->ProcessorIndex;
    return A == B ? 0 : (A > B ? 1 : -1);
}

// Fallback source of the processor list. The array has MaxNumberOfCpus zeroed entries, so slots
// beyond the processors found read as zero. It is filled for all processors up to that limit,
// while the count returned is that of the enabled ones. On failure NumberOfCpus keeps the 0 set by
// GetMpInformation.
EFI_PROCESSOR_INFORMATION* GetMpInformationFromMpServices(UINTN* NumberOfCpus, UINTN MaxNumberOfCpus) {
    EFI_MP_SERVICES_PROTOCOL* MpServices = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiMpServiceProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&MpServices));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return NULL;
    }
    UINTN Total = 0;
    UINTN Enabled = 0;
    Status = MpServices->GetNumberOfProcessors(MpServices, &Total, &Enabled);
    ASSERT_EFI_ERROR(Status);
    if (!(Total <= MaxNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "NumberOfProcessors <= GetSupportedMaxLogicalProcessorNumber ()");
    }
    auto* ProcessorInfo = static_cast<EFI_PROCESSOR_INFORMATION*>(
        PoolAllocateZeroed(sizeof(EFI_PROCESSOR_INFORMATION) * MaxNumberOfCpus));
    if (ProcessorInfo == NULL) {
        ASSERT_EFI_ERROR(EFI_OUT_OF_RESOURCES);
        return NULL;
    }
    for (UINTN Index = 0; Index < Total && Index < MaxNumberOfCpus; ++Index) {
        // The flag is combined with the processor number to ask for the extended topology as well
        // as the basic location.
        Status =
            MpServices->GetProcessorInfo(MpServices, Index | CPU_V2_EXTENDED_TOPOLOGY, &ProcessorInfo[Index]);
        if (EFI_ERROR(Status)) {
            PoolFree(ProcessorInfo);
            DEBUG((DEBUG_ERROR, "%a: Failed to get processor information for processor %d\n",
                   "GetMpInformationFromMpServices", (INT32)Index));
            ASSERT_EFI_ERROR(Status);
            return NULL;
        }
    }
    *NumberOfCpus = Enabled;
    return ProcessorInfo;
}

} // namespace

// Collects the HOBs, sorts them by first processor index and copies their entries into one array,
// which the caller then owns. The chain is walked twice: once to count, once to store the
// pointers.
EFI_PROCESSOR_INFORMATION* GetMpInformation(OUT UINTN* NumberOfCpus, IN UINTN MaxNumberOfCpus) {
    *NumberOfCpus = 0;
    // Count the chain up to its end or an empty HOB.
    UINTN HobCount = 0;
    for (const VOID* Hob = NextGuidHobFind(&gMpInformation2HobGuid, HobListGet()); Hob != NULL;
         Hob = NextGuidHobFind(&gMpInformation2HobGuid, NextHob(Hob))) {
        const MP_INFORMATION2_HOB_DATA* Data = MpInfoOf(Hob);
        if (Data->NumberOfProcessors == 0) {
            break;
        }
        *NumberOfCpus += Data->NumberOfProcessors;
        ++HobCount;
    }
    // Separates the two cases with a zero HobCount: no HOB at all falls back to the MP services,
    // while a chain that starts with an empty HOB ends at the assertion below.
    if (NextGuidHobFind(&gMpInformation2HobGuid, HobListGet()) == NULL) {
        DEBUG((DEBUG_INFO, "%a: [INFO] gMpInformation2HobGuid HOB not found.\n", "GetMpInformation"));
        return GetMpInformationFromMpServices(NumberOfCpus, MaxNumberOfCpus);
    }
    if (!(HobCount != 0)) {
        ReportAssert(__FILE__, __LINE__, "HobCount != 0");
        return NULL;
    }
    if (!(*NumberOfCpus <= MaxNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "*NumberOfCpus <= GetSupportedMaxLogicalProcessorNumber ()");
        return NULL;
    }
    // Sized for the maximum, not for the count found; entries from NumberOfCpus on are not written
    // here.
    auto* ProcessorInfo = static_cast<EFI_PROCESSOR_INFORMATION*>(
        PoolAllocate(sizeof(EFI_PROCESSOR_INFORMATION) * MaxNumberOfCpus));
    auto* Hobs = static_cast<const VOID**>(PoolAllocate(sizeof(VOID*) * HobCount));
    if (ProcessorInfo == NULL || Hobs == NULL) {
        ReportAssert(__FILE__, __LINE__, "ProcessorInfo != ((void *) 0)");
        return NULL;
    }
    UINTN Index = 0;
    // The HobCount bound makes this walk stop where the count stopped, so an empty HOB and
    // whatever follows it stay out of the array.
    for (const VOID* Hob = NextGuidHobFind(&gMpInformation2HobGuid, HobListGet());
         Hob != NULL && Index < HobCount; Hob = NextGuidHobFind(&gMpInformation2HobGuid, NextHob(Hob))) {
        Hobs[Index++] = Hob;
    }
    const VOID* Scratch = NULL;
    // Only the pointers are moved, the HOBs stay in place. Sorting is needed because the chain
    // need not be in processor order.
    QuickSort(Hobs, HobCount, sizeof(VOID*), CompareMpInfoIndex, &Scratch);
    UINTN PrevProcessorIndex = 0;
    for (UINTN HobIndex = 0; HobIndex < HobCount; ++HobIndex) {
        const MP_INFORMATION2_HOB_DATA* Data = MpInfoOf(Hobs[HobIndex]);
        // The HOBs must join without gap or overlap: if the first covers 64 processors from index
        // 0, the next must start at 64.
        if (!(Data->ProcessorIndex == PrevProcessorIndex)) {
            ReportAssert(__FILE__, __LINE__, "MpInfo2Hobs[HobIndex]->ProcessorIndex == PrevProcessorIndex");
        }
        const auto* Entry = reinterpret_cast<const UINT8*>(Data + 1);
        for (UINTN Cpu = 0; Cpu < Data->NumberOfProcessors && PrevProcessorIndex + Cpu < MaxNumberOfCpus;
             ++Cpu) {
            // Steps by the writer's EntrySize but copies only the structure known here, so longer
            // entries are read correctly.
            CopyMem(&ProcessorInfo[PrevProcessorIndex + Cpu], Entry + Cpu * Data->EntrySize,
                    sizeof(EFI_PROCESSOR_INFORMATION));
        }
        PrevProcessorIndex += Data->NumberOfProcessors;
    }
    PoolFree(Hobs);
    return ProcessorInfo;
}

// Builds an array of SMBASE values indexed by processor number, in the same count, sort and copy
// steps as GetMpInformation. There is no fallback: a missing HOB, a wrong total or a failed
// allocation halts the processor. The caller owns the array.
UINT64* GetSmBase(IN UINTN MaxNumberOfCpus) {
    UINTN NumberOfProcessors = 0;
    UINTN HobCount = 0;
    const VOID* First = NextGuidHobFind(&gSmmBaseHobGuid, HobListGet());
    if (First == NULL) {
        ReportAssert(__FILE__, __LINE__, "FirstSmmBaseGuidHob != ((void *) 0)");
        PauseLoopForever();
        return NULL;
    }
    // Counting ends as soon as the maximum is reached, so further HOBs are ignored.
    for (const VOID* Hob = First; Hob != NULL && NumberOfProcessors < MaxNumberOfCpus;
         Hob = NextGuidHobFind(&gSmmBaseHobGuid, NextHob(Hob))) {
        NumberOfProcessors += SmBaseOf(Hob)->NumberOfProcessors;
        ++HobCount;
    }
    // The total must match exactly. For 96 processors, HOBs of 64 and 32 pass, while 64 and 64 add
    // up to 128 and stop here.
    if (!(NumberOfProcessors == MaxNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "NumberOfProcessors == MaxNumberOfCpus");
        PauseLoopForever();
        return NULL;
    }
    auto* Hobs = static_cast<const VOID**>(PoolAllocate(sizeof(VOID*) * HobCount));
    auto* SmBase = static_cast<UINT64*>(PoolAllocate(sizeof(UINT64) * MaxNumberOfCpus));
    if (Hobs == NULL || SmBase == NULL) {
        ReportAssert(__FILE__, __LINE__, "SmBaseHobs != ((void *) 0)");
        PauseLoopForever();
        return NULL;
    }
    UINTN Index = 0;
    for (const VOID* Hob = First; Hob != NULL && Index < HobCount;
         Hob = NextGuidHobFind(&gSmmBaseHobGuid, NextHob(Hob))) {
        Hobs[Index++] = Hob;
    }
    const VOID* Scratch = NULL;
    QuickSort(Hobs, HobCount, sizeof(VOID*), CompareSmBaseIndex, &Scratch);
    UINTN PrevProcessorIndex = 0;
    for (UINTN HobIndex = 0; HobIndex < HobCount; ++HobIndex) {
        const SMM_BASE_HOB_DATA* Data = SmBaseOf(Hobs[HobIndex]);
        if (!(Data->ProcessorIndex == PrevProcessorIndex)) {
            ReportAssert(__FILE__, __LINE__, "SmBaseHobs[HobIndex]->ProcessorIndex == PrevProcessorIndex");
        }
        // The second bound keeps the writes inside the array whatever counts the HOBs carry.
        for (UINTN Cpu = 0; Cpu < Data->NumberOfProcessors && PrevProcessorIndex + Cpu < MaxNumberOfCpus;
             ++Cpu) {
            SmBase[PrevProcessorIndex + Cpu] = Data->SmBase[Cpu];
        }
        PrevProcessorIndex += Data->NumberOfProcessors;
    }
    PoolFree(Hobs);
    return SmBase;
}
