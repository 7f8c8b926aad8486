// The memory-discovered notification of EarlyApStarter: everything the module does runs here, once the PEI
// core has switched to permanent memory.
#include "MemoryDiscovered.h"

#include "Guid/MpInformation2.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CpuPageTableLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiMemoryAllocationLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "Library/PeiServicesLib.h"
#include "MpInit.h"
#include "MpServices.h"
#include "Ppi/SecPlatformInformation.h"

namespace {
// Runs as one notification in a fixed order: exception gates, multiprocessor start-up, self-test
// record, MP services, core types, MP information HOBs, and last the unmapping of old volume
// copies. MpInitLibInitialize has to succeed before processor counts, health and APIC IDs can be
// read, and the count it leads to sizes the arrays and HOBs that follow. A failure of the
// exception or start-up step skips them and goes straight to the unmapping. Results leave as HOBs
// and PPIs; the core types live in a temporary buffer that is freed once they are copied.
constexpr UINT32 kDebugInfo = 0x00000040;
constexpr UINTN kExtendedTopology = 1u << 24;
constexpr EFI_STATUS_CODE_TYPE kErrorCodeMajor = 0x80000002;
constexpr EFI_STATUS_CODE_VALUE kSelfTestError = 0x00011004;
constexpr UINT8 kMpInformation2Version = 1;
constexpr UINT64 kPageSize = 0x1000;

// The record this module publishes: read back by its own SEC platform information 2 PPI from the HOB.
EFI_STATUS EFIAPI SecPlatformInformation2(IN CONST EFI_PEI_SERVICES** PeiServices,
                                          IN OUT UINT64* StructureSize,
                                          OUT EFI_SEC_PLATFORM_INFORMATION_RECORD2* Record) {
    (void)PeiServices;
    // The answer is looked up in the HOB list on each call, so the PPI keeps no pointer of its
    // own. Without the HOB the call succeeds with size 0, which a caller must tell apart from a
    // filled record.
    VOID* Hob = FirstGuidHobFind(&gEfiSecPlatformInformation2PpiGuid);
    if (Hob == NULL) {
        *StructureSize = 0;
        return EFI_SUCCESS;
    }
    // HobLength counts the GUID HOB header too, so it is subtracted to get the payload size. A
    // caller that passes a smaller size gets the needed one back and asks again.
    const UINT64 Size = static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    if (*StructureSize < Size) {
        *StructureSize = Size;
        return EFI_BUFFER_TOO_SMALL;
    }
    CopyMem(Record, static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE), Size);
    return EFI_SUCCESS;
}

EFI_SEC_PLATFORM_INFORMATION2_PPI mSecPlatformInformation2Ppi = {SecPlatformInformation2};
EFI_PEI_PPI_DESCRIPTOR mSecPlatformInformation2PpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiSecPlatformInformation2PpiGuid), &mSecPlatformInformation2Ppi};

// What the security phase recorded: the second PPI's record, else the first's health word of the boot
// processor as one entry; NULL with no entries when neither exists. *Found names the second PPI's
// descriptor when it was there.
EFI_SEC_PLATFORM_INFORMATION_RECORD2* SecBistRecord(EFI_PEI_PPI_DESCRIPTOR** Found) {
    *Found = NULL;
    EFI_SEC_PLATFORM_INFORMATION2_PPI* Ppi2 = NULL;
    if (!EFI_ERROR(
            PeiPpiLocate(&gEfiSecPlatformInformation2PpiGuid, 0, Found, reinterpret_cast<VOID**>(&Ppi2)))) {
        UINT64 Size = 0;
        // The first call passes size 0 and no buffer just to learn the size. The minimum of four
        // bytes makes sure that NumberOfCpus can be read from the record that comes back.
        if (Ppi2->PlatformInformation2(PeiServicesPointerGet(), &Size, NULL) == EFI_BUFFER_TOO_SMALL &&
            Size >= sizeof(UINT32)) {
            auto* Record = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(PoolAllocateZeroed(Size));
            if (Record != NULL &&
                !EFI_ERROR(Ppi2->PlatformInformation2(PeiServicesPointerGet(), &Size, Record))) {
                // Only the entries inside the record count, whatever NumberOfCpus says.
                const UINT64 Fit = (Size - sizeof(UINT32)) / sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
                if (Record->NumberOfCpus > Fit) {
                    Record->NumberOfCpus = static_cast<UINT32>(Fit);
                }
                return Record;
            }
        }
        // *Found stays set here although no record is returned. The caller relies on that: it
        // replaces this PPI instead of installing a second one beside it.
        return NULL;
    }
    EFI_SEC_PLATFORM_INFORMATION_PPI* Ppi = NULL;
    if (!EFI_ERROR(
            PeiPpiLocate(&gEfiSecPlatformInformationPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Ppi)))) {
        UINT64 Size = sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD);
        EFI_SEC_PLATFORM_INFORMATION_RECORD Health = 0;
        if (!EFI_ERROR(Ppi->PlatformInformation(PeiServicesPointerGet(), &Size, &Health))) {
            auto* Record = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(
                PoolAllocateZeroed(sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)));
            if (Record != NULL) {
                Record->NumberOfCpus = 1;
                // The first PPI reports health without saying whose it is, so the entry gets the
                // running processor's initial APIC ID, which CollectBistDataFromPpi matches
                // against.
                Record->CpuInstance[0].CpuLocation = GetInitialApicId();
                Record->CpuInstance[0].InfoRecord = Health;
                return Record;
            }
        }
    }
    DEBUG((kDebugInfo, "Does not find any stored CPU BIST information from PPI!\n"));
    return NULL;
}

