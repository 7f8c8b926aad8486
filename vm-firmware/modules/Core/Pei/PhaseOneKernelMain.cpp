// The entry of the PEI core and its three cases: the first entry from SEC, the second right after the move
// to permanent memory (fix-ups of every pointer into temporary RAM, then the shadow copy of the core is
// loaded), and the third in the shadow copy. All continue with the dispatcher and end at the DXE IPL.
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "PhaseOneKernel.h"
#include "Ppi/DxeIpl.h"
#include "Ppi/PeiPhaseEvents.h"
#include "Ppi/SecPlatform.h"

namespace {

constexpr EFI_STATUS_CODE_VALUE kPeiCoreStarted = 0x03020000;
constexpr EFI_STATUS_CODE_VALUE kDxeIplMissing = 0x03021001;
constexpr EFI_STATUS_CODE_TYPE kErrorMajor = EFI_ERROR_CODE | 0x80000000;

const EFI_PEI_PPI_DESCRIPTOR gMemoryDiscoveredPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiMemoryDiscoveredPpiGuid), NULL};

CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

template <typename T> VOID HeapShiftApply(const CoreInstance* Instance, T*& Pointer) {
    if (Pointer != NULL) {
        Pointer = reinterpret_cast<T*>(
            ShiftBy(reinterpret_cast<UINTN>(Pointer), Instance->HeapShift, Instance->HeapShiftUp));
    }
}

// A pointer into temporary RAM, where the migration moved what it points to.
template <typename T>
VOID Convert(const CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, T*& Pointer) {
    Pointer = reinterpret_cast<T*>(PointerConvert(Instance, SecCoreData, reinterpret_cast<UINTN>(Pointer)));
}

// Decoded sections that lie in temporary RAM (pages a decoder allocated before memory, or a volume decoded
// from one) moved with it; their cache entries follow, so that later searches still find what they hold.
VOID DecodedSectionCacheConvert(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    DecodedSectionCacheState& Cache = Instance->DecodedSectionCache;
    for (UINTN Slot = 0; Slot < DECODED_SECTION_CACHE_SIZE; ++Slot) {
        Convert(Instance, SecCoreData, Cache.Section[Slot]);
        Convert(Instance, SecCoreData, Cache.Output[Slot]);
    }
}

// Volumes that lie in temporary RAM (an image file's volume copied into pages, or one decoded from an
// encapsulation before memory) moved with it: their records, their files' handles and the announcements
// still waiting for their format follow, so that they can still be dispatched from.
VOID VolumePointersConvert(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    for (UINTN Index = 0; Index < Instance->FvCount; ++Index) {
        FvRecord& Record = Instance->Fv[Index];
        Convert(Instance, SecCoreData, Record.VolumeHeader);
        Convert(Instance, SecCoreData, Record.FvHandle);
        for (UINTN Peim = 0; Record.FvFileHandles != NULL && Peim < Record.PeimCount; ++Peim) {
            Convert(Instance, SecCoreData, Record.FvFileHandles[Peim]);
        }
    }
    Convert(Instance, SecCoreData, Instance->CurrentPeimFile);
    for (UINTN Index = 0; Index < Instance->PendingFvTable.Count; ++Index) {
        Convert(Instance, SecCoreData, Instance->PendingFvTable.Entries[Index].FvInfo);
    }
}