// The self-test result of every processor, as a HOB and through this module's SEC platform information 2
// PPI (installed, or in place of one that knew fewer processors).
VOID CollectBistDataFromPpi(UINTN Count) {
    // The allocation covers the record type, which already holds one entry, plus Count more. Only
    // 4 + 8 * Count bytes are meaningful and go into the HOB: for four processors 44 bytes are
    // allocated and 36 copied.
    const UINTN Size = 12 + 8 * Count;
    auto* Bist = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(PoolAllocateZeroed(Size));
    if (Bist == NULL) {
        ASSERT(Bist != NULL);
        return;
    }
    Bist->NumberOfCpus = static_cast<UINT32>(Count);
    EFI_PEI_PPI_DESCRIPTOR* Found = NULL;
    const EFI_SEC_PLATFORM_INFORMATION_RECORD2* Sec = SecBistRecord(&Found);
    for (UINTN Number = 0; Number < Count; ++Number) {
        EFI_PROCESSOR_INFORMATION Info{};
        UINT32 Health = 0;
        MpInitLibGetProcessorInfo(Number, &Info, &Health);
        const auto ApicId = static_cast<UINT32>(Info.ProcessorId);
        // A match replaces the health that the MP library reported, even when the recorded value
        // is 0. The search does not stop at a match, so of two entries with the same APIC ID the
        // later one counts. A processor without an entry keeps the library's value.
        for (UINT32 Index = 0; Sec != NULL && Index < Sec->NumberOfCpus; ++Index) {
            if (Sec->CpuInstance[Index].CpuLocation == ApicId) {
                Health = Sec->CpuInstance[Index].InfoRecord;
            }
        }
        if (Health != 0) {
            StatusCodeReportPlain(kErrorCodeMajor, kSelfTestError);
        }
        DEBUG((kDebugInfo, "  APICID - 0x%08x, BIST - 0x%08x\n", ApicId, Health));
        Bist->CpuInstance[Number].CpuLocation = ApicId;
        Bist->CpuInstance[Number].InfoRecord = Health;
    }
    // The HOB has to exist before the PPI is installed, because SecPlatformInformation2 answers
    // from it.
    VOID* Hob = GuidHobBuild(&gEfiSecPlatformInformation2PpiGuid, 4 + 8 * Count);
    if (Hob != NULL) {
        CopyMem(Hob, Bist, 4 + 8 * Count);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    // Found tells install from reinstall. With four processors, a PPI whose record lists one is
    // replaced, one that lists four stays as it is, and with no second PPI ours is simply added.
    // In the last case Sec may still hold the single entry made from the first PPI.
    if (Found == NULL) {
        Status = PeiPpiInstall(&mSecPlatformInformation2PpiDescriptor);
    } else if (Sec == NULL || Sec->NumberOfCpus < Count) {
        Status = PeiPpiReinstall(Found, &mSecPlatformInformation2PpiDescriptor);
    }
    ASSERT_EFI_ERROR(Status);
}

// Shared by CoreTypesCollect and the procedure it starts on the processors. It must point to the
// buffer before they start; each processor then writes only the byte at its own number, so no lock
// is needed.
UINT8* mCoreTypes = NULL;

VOID EFIAPI GetProcessorCoreType(IN OUT VOID* Buffer) {
    (void)Buffer;
    UINTN Number = 0;
    MpInitLibWhoAmI(&Number);
    CPUID_REGISTERS R{};
    CpuCpuid(0x1A, 0, &R);
    mCoreTypes[Number] = static_cast<UINT8>(R.Eax >> 24);
}

// Each processor's core type (CPUID leaf 0x1A EAX bits 31:24), in boot-services pages; NULL without the leaf.
UINT8* CoreTypesCollect(UINTN Count, UINTN* Pages) {
    CPUID_REGISTERS R{};
    CpuCpuid(0, 0, &R);
    *Pages = 0;
    // Leaf 0 returns the highest basic leaf in EAX. With a highest leaf of 0x16, for example, leaf
    // 0x1A must not be read, and the NULL result makes MpInformation2HobsBuild record type 0.
    if (R.Eax < 0x1A) {
        return NULL;
    }
    *Pages = EFI_SIZE_TO_PAGES(Count);
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (EFI_ERROR(PeiPagesAllocate(EfiBootServicesData, *Pages, &Address))) {
        ReportAssert(__FILE__, __LINE__, "CoreTypes != ((void *) 0)");
        *Pages = 0;
        return NULL;
    }
    mCoreTypes = reinterpret_cast<UINT8*>(Address);
    // A processor that does not run the procedure keeps type 0.
    ZeroMem(mCoreTypes, Count);
    StartupAllCPUsWorker(GetProcessorCoreType, FALSE, FALSE, 0, NULL);
    return mCoreTypes;
}

// The pre-migration copies of the migrated volumes become not present, so that a stale pointer into them
// faults instead of reading old code.
VOID PreMigrationVolumesUnmap() {
    // The low 12 bits of CR3 are not part of the table address, so they are cleared before it
    // serves as the root.
    const UINTN Cr3 = CpuReadCr3() & ~static_cast<UINTN>(kPageSize - 1);
    // CR4 bit 12 says whether five-level paging is active; the mode has to agree with the live
    // tables, which are edited in place.
    const PAGING_MODE Mode = (CpuReadCr4() & (1u << 12)) != 0 ? Paging5Level : Paging4Level1GB;
    BOOLEAN Changed = FALSE;
    for (VOID* Hob = FirstGuidHobFind(&gMigratedFvInfoGuid); Hob != NULL;
         Hob = NextGuidHobFind(&gMigratedFvInfoGuid,
                               static_cast<UINT8*>(Hob) +
                                   static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength)) {
        // A HOB too short for the whole structure is skipped before the copy could read past its
        // end.
        if (static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength <
            sizeof(EFI_HOB_GUID_TYPE) + sizeof(MIGRATED_FV_INFO)) {
            continue;
        }
        MIGRATED_FV_INFO Fv;
        CopyMem(&Fv, static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE), sizeof(Fv));
        // The range grows outward to whole pages: a volume at 0x820800 of 0x1000 bytes gives base
        // 0x820000 and length 0x2000. The sum is taken in 64 bits so that a volume ending at 4 GiB
        // does not wrap to 0.
        const UINT64 Base = Fv.FvOrgBase & ~(kPageSize - 1);
        const UINT64 Length = ALIGN_VALUE(Fv.FvOrgBase + static_cast<UINT64>(Fv.FvLength), kPageSize) - Base;
        IA32_MAP_ATTRIBUTE Attribute{0};
        // The mask names only the present bit, so the other attributes of the mapping are left
        // alone.
        IA32_MAP_ATTRIBUTE Mask{IA32_MAP_PRESENT};
        UINTN Root = Cr3;
        // The first call offers no buffer. It succeeds at once when existing tables suffice; when
        // large pages must be split it returns the number of bytes needed for new tables.
        UINTN Size = 0;
        RETURN_STATUS Status =
            PagingRangeMap(&Root, Mode, NULL, &Size, Base, Length, &Attribute, &Mask, NULL);
        VOID* Buffer = NULL;
        if (Status == RETURN_BUFFER_TOO_SMALL) {
            EFI_PHYSICAL_ADDRESS Pages = 0;
            if (EFI_ERROR(PeiPagesAllocate(EfiBootServicesData, EFI_SIZE_TO_PAGES(Size), &Pages))) {
                ASSERT(FALSE);
                continue;
            }
            // These pages become part of the live page tables, so they must never be freed here.
            Buffer = reinterpret_cast<VOID*>(Pages);
            Status = PagingRangeMap(&Root, Mode, Buffer, &Size, Base, Length, &Attribute, &Mask, NULL);
        }
        ASSERT_EFI_ERROR(Status);
        Changed = Changed || !EFI_ERROR(Status);
    }
    if (Changed) {
        // Writing CR3 back with its own value drops the cached non-global translations on this
        // processor; until then the old mapping could still be used.
        CpuWriteCr3(CpuReadCr3());
    }
}
} // namespace

VOID EFIAPI MpInformation2HobsBuild(IN UINTN ProcessorCount, IN CONST UINT8* CoreTypes OPTIONAL) {
    UINTN Index = 0;
    for (;;) {
        const UINTN Remaining = ProcessorCount - Index;
        // HobLength is a 16-bit field: 1,170 entries of 56 bytes take 65,520 bytes, and the
        // 24-byte GUID HOB header alone would push that past 65,535.
        const UINTN Count =
            Remaining < MP_INFORMATION2_ENTRIES_PER_HOB ? Remaining : MP_INFORMATION2_ENTRIES_PER_HOB;
        auto* Data = static_cast<MP_INFORMATION2_HOB_DATA*>(GuidHobBuild(
            &gMpInformation2HobGuid, sizeof(MP_INFORMATION2_HOB_DATA) + MP_INFORMATION2_ENTRY_SIZE * Count));
        if (Data == NULL) {
            ReportAssert(__FILE__, __LINE__, "MpInformation2HobData != ((void *) 0)");
            return;
        }
        ZeroMem(Data, sizeof(MP_INFORMATION2_HOB_DATA) + MP_INFORMATION2_ENTRY_SIZE * Count);
        Data->NumberOfProcessors = static_cast<UINT16>(Count);
        Data->EntrySize = static_cast<UINT16>(MP_INFORMATION2_ENTRY_SIZE);
        Data->Version = kMpInformation2Version;
        Data->ProcessorIndex = Index;
        DEBUG((kDebugInfo, "Creating MpInformation2 HOB...\n"));
        auto* Entry = reinterpret_cast<UINT8*>(Data + 1);
        for (UINTN J = 0; J < Count; ++J, Entry += MP_INFORMATION2_ENTRY_SIZE) {
            const UINTN Number = Index + J;
            EFI_PROCESSOR_INFORMATION Info{};
            // Bit 24 of the processor number asks for the extended location as well, which the
            // entry and the log below both use.
            const EFI_STATUS Status = MpInitLibGetProcessorInfo(Number | kExtendedTopology, &Info, NULL);
            ASSERT_EFI_ERROR(Status);
            const UINT8 CoreType = CoreTypes != NULL ? CoreTypes[Number] : 0;
            CopyMem(Entry, &Info, sizeof(Info));
            // The core type directly follows the processor information; the rest of the 56-byte
            // entry stays zero from the ZeroMem above.
            Entry[sizeof(Info)] = CoreType;
            DEBUG((kDebugInfo, "  Processor[%04d]: ProcessorId = 0x%lx, StatusFlag = 0x%x, CoreType = 0x%x\n",
                   static_cast<UINT32>(Number), Info.ProcessorId, Info.StatusFlag, CoreType));
            DEBUG((kDebugInfo, "    Location = Package:%d Core:%d Thread:%d\n", Info.Location.Package,
                   Info.Location.Core, Info.Location.Thread));
            const EFI_CPU_PHYSICAL_LOCATION2& L2 = Info.ExtendedInformation;
            DEBUG((kDebugInfo, "    Location2 = Package:%d Die:%d Tile:%d Module:%d Core:%d Thread:%d\n",
                   L2.Package, L2.Die, L2.Tile, L2.Module, L2.Core, L2.Thread));
        }
        // The test comes after the HOB is built so that the empty closing HOB is written too. For
        // 1,170 processors the HOBs hold 1,169, 1 and 0 entries at indexes 0, 1169 and 1170.
        if (Index == ProcessorCount) {
            return;
        }
        Index += Count;
    }
}