// The second entry: the instance in temporary RAM (or its copy moved by the platform) learns where heap,
// stack and pages went, and the shadow copy of the core is chosen. Never returns.
VOID SecondEntry(CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList,
                 CoreInstance* PrivateData) {
    PrivateData->ServicesPointer = &PrivateData->ServicesTable;
    PrivateData->CpuIoPointer = &PrivateData->ServicesTable.CpuIo;

    HeapShiftApply(PrivateData, PrivateData->HobList);
    HeapShiftApply(PrivateData, PrivateData->PendingFvTable.Entries);
    HeapShiftApply(PrivateData, PrivateData->CurrentFvFiles);
    HeapShiftApply(PrivateData, PrivateData->PpiTable.Entries);
    HeapShiftApply(PrivateData, PrivateData->CallbackNotifyTable.Entries);
    HeapShiftApply(PrivateData, PrivateData->DispatchNotifyTable.Entries);
    HeapShiftApply(PrivateData, PrivateData->Fv);
    for (UINTN Index = 0; Index < PrivateData->FvCount; ++Index) {
        HeapShiftApply(PrivateData, PrivateData->Fv[Index].PeimState);
        HeapShiftApply(PrivateData, PrivateData->Fv[Index].FvFileHandles);
    }
    HeapShiftApply(PrivateData, PrivateData->TempFileHandles);
    HeapShiftApply(PrivateData, PrivateData->TempFileGuid);
    PrivateData->DelayedDispatchTable = NULL;

    PeiServicesPointerSet(ServicesOf(PrivateData));
    AcpiTimerLibConstructor();

    EFI_HOB_HANDOFF_INFO_TABLE* HandOff = PrivateData->HobList;
    HandOff->EfiEndOfHobList =
        ShiftBy(HandOff->EfiEndOfHobList, PrivateData->HeapShift, PrivateData->HeapShiftUp);
    HandOff->EfiMemoryTop = PrivateData->PhysicalMemoryBegin + PrivateData->PhysicalMemorySize;
    HandOff->EfiMemoryBottom = PrivateData->PhysicalMemoryBegin;
    HandOff->EfiFreeMemoryTop = PrivateData->FreePhysicalMemoryTop;
    HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);

    const MigratedRange& Pages = PrivateData->MemoryPages;
    for (auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(HandOff);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength)) {
        if (Hob->HobType == EFI_HOB_TYPE_FV || Hob->HobType == EFI_HOB_TYPE_FV2 ||
            Hob->HobType == EFI_HOB_TYPE_FV3) {
            // A volume that lay in temporary RAM: the DXE phase finds it where it went. The three volume
            // HOBs start alike, with the volume's base after the header.
            EFI_PHYSICAL_ADDRESS& Volume = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(Hob)->BaseAddress;
            Volume = PointerConvert(PrivateData, SecCoreData, static_cast<UINTN>(Volume));
            continue;
        }
        if (Hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) {
            continue;
        }
        EFI_PHYSICAL_ADDRESS& Base =
            reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(Hob)->AllocDescriptor.MemoryBaseAddress;
        if (Pages.Size != 0 && Base >= Pages.Base && Base - Pages.Base < Pages.Size) {
            Base = ShiftBy(Base, Pages.Shift, Pages.ShiftUp);
        }
    }
    PpiPointersConvert(PrivateData, SecCoreData);
    DecodedSectionCacheConvert(PrivateData, SecCoreData);
    VolumePointersConvert(PrivateData, SecCoreData);
    PrivateData->PeiMemoryInstalled = TRUE;
    PrivateData->ResumeDispatch = TRUE;

    if (CoreBootMode(PrivateData) == BOOT_ON_S3_RESUME) {
        PrivateData->RelocatedEntry = PhaseOneKernelMain;
    } else {
        UINTN Index = 0;
        EFI_PEI_CORE_FV_LOCATION_PPI* Location = NULL;
        if (!EFI_ERROR(PeiLocatePpi(ServicesOf(PrivateData), &gEfiPeiCoreFvLocationPpiGuid, 0, NULL,
                                    reinterpret_cast<VOID**>(&Location)))) {
            while (Index < PrivateData->FvCount &&
                   PrivateData->Fv[Index].FvHandle != Location->PeiCoreFvLocation) {
                ++Index;
            }
            ASSERT(Index < PrivateData->FvCount);
            if (Index == PrivateData->FvCount) {
                Index = 0;
            }
        }
        EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi = PrivateData->Fv[Index].VolumePpi;
        EFI_PEI_FILE_HANDLE CoreFile = NULL;
        EFI_STATUS Status = FvPpi->FindFileByType(FvPpi, EFI_FV_FILETYPE_PEI_CORE,
                                                  PrivateData->Fv[Index].FvHandle, &CoreFile);
        ASSERT_EFI_ERROR(Status);
        EFI_PHYSICAL_ADDRESS EntryPoint = 0;
        UINT32 AuthenticationState = 0;
        if (!EFI_ERROR(Status)) {
            Status = PeimImageLoad(ServicesOf(PrivateData), CoreFile, PEIM_STATE_REGISTER_FOR_SHADOW,
                                   &EntryPoint, &AuthenticationState);
            ASSERT_EFI_ERROR(Status);
        }
        if (EFI_ERROR(Status)) {
            CoreDeadLoop();
        }
        // The shadow copy has this image's layout: its main routine lies as far from its entry point.
        PrivateData->RelocatedEntry = reinterpret_cast<PHASE_ONE_KERNEL_MAIN>(
            static_cast<UINTN>(EntryPoint) +
            (reinterpret_cast<UINTN>(PhaseOneKernelMain) - reinterpret_cast<UINTN>(PhaseOneKernelEntry)));
    }
    PrivateData->RelocatedEntry(SecCoreData, PpiList, PrivateData);
    ASSERT_EFI_ERROR(EFI_LOAD_ERROR);
    CoreDeadLoop();
}

// The FV PPI of one format moves to this copy's descriptor, and the volumes it processed follow it.
VOID FvPpiReinstall(CoreInstance* PrivateData, EFI_PEI_PPI_DESCRIPTOR* NewDescriptor) {
    EFI_PEI_PPI_DESCRIPTOR* OldDescriptor = NULL;
    VOID* OldPpi = NULL;
    EFI_STATUS Status =
        PeiLocatePpi(ServicesOf(PrivateData), NewDescriptor->Guid, 0, &OldDescriptor, &OldPpi);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return;
    }
    Status = PeiReInstallPpi(ServicesOf(PrivateData), OldDescriptor, NewDescriptor);
    ASSERT_EFI_ERROR(Status);
    for (UINTN Index = 0; Index < PrivateData->FvCount; ++Index) {
        if (PrivateData->Fv[Index].VolumePpi == OldPpi) {
            PrivateData->Fv[Index].VolumePpi = static_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(NewDescriptor->Ppi);
        }
    }
}

// The third entry, in the shadow copy: this copy's services table and PPIs, temporary RAM given up, memory
// announced.
VOID ThirdEntry(CoreInstance* PrivateData, CONST CoreInstance* OldCoreData) {
    CopyMem(PrivateData, OldCoreData, sizeof(*PrivateData));
    EFI_PEI_CPU_IO_PPI* CpuIo = OldCoreData->ServicesTable.CpuIo;
    EFI_PEI_PCI_CFG2_PPI* PciCfg = OldCoreData->ServicesTable.PciCfg;
    CopyMem(&PrivateData->ServicesTable, &gServicesTemplate, sizeof(EFI_PEI_SERVICES));
    PrivateData->ServicesTable.CpuIo = CpuIo;
    PrivateData->ServicesTable.PciCfg = PciCfg;
    CoreServicesPointerPublish(PrivateData);
    PrivateData->MemoryMigrationPending = FALSE;

    FvPpiReinstall(PrivateData, &gFfs2FvPpiDescriptor);
    FvPpiReinstall(PrivateData, &gFfs3FvPpiDescriptor);
    const EFI_STATUS Status =
        PeiReInstallPpi(ServicesOf(PrivateData), PrivateData->LoadFileDescriptor, &gLoadFilePpiDescriptor);
    ASSERT_EFI_ERROR(Status);
    PrivateData->LoadFileDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&gLoadFilePpiDescriptor);

    EFI_PEI_TEMPORARY_RAM_DONE_PPI* TemporaryRamDone = NULL;
    if (!EFI_ERROR(PeiLocatePpi(ServicesOf(PrivateData), &gEfiTemporaryRamDonePpiGuid, 0, NULL,
                                reinterpret_cast<VOID**>(&TemporaryRamDone)))) {
        TemporaryRamDone->TemporaryRamDone();
    }
    PpiInstallList(PrivateData, &gMemoryDiscoveredPpiDescriptor, FALSE);
    DispatchNotifyPass(PrivateData);
}

} // namespace