EFI_STATUS EFIAPI MemoryDiscoveredPpiNotifyCallback(IN EFI_PEI_SERVICES** PeiServices,
                                                    IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                    IN VOID* Ppi) {
    (void)PeiServices;
    (void)NotifyDescriptor;
    (void)Ppi;
    // A 64-bit module always runs with paging on: the PAE tables of a 32-bit build are never needed.
    EFI_STATUS Status = ExceptionHandlersSetUp();
    if (!EFI_ERROR(Status)) {
        Status = MpInitLibInitialize(EARLY_AP_STARTER_MAX_PROCESSORS, NULL);
    }
    if (!EFI_ERROR(Status)) {
        UINTN Count = 1;
        UINTN Enabled = 0;
        if (EFI_ERROR(MpInitLibGetNumberOfProcessors(&Count, &Enabled))) {
            ASSERT(FALSE);
            Count = 1;
        }
        // Comes before the MP services are installed, so a module that reacts to that PPI already
        // finds the self-test record.
        CollectBistDataFromPpi(Count);
        Status = PeiPpiInstall(MpServicesPpiList());
        ASSERT_EFI_ERROR(Status);
        UINTN Pages = 0;
        UINT8* CoreTypes = CoreTypesCollect(Count, &Pages);
        MpInformation2HobsBuild(Count, CoreTypes);
        if (CoreTypes != NULL) {
            // The types were copied into the HOB entries by value, so nothing points into these
            // pages any more.
            PeiPagesFree(reinterpret_cast<UINTN>(CoreTypes), Pages);
        }
    }
    ASSERT_EFI_ERROR(Status);
    // Runs after a failure as well, and leaves Status as the earlier steps set it.
    PreMigrationVolumesUnmap();
    return Status;
}