VOID CoreDeadLoop() {
    for (;;) {
        PauseLoopForever();
    }
}

VOID CoreServicesPointerPublish(CoreInstance* Instance) {
    Instance->ServicesPointer = &Instance->ServicesTable;
    Instance->CpuIoPointer = &Instance->ServicesTable.CpuIo;
    PeiServicesPointerSet(ServicesOf(Instance));
    AcpiTimerLibConstructor();
}

VOID CoreInstanceStart(CoreInstance* Instance) {
    ZeroMem(Instance, sizeof(*Instance));
    Instance->Signature = PEI_CORE_INSTANCE_SIGNATURE;
    CopyMem(&Instance->ServicesTable, &gServicesTemplate, sizeof(EFI_PEI_SERVICES));
    CoreServicesPointerPublish(Instance);
    Instance->MemoryMigrationPending = FALSE;
}

EFI_STATUS PeiInstallSecHobData(CoreInstance* Instance, CONST EFI_HOB_GENERIC_HEADER* SecHobList) {
    EFI_HOB_HANDOFF_INFO_TABLE* HandOffHob = Instance->HobList;
    // clang-format off
    ASSERT(HandOffHob != ((void *) 0));
    // clang-format on
    if (SecHobList->HobType == EFI_HOB_TYPE_HANDOFF) {
        ReportAssert(__FILE__, __LINE__, "HobStart.Header->HobType != 0x0001");
    }
    UINTN SecHobListLength = 0;
    for (auto* Hob = SecHobList; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
         Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) +
                                                               Hob->HobLength)) {
        // A HOB shorter than its header would be measured for ever: the list is corrupt.
        if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            ReportAssert(__FILE__, __LINE__, "Hob->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER)");
            return EFI_VOLUME_CORRUPTED;
        }
        SecHobListLength += Hob->HobLength;
    }
    ASSERT((SecHobListLength & 0x7) == 0);
    if (HandOffHob->EfiFreeMemoryTop - HandOffHob->EfiFreeMemoryBottom < SecHobListLength) {
        DEBUG((DEBUG_ERROR, "PeiInstallSecHobData fail: SecHobListLength - 0x%08x\n",
               (UINT32)SecHobListLength));
        DEBUG((DEBUG_ERROR, "  FreeMemoryTop    - 0x%08x\n", (UINT32)HandOffHob->EfiFreeMemoryTop));
        DEBUG((DEBUG_ERROR, "  FreeMemoryBottom - 0x%08x\n", (UINT32)HandOffHob->EfiFreeMemoryBottom));
        return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(HandOffHob->EfiEndOfHobList)), SecHobList,
            SecHobListLength);
    HandOffHob->EfiEndOfHobList += SecHobListLength;
    *reinterpret_cast<UINT64*>(static_cast<UINTN>(HandOffHob->EfiEndOfHobList)) = EFI_HOB_END_OF_LIST_VALUE;
    HandOffHob->EfiFreeMemoryBottom = HandOffHob->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
    return EFI_SUCCESS;
}

VOID FirstEntryServicesStart(CoreInstance* PrivateData, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                             CONST EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    HandOffHobCreate(PrivateData, SecCoreData);
    EFI_STATUS Status = PpiNotifyList(PrivateData, &gSecurityNotifyDescriptor, TRUE);
    ASSERT_EFI_ERROR(Status);
    PrivateData->ResumeDispatch = FALSE;
    BootFvInstall(PrivateData, SecCoreData);
    PrivateData->LoadFileDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&gLoadFilePpiDescriptor);
    Status = PpiInstallList(PrivateData, PrivateData->LoadFileDescriptor, FALSE);
    ASSERT_EFI_ERROR(Status);
    StatusCodeReportPlain(EFI_PROGRESS_CODE, kPeiCoreStarted);
    // The SEC PPIs and notifications, one descriptor at a time, up to the one that ends the list.
    for (auto* Descriptor = PpiList; Descriptor != NULL; ++Descriptor) {
        if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0) {
            Status = PpiNotifyList(PrivateData,
                                   reinterpret_cast<CONST EFI_PEI_NOTIFY_DESCRIPTOR*>(Descriptor), TRUE);
        } else {
            Status = PpiInstallList(PrivateData, Descriptor, TRUE);
        }
        ASSERT_EFI_ERROR(Status);
        if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
            break;
        }
    }
    EFI_SEC_HOB_DATA_PPI* SecHobData = NULL;
    EFI_HOB_GENERIC_HEADER* SecHobList = NULL;
    if (!EFI_ERROR(PeiLocatePpi(ServicesOf(PrivateData), &gEfiSecHobDataPpiGuid, 0, NULL,
                                reinterpret_cast<VOID**>(&SecHobData))) &&
        !EFI_ERROR(SecHobData->GetHobs(SecHobData, &SecHobList))) {
        Status = PeiInstallSecHobData(PrivateData, SecHobList);
        ASSERT_EFI_ERROR(Status);
    }
}

extern "C" VOID EFIAPI PhaseOneKernelEntry(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                           IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    PhaseOneKernelMain(SecCoreData, PpiList, NULL);
}

VOID EFIAPI PhaseOneKernelResume(IN VOID* SecCoreData, IN VOID* Instance) {
    PhaseOneKernelMain(static_cast<CONST EFI_SEC_PEI_HAND_OFF*>(SecCoreData), NULL, Instance);
}

VOID EFIAPI PhaseOneKernelMain(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                               IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList, IN VOID* OldInstance) {
    CoreInstance PrivateData;
    EFI_SEC_PEI_HAND_OFF NewSecCoreData;
    auto* OldCoreData = static_cast<CoreInstance*>(OldInstance);
    if (OldCoreData != NULL && OldCoreData->RelocatedEntry == NULL) {
        SecondEntry(SecCoreData, PpiList, OldCoreData);
    }
    if (OldCoreData == NULL) {
        CoreInstanceStart(&PrivateData);
        FirstEntryServicesStart(&PrivateData, SecCoreData, PpiList);
    } else {
        CopyMem(&NewSecCoreData, SecCoreData, sizeof(NewSecCoreData));
        SecCoreData = &NewSecCoreData;
        ThirdEntry(&PrivateData, OldCoreData);
    }

    DelayedDispatchSetup(&PrivateData);
    PeiDispatcher(SecCoreData, &PrivateData);
    if (CoreBootMode(&PrivateData) != BOOT_ON_S3_RESUME) {
        // clang-format off
        ASSERT(PrivateData.PeiMemoryInstalled == ((BOOLEAN)(1==1)));
        // clang-format on
    }
    EFI_DXE_IPL_PPI* DxeIpl = NULL;
    EFI_STATUS Status = PeiLocatePpi(ServicesOf(&PrivateData), &gEfiDxeIplPpiGuid, 0, NULL,
                                     reinterpret_cast<VOID**>(&DxeIpl));
    if (EFI_ERROR(Status)) {
        ASSERT_EFI_ERROR(Status);
        StatusCodeReportPlain(kErrorMajor, kDxeIplMissing);
        CoreDeadLoop();
    }
    DEBUG((DEBUG_INFO, "DXE IPL Entry\n"));
    Status =
        DxeIpl->Entry(DxeIpl, const_cast<EFI_PEI_SERVICES**>(ServicesOf(&PrivateData)), PrivateData.HobList);
    ASSERT_EFI_ERROR(Status);
    CoreDeadLoop();
}
