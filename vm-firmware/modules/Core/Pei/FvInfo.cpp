// The record of known volumes: the boot volume first, then every volume a PEIM or the core announces
// through the FV info PPIs, and the volumes inside FV image files, which the core announces itself.
// Announcements in a format without an installed FV PPI wait until one is installed.
#include "Library/PeiMemoryAllocationLib.h"
#include "PhaseOneKernel.h"

namespace {

// Hands out the address of the field inside the core instance, not of a local copy, so the result
// stays usable for as long as the instance itself stays where it is.
CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

// Turns a failed pool allocation into NULL so that callers test one value. The memory is not
// cleared here: table allocations are zeroed by their callers, and the PPI and descriptor
// allocations are filled field by field.
VOID* CorePoolAllocate(CoreInstance* Instance, UINTN Size) {
    VOID* Buffer = NULL;
    if (EFI_ERROR(PeiAllocatePool(ServicesOf(Instance), Size, &Buffer))) {
        return NULL;
    }
    return Buffer;
}

VOID FvRecordPrint(UINTN Index, const FvRecord& Record) {
    // The header is read through a copy because a volume image may start at an address that does
    // not suit its 64-bit fields. The length is printed as 32 bits, so a volume of exactly 4 GiB
    // would show as 0.
    EFI_FIRMWARE_VOLUME_HEADER Header;
    CopyMem(&Header, Record.VolumeHeader, sizeof(Header));
    DEBUG((DEBUG_INFO, "The %dth FV start address is 0x%11p, size is 0x%08x, handle is 0x%p\n", (UINT32)Index,
           Record.VolumeHeader, (UINT32)Header.FvLength, Record.FvHandle));
}

// What one announcement of a volume carries.
struct VolumeAnnouncement {
    // The base address of the volume in memory. ProcessVolume in FwVol.cpp returns this same
    // address as the volume handle.
    VOID* FvInfo;
    UINT32 FvInfoSize;
    UINT32 AuthenticationStatus;
    // When this is FALSE the status above is only a filler 0, and it must not overwrite the status
    // of a volume that is already recorded.
    BOOLEAN WithStatus; // an FV info 2 PPI
};

// Known is kept apart from Recorded because one volume is normally announced twice, once through
// each FV info PPI. The second announcement is then a success without a new record, while Failed
// comes with an error in the caller's Status.
enum class ProcessOutcome { Recorded, Known, Failed };

// Lets the FV PPI process an announced volume, records it unless it is known, and processes the volume image
// files inside it whose dependencies hold.
ProcessOutcome AnnouncedVolumeProcess(CoreInstance* Instance, EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi,
                                      const VolumeAnnouncement& Volume, EFI_STATUS* Status) {
    // The PPI checks the volume before anything is recorded, so a volume it rejects leaves the
    // table unchanged.
    EFI_PEI_FV_HANDLE FvHandle = NULL;
    *Status = FvPpi->ProcessVolume(FvPpi, Volume.FvInfo, Volume.FvInfoSize, &FvHandle);
    if (EFI_ERROR(*Status)) {
        return ProcessOutcome::Failed;
    }
    // The handle identifies a volume. With the PPI in FwVol.cpp that is its base address, so two
    // copies of one image at different addresses count as two volumes.
    for (UINTN Index = 0; Index < Instance->FvCount; ++Index) {
        FvRecord& Known = Instance->Fv[Index];
        if (Known.FvHandle != FvHandle) {
            continue;
        }
        // Only an announcement that carries a status may change a known record. ProcessFvFile
        // publishes the form with the status first and the plain form second, and without this
        // test the second would reset the status to 0.
        if (Volume.WithStatus && Known.AuthenticationStatus != Volume.AuthenticationStatus) {
            Known.AuthenticationStatus = Volume.AuthenticationStatus;
            DEBUG((DEBUG_INFO, "Update AuthenticationStatus of the %dth FV to 0x%x!\n", (UINT32)Index,
                   Volume.AuthenticationStatus));
        }
        return ProcessOutcome::Known;
    }
    // The search above found no match, so this handle gets a record of its own. FvRecordAppend
    // already counts the new record, and its fields are zero until they are set below.
    FvRecord* Record = FvRecordAppend(Instance);
    if (Record == NULL) {
        *Status = EFI_OUT_OF_RESOURCES;
        return ProcessOutcome::Failed;
    }
    // The index is kept because it stays valid when the table grows. ProcessFvFile can lead back
    // here and append further records, which may move the table and leave Record pointing into the
    // old one.
    const UINTN Index = Instance->FvCount - 1;
    // The record has to be complete before the loop below, since ProcessFvFile reads the parent's
    // PPI and handle from it and the owner lookup needs the volume header.
    Record->VolumeHeader = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(Volume.FvInfo);
    Record->VolumePpi = FvPpi;
    Record->FvHandle = FvHandle;
    Record->AuthenticationStatus = Volume.AuthenticationStatus;
    FvRecordPrint(Index, *Record);
    // A NULL handle starts the search at the first file. Each call then replaces File with the
    // next match, which is also how the loop moves on after a continue.
    EFI_PEI_FILE_HANDLE File = NULL;
    while (!EFI_ERROR(FvPpi->FindFileByType(FvPpi, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, FvHandle, &File))) {
        VOID* Depex = NULL;
        // A file without a dependency section is processed at once. One whose expression is false
        // is passed over in this loop, and the search goes on with the next file.
        if (!EFI_ERROR(FvPpi->FindSectionByType(FvPpi, EFI_SECTION_PEI_DEPEX, File, &Depex)) &&
            !DepexEvaluate(Instance, Depex, SectionDataLength(Depex, EFI_SECTION_PEI_DEPEX))) {
            continue;
        }
        DEBUG((DEBUG_INFO, "Found firmware volume Image File %p in FV[%d] %p\n", File, (UINT32)Index,
               FvHandle));
        // This can recurse: the volume found in the file is announced, recorded and searched for
        // image files of its own before the loop continues.
        ProcessFvFile(Instance, Index, File);
    }
    *Status = EFI_SUCCESS;
    return ProcessOutcome::Recorded;
}

// A pending announcement, waiting for the FV PPI of its format.
EFI_STATUS PendingVolumeAppend(CoreInstance* Instance, CONST EFI_GUID* Format,
                               const VolumeAnnouncement& Volume) {
    // Entries from 0 to Count - 1 are waiting, and the slots up to Capacity are free. The table
    // grows only when the two are equal, which includes the very first use if both start at 0.
    PendingFvTableState& Pending = Instance->PendingFvTable;
    if (Pending.Count == Pending.Capacity) {
        // Growth is by a fixed step. If FV_RECORD_GROWTH were 8, a full table of 8 would be
        // replaced by one of 16 with the first 8 entries copied over.
        const UINTN Capacity = Pending.Capacity + FV_RECORD_GROWTH;
        VOID* TempPtr = CorePoolAllocate(Instance, Capacity * sizeof(PendingFvRecord));
        // clang-format off
        ASSERT(TempPtr != ((void *) 0));
        // clang-format on
        if (TempPtr == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        // Clearing the whole new table leaves the slots beyond the copied entries zeroed until
        // they are used.
        ZeroMem(TempPtr, Capacity * sizeof(PendingFvRecord));
        if (Pending.Count != 0) {
            CopyMem(TempPtr, Pending.Entries, Pending.Count * sizeof(PendingFvRecord));
        }
        Pending.Entries = static_cast<PendingFvRecord*>(TempPtr);
        Pending.Capacity = Capacity;
        // The waiting notifications name their record's format.
        for (UINTN Index = 0; Index < Pending.Count; ++Index) {
            // The byte copy brought along pointers into the old table. Each Guid is set again to
            // the format in its own new slot, so that later changes to that slot are seen through
            // its descriptor.
            Pending.Entries[Index].NotifyDescriptor.Guid = &Pending.Entries[Index].FvFormat;
        }
    }
    PendingFvRecord& Record = Pending.Entries[Pending.Count++];
    // The format is copied into the record because the caller's GUID lives in a local variable of
    // FvInfoArrival and is gone once that function returns.
    CopyMem(&Record.FvFormat, Format, sizeof(EFI_GUID));
    Record.FvInfo = Volume.FvInfo;
    Record.FvInfoSize = Volume.FvInfoSize;
    Record.AuthenticationStatus = Volume.AuthenticationStatus;
    // The descriptor is a list of one entry, so it needs the terminating flag as well as the
    // callback flag.
    Record.NotifyDescriptor.Flags =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Record.NotifyDescriptor.Guid = &Record.FvFormat;
    // FvFormatArrival looks the waiting volumes up by format, not by descriptor, so one call can
    // serve several entries of the same format.
    Record.NotifyDescriptor.Notify = FvFormatArrival;
    // The descriptor is registered last, when the record is complete and counted, so a callback
    // that runs at once would already find it.
    return PpiNotifyList(Instance, &Record.NotifyDescriptor, TRUE);
}

// Publishes an FV info PPI (with the authentication status when WithStatus) in pool, with its own
// descriptor and copies of the parent names.
VOID FvInfoPublish(CoreInstance* Instance, BOOLEAN WithStatus, CONST EFI_GUID* Format, VOID* FvInfo,
                   UINT32 FvInfoSize, CONST EFI_GUID* ParentFvName, CONST EFI_GUID* ParentFileName,
                   UINT32 AuthenticationStatus) {
    // The plain PPI gets only the size of its own, shorter structure although it is handled
    // through the longer type. The fields used for both forms lie at the same places, and
    // AuthenticationStatus lies past the end of the short one.
    auto* FvInfoPpi = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(
        CorePoolAllocate(Instance, WithStatus ? sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI)
                                              : sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI)));
    // clang-format off
    ASSERT(FvInfoPpi != ((void *) 0));
    // clang-format on
    if (FvInfoPpi == NULL) {
        return;
    }
    CopyMem(&FvInfoPpi->FvFormat, Format, sizeof(EFI_GUID));
    FvInfoPpi->FvInfo = FvInfo;
    FvInfoPpi->FvInfoSize = FvInfoSize;
    // Writing the status without this test would run past the smaller allocation of the plain
    // form.
    if (WithStatus) {
        FvInfoPpi->AuthenticationStatus = AuthenticationStatus;
    }
    // The names are copied to pool because the caller passes addresses inside local structures,
    // while the published PPI outlives that call.
    auto* ParentFvNameValue = static_cast<EFI_GUID*>(CorePoolAllocate(Instance, sizeof(EFI_GUID)));
    // clang-format off
    ASSERT(ParentFvNameValue != ((void *) 0));
    // clang-format on
    auto* ParentFileNameValue = static_cast<EFI_GUID*>(CorePoolAllocate(Instance, sizeof(EFI_GUID)));
    // clang-format off
    ASSERT(ParentFileNameValue != ((void *) 0));
    // clang-format on
    auto* FvInfoPpiDescriptor =
        static_cast<EFI_PEI_PPI_DESCRIPTOR*>(CorePoolAllocate(Instance, sizeof(EFI_PEI_PPI_DESCRIPTOR)));
    // clang-format off
    ASSERT(FvInfoPpiDescriptor != ((void *) 0));
    // clang-format on
    if (ParentFvNameValue == NULL || ParentFileNameValue == NULL || FvInfoPpiDescriptor == NULL) {
        return;
    }
    CopyMem(ParentFvNameValue, ParentFvName, sizeof(EFI_GUID));
    CopyMem(ParentFileNameValue, ParentFileName, sizeof(EFI_GUID));
    FvInfoPpi->ParentFvName = ParentFvNameValue;
    FvInfoPpi->ParentFileName = ParentFileNameValue;
    FvInfoPpiDescriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    // The GUID has to match the structure size chosen above, since FvInfoArrival decides from the
    // GUID how many bytes it copies from the PPI.
    FvInfoPpiDescriptor->Guid = const_cast<EFI_GUID*>(WithStatus ? &gEfiPeiFirmwareVolumeInfo2PpiGuid
                                                                 : &gEfiPeiFirmwareVolumeInfoPpiGuid);
    FvInfoPpiDescriptor->Ppi = FvInfoPpi;
    // Everything the descriptor points to is filled in by now. Installing it lets FvInfoArrival,
    // registered through gFvInfoNotifyList, take the volume up.
    const EFI_STATUS Status = PpiInstallList(Instance, FvInfoPpiDescriptor, FALSE);
    ASSERT_EFI_ERROR(Status);
}

// The alignment a volume image asks for (at least 8), or 0 when it asks for none (weak alignment).
UINT64 VolumeAlignment(const EFI_FIRMWARE_VOLUME_HEADER& Header) {
    if ((Header.Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) {
        return 0;
    }
    // The attribute field holds a power of two. A field of 4 gives 1 << 4 = 16 bytes, while a
    // field of 2 gives 4, which the next line raises to 8.
    const UINT64 Alignment = 1ull << ((Header.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
    return Alignment < 8 ? 8 : Alignment;
}

// Returns TRUE for weak alignment or a suitable address. VolumeImageHobsBuild asks again before
// each HOB, so an unaligned image is reported each time and gets none of the three.
BOOLEAN FvAlignmentCheck(CONST VOID* Image, const EFI_FIRMWARE_VOLUME_HEADER& Header) {
    const UINT64 Alignment = VolumeAlignment(Header);
    // The alignment is a power of two, so Alignment - 1 masks the low address bits that have to be
    // zero. For 16 the mask is 0xF: address 0x1010 passes, and 0x1018 leaves 8 and fails.
    if (Alignment == 0 || (reinterpret_cast<UINTN>(Image) & (Alignment - 1)) == 0) {
        return TRUE;
    }
    DEBUG((DEBUG_ERROR, "Unaligned FvImage found at 0x%lx:0x%lx, the required alignment is 0x%x\n",
           (UINT64) reinterpret_cast<UINTN>(Image), Header.FvLength, (UINT32)Alignment));
    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
    return FALSE;
}

// The used size a volume image's extended header gives, 0 when it gives none; FALSE for an extended header
// whose entries do not fit it or do not advance.
BOOLEAN VolumeUsedSize(const UINT8* Image, const EFI_FIRMWARE_VOLUME_HEADER& Header, UINT32* UsedSize) {
    *UsedSize = 0;
    // An offset of 0 means that there is no extended header. That is not an error, and the used
    // size stays 0.
    if (Header.ExtHeaderOffset == 0) {
        return TRUE;
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER Extended;
    // This relies on VolumeHeaderValid having placed the extended header, with its full
    // ExtHeaderSize, inside the volume. ProcessFvFile calls that check first.
    CopyMem(&Extended, Image + Header.ExtHeaderOffset, sizeof(Extended));
    // The entries follow the fixed part directly. With a fixed part of 20 bytes and an
    // ExtHeaderSize of 28, one entry of 8 bytes is read at 20, and the walk ends at 28.
    UINT64 Entry = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
    while (Entry < Extended.ExtHeaderSize) {
        // The rest must hold at least an entry header, otherwise the copy below would read beyond
        // the extended header.
        if (Extended.ExtHeaderSize - Entry < sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY)) {
            return FALSE;
        }
        EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE Used{};
        CopyMem(&Used.Hdr, Image + Header.ExtHeaderOffset + Entry, sizeof(Used.Hdr));
        // A size below the entry header, 0 above all, would keep the walk from moving past this
        // entry, and a size above the rest would lead outside the header.
        if (Used.Hdr.ExtEntrySize < sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) ||
            Used.Hdr.ExtEntrySize > Extended.ExtHeaderSize - Entry) {
            return FALSE;
        }
        // The full entry is read only if its own size covers the used size field. If there are
        // several such entries, the last one counts.
        if (Used.Hdr.ExtEntryType == EFI_FV_EXT_TYPE_USED_SIZE_TYPE &&
            Used.Hdr.ExtEntrySize >= sizeof(Used)) {
            CopyMem(&Used, Image + Header.ExtHeaderOffset + Entry, sizeof(Used));
            *UsedSize = Used.UsedSize;
        }
        Entry += Used.Hdr.ExtEntrySize;
    }
    return TRUE;
}

// Builds the FV, FV2 and FV3 HOBs of a volume image.
VOID VolumeImageHobsBuild(CoreInstance* Instance, VOID* Image, const EFI_FIRMWARE_VOLUME_HEADER& Header,
                          CONST EFI_GUID* FvName, CONST EFI_GUID* FileName, UINT32 AuthenticationStatus) {
    const auto Base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Image);
    VOID* Hob = NULL;
    // The HOBs are independent of each other: when one cannot be created, the next is still tried.
    if (FvAlignmentCheck(Image, Header) &&
        !EFI_ERROR(HobCreate(Instance, EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME), &Hob))) {
        auto* Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(Hob);
        Fv->BaseAddress = Base;
        Fv->Length = Header.FvLength;
    }
    if (FvAlignmentCheck(Image, Header) &&
        !EFI_ERROR(HobCreate(Instance, EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2), &Hob))) {
        auto* Fv2 = static_cast<EFI_HOB_FIRMWARE_VOLUME2*>(Hob);
        Fv2->BaseAddress = Base;
        Fv2->Length = Header.FvLength;
        // The file name stored here is what FvFileDispatched later compares, so this HOB also
        // marks the file as done.
        CopyMem(&Fv2->FvName, FvName, sizeof(EFI_GUID));
        CopyMem(&Fv2->FileName, FileName, sizeof(EFI_GUID));
    }
    if (FvAlignmentCheck(Image, Header) &&
        !EFI_ERROR(HobCreate(Instance, EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3), &Hob))) {
        auto* Fv3 = static_cast<EFI_HOB_FIRMWARE_VOLUME3*>(Hob);
        Fv3->BaseAddress = Base;
        Fv3->Length = Header.FvLength;
        Fv3->AuthenticationStatus = AuthenticationStatus;
        // The volume came out of a file in another volume, which is the case this flag tells HOB
        // consumers about.
        Fv3->ExtractedFv = TRUE;
        CopyMem(&Fv3->FvName, FvName, sizeof(EFI_GUID));
        CopyMem(&Fv3->FileName, FileName, sizeof(EFI_GUID));
    }
}

// TRUE when an FV2 HOB names the file: its volume has been announced already.
BOOLEAN FvFileDispatched(CoreInstance* Instance, CONST EFI_GUID* FileName) {
    // The walk steps by HobLength and stops at the end marker. It also stops at a length below the
    // generic header, because a length of 0 would keep it at the same HOB for ever.
    for (auto* Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Instance->HobList);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) +
                                                               Hob->HobLength)) {
        // The length test makes sure that the HOB really contains the FileName field before it is
        // compared.
        if (Hob->HobType == EFI_HOB_TYPE_FV2 && Hob->HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME2) &&
            CompareGuid(&reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME2*>(Hob)->FileName, FileName)) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

// Both forms lead to one callback, which tells them apart by the descriptor's GUID. Only the last
// entry carries the terminating flag, which ends the list.
const EFI_PEI_NOTIFY_DESCRIPTOR gFvInfoNotifyList[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID*>(&gEfiPeiFirmwareVolumeInfoPpiGuid),
     FvInfoArrival},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&gEfiPeiFirmwareVolumeInfo2PpiGuid), FvInfoArrival},
};

// Returns a zeroed record that is already counted, or NULL with the table unchanged. Growth moves
// the table, so pointers and references to records taken before this call must not be used for
// updates afterwards.
FvRecord* FvRecordAppend(CoreInstance* Instance) {
    if (Instance->FvCount == Instance->FvCapacity) {
        const UINTN Capacity = Instance->FvCapacity + FV_RECORD_GROWTH;
        auto* Records = static_cast<FvRecord*>(CorePoolAllocate(Instance, Capacity * sizeof(FvRecord)));
        ASSERT(Records != NULL);
        if (Records == NULL) {
            return NULL;
        }
        ZeroMem(Records, Capacity * sizeof(FvRecord));
        if (Instance->FvCount != 0) {
            // Only the records in use are copied; the remainder of the new table was zeroed above.
            CopyMem(Records, Instance->Fv, Instance->FvCount * sizeof(FvRecord));
        }
        // The new table replaces the old one only after the copy, so the instance does not point
        // to a table with missing records.
        Instance->Fv = Records;
        Instance->FvCapacity = Capacity;
    }
    FvRecord* Record = &Instance->Fv[Instance->FvCount++];
    ZeroMem(Record, sizeof(*Record));
    return Record;
}

// Sets up the record that the rest of the volume code builds on. Without a usable boot volume the
// core has nothing to go on with, so a failure here ends in an endless loop instead of a returned
// status.
VOID BootFvInstall(CoreInstance* PrivateData, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    // Both file system PPIs must be installed first, because the lookup below finds the boot
    // volume's PPI by its file system GUID.
    EFI_STATUS Status = PpiInstallList(PrivateData, &gFfs2FvPpiDescriptor, FALSE);
    ASSERT_EFI_ERROR(Status);
    Status = PpiInstallList(PrivateData, &gFfs3FvPpiDescriptor, FALSE);
    ASSERT_EFI_ERROR(Status);

    VOID* BootFv = SecCoreData->BootFirmwareVolumeBase;
    EFI_FIRMWARE_VOLUME_HEADER Header;
    CopyMem(&Header, BootFv, sizeof(Header));
    EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi = NULL;
    Status = PeiLocatePpi(ServicesOf(PrivateData), &Header.FileSystemGuid, 0, NULL,
                          reinterpret_cast<VOID**>(&FvPpi));
    ASSERT_EFI_ERROR(Status);
    EFI_PEI_FV_HANDLE FvHandle = NULL;
    if (!EFI_ERROR(Status)) {
        // The boot volume is bounded by what SEC says it holds.
        Status = FvPpi->ProcessVolume(FvPpi, BootFv, SecCoreData->BootFirmwareVolumeSize, &FvHandle);
        ASSERT_EFI_ERROR(Status);
    }
    // This covers both a file system without a PPI and a volume that the PPI rejects. The asserts
    // alone would not stop a build that leaves them out.
    if (EFI_ERROR(Status)) {
        for (;;) {
            PauseLoopForever();
        }
    }
    // The first table is allocated here directly, and FvRecordAppend takes over once
    // FV_RECORD_GROWTH records are in use.
    PrivateData->Fv =
        static_cast<FvRecord*>(CorePoolAllocate(PrivateData, FV_RECORD_GROWTH * sizeof(FvRecord)));
    // clang-format off
    ASSERT(PrivateData->Fv != ((void *) 0));
    // clang-format on
    if (PrivateData->Fv == NULL) {
        for (;;) {
            PauseLoopForever();
        }
    }
    ZeroMem(PrivateData->Fv, FV_RECORD_GROWTH * sizeof(FvRecord));
    PrivateData->FvCapacity = FV_RECORD_GROWTH;
    FvRecord& Record = PrivateData->Fv[0];
    Record.VolumeHeader = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(BootFv);
    Record.VolumePpi = FvPpi;
    Record.FvHandle = FvHandle;
    Record.AuthenticationStatus = 0;
    PrivateData->FvCount = 1;
    FvRecordPrint(0, Record);
    // The callbacks are registered once record 0 stands, so volumes announced from here on are
    // appended behind the boot volume.
    Status = PpiNotifyList(PrivateData, gFvInfoNotifyList, FALSE);
    ASSERT_EFI_ERROR(Status);
}

EFI_STATUS EFIAPI FvInfoArrival(IN EFI_PEI_SERVICES** PeiServices,
                                IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, IN VOID* Ppi) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    // The local structure has the longer form and starts zeroed, so a plain PPI can be copied into
    // it with its own shorter size and both forms are handled alike afterwards.
    EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI Info{};
    const BOOLEAN WithStatus = PpiGuidEqual(NotifyDescriptor->Guid, &gEfiPeiFirmwareVolumeInfo2PpiGuid);
    CopyMem(&Info, Ppi,
            WithStatus ? sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI)
                       : sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI));
    if (!WithStatus) {
        Info.AuthenticationStatus = 0;
    }
    // The null and size tests guard the header copy below. The assert then checks that a volume
    // announced as FFS2 also names FFS2 in its own header.
    if (CompareGuid(&Info.FvFormat, &gEfiFirmwareFileSystem2Guid) && Info.FvInfo != NULL &&
        Info.FvInfoSize >= sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
        EFI_FIRMWARE_VOLUME_HEADER Header;
        CopyMem(&Header, Info.FvInfo, sizeof(Header));
        ASSERT(CompareGuid(&Header.FileSystemGuid, &gEfiFirmwareFileSystem2Guid));
    }
    const VolumeAnnouncement Volume{Info.FvInfo, Info.FvInfoSize, Info.AuthenticationStatus, WithStatus};
    EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi = NULL;
    // The format GUID serves as the PPI GUID: a file system driver installs its FV PPI under the
    // GUID of the format it handles.
    if (EFI_ERROR(
            PeiLocatePpi(ServicesOf(Instance), &Info.FvFormat, 0, NULL, reinterpret_cast<VOID**>(&FvPpi)))) {
        DEBUG((DEBUG_ERROR,
               "Fail to process FV %p because no corresponding EFI_FIRMWARE_VOLUME_PPI is found!\n",
               Info.FvInfo));
        PendingVolumeAppend(Instance, &Info.FvFormat, Volume);
        // A missing format PPI is not an error for the notifier; the volume is taken up by
        // FvFormatArrival when the PPI appears.
        return EFI_SUCCESS;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    switch (AnnouncedVolumeProcess(Instance, FvPpi, Volume, &Status)) {
    case ProcessOutcome::Failed:
        DEBUG((DEBUG_ERROR, "Fail to process new found FV, FV may be corrupted!\n"));
        return Status;
    case ProcessOutcome::Known:
        DEBUG((DEBUG_INFO, "The FV %p has already been processed!\n", Info.FvInfo));
        return EFI_SUCCESS;
    case ProcessOutcome::Recorded:
        break;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvFormatArrival(IN EFI_PEI_SERVICES** PeiServices,
                                  IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, IN VOID* Ppi) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    EFI_GUID Format;
    // The GUID is copied first because the descriptor's pointer may lead into the pending table,
    // whose entries are shifted below while the search still needs the value.
    CopyMem(&Format, NotifyDescriptor->Guid, sizeof(Format));
    auto* FvPpi = static_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(Ppi);
    for (;;) {
        // The table is looked up afresh and searched from the start in each round, since
        // processing a volume can add pending entries and replace the table.
        PendingFvTableState& Pending = Instance->PendingFvTable;
        UINTN Index = 0;
        while (Index < Pending.Count && !CompareGuid(&Pending.Entries[Index].FvFormat, &Format)) {
            ++Index;
        }
        if (Index == Pending.Count) {
            return EFI_SUCCESS;
        }
        // The entry is copied out and removed before it is processed, so a nested call does not
        // find the same volume again.
        const PendingFvRecord Record = Pending.Entries[Index];
        for (UINTN Later = Index + 1; Later < Pending.Count; ++Later) {
            // Only the data fields move down, which keeps the order. Each slot's descriptor stays
            // with its slot, because a copied Guid pointer would name the format field of the
            // neighbouring slot.
            Pending.Entries[Later - 1].FvFormat = Pending.Entries[Later].FvFormat;
            Pending.Entries[Later - 1].FvInfo = Pending.Entries[Later].FvInfo;
            Pending.Entries[Later - 1].FvInfoSize = Pending.Entries[Later].FvInfoSize;
            Pending.Entries[Later - 1].AuthenticationStatus = Pending.Entries[Later].AuthenticationStatus;
        }
        --Pending.Count;
        const VolumeAnnouncement Volume{Record.FvInfo, Record.FvInfoSize, Record.AuthenticationStatus, TRUE};
        EFI_STATUS Status = EFI_SUCCESS;
        switch (AnnouncedVolumeProcess(Instance, FvPpi, Volume, &Status)) {
        // A volume that fails is dropped from the table, and the loop goes on with the next one of
        // this format.
        case ProcessOutcome::Failed:
            DEBUG((DEBUG_ERROR, "Fail to process the FV 0x%p, FV may be corrupted!\n", Record.FvInfo));
            break;
        case ProcessOutcome::Known:
            DEBUG((DEBUG_INFO, "The FV %p has already been processed!\n", Record.FvInfo));
            break;
        case ProcessOutcome::Recorded:
            break;
        }
    }
}

EFI_STATUS ProcessFvFile(CoreInstance* Instance, UINTN ParentIndex, EFI_PEI_FILE_HANDLE FvFileHandle) {
    EFI_FFS_FILE_HEADER FileHeader;
    CopyMem(&FileHeader, FvFileHandle, sizeof(FileHeader));
    // Files are recognised by their name GUID, so a second file with the same name also counts as
    // dispatched.
    if (FvFileDispatched(Instance, &FileHeader.Name)) {
        DEBUG((DEBUG_INFO, "FV file %p has been dispatched!\r\n", FvFileHandle));
        return EFI_SUCCESS;
    }
    // The parent's PPI and handle are taken out of the table now, because publishing a volume
    // below can append records and move the table.
    EFI_PEI_FIRMWARE_VOLUME_PPI* ParentPpi = Instance->Fv[ParentIndex].VolumePpi;
    const EFI_PEI_FV_HANDLE ParentHandle = Instance->Fv[ParentIndex].FvHandle;
    const BOOLEAN CurrentRevision = ParentPpi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE &&
                                            ParentPpi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION
                                        ? TRUE
                                        : FALSE;
    // This is the result for a file that holds no volume image section at all.
    EFI_STATUS Status = EFI_NOT_FOUND;
    BOOLEAN Processed = FALSE;
    // One file may hold several volume images. The loop takes them in order and leaves at the
    // first section that is missing or refused.
    for (UINTN SectionIndex = 0;; ++SectionIndex) {
        VOID* Image = NULL;
        UINT32 AuthenticationStatus = 0;
        EFI_STATUS Found;
        if (CurrentRevision) {
            Found = ParentPpi->FindSectionByType2(ParentPpi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, SectionIndex,
                                                  FvFileHandle, &Image, &AuthenticationStatus);
        } else if (SectionIndex == 0) {
            // A PPI of another signature or revision is asked only through the older call, which
            // has no instance number. It yields the first image with status 0, and the next round
            // ends the loop.
            Found = ParentPpi->FindSectionByType(ParentPpi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, FvFileHandle,
                                                 &Image);
        } else {
            Found = EFI_NOT_FOUND;
        }
        if (EFI_ERROR(Found)) {
            break;
        }
        Status = PeimVerify(Instance, ParentHandle, FvFileHandle, AuthenticationStatus);
        // Only this status refuses the image here; Status is set anew below for other results.
        if (Status == EFI_SECURITY_VIOLATION) {
            break;
        }
        // The image inside its section: its header and length must fit the section, its length 4 GiB (the
        // announcements carry 32 bits), its used size the volume, and its extended entries their header.
        const UINTN SectionLength = SectionDataLength(Image, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
        EFI_FIRMWARE_VOLUME_HEADER Header{};
        UINT32 UsedSize = 0;
        // A section too short for a header leaves Header zeroed, and VolumeHeaderValid then
        // rejects it by its size.
        if (SectionLength >= sizeof(Header)) {
            CopyMem(&Header, Image, sizeof(Header));
        }
        // The order matters: VolumeUsedSize follows the extended header offset, which
        // VolumeHeaderValid has to bound first. The last test keeps Length - UsedSize below from
        // wrapping.
        if (!VolumeHeaderValid(Image, SectionLength) || Header.FvLength > MAX_UINT32 ||
            !VolumeUsedSize(static_cast<const UINT8*>(Image), Header, &UsedSize) ||
            UsedSize > Header.FvLength) {
            DEBUG((DEBUG_ERROR, "ERROR: FV image in file %g does not fit its section\n", &FileHeader.Name));
            Status = EFI_VOLUME_CORRUPTED;
            break;
        }
        const UINT64 Alignment = VolumeAlignment(Header);
        if (Alignment != 0) {
            DEBUG((DEBUG_INFO, "%a() FV at 0x%x, FvAlignment required is 0x%x\n", "ProcessFvFile", Image,
                   (UINT32)Alignment));
        }
        // Only an image that asks for an alignment and misses it is copied. Otherwise the volume
        // is announced where it lies inside its parent.
        if (Alignment != 0 && (reinterpret_cast<UINTN>(Image) & (Alignment - 1)) != 0) {
            const UINT32 Length = static_cast<UINT32>(Header.FvLength);
            VOID* Copy = AlignedPagesAllocate((Length + 0xFFFu) >> 12, Alignment);
            if (Copy == NULL) {
                Status = EFI_OUT_OF_RESOURCES;
                break;
            }
            if (UsedSize != 0) {
                const UINT8 EraseByte = (Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
                DEBUG((DEBUG_INFO, "FV at 0x%x has 0x%x used size, and erase byte is 0x%02x\n", Image,
                       UsedSize, (UINT32)EraseByte));
                // Only the used part is copied, and the rest is filled with the value of erased
                // flash. With a length of 0x10000 and a used size of 0x4000, 0x4000 bytes are
                // copied and 0xC000 filled.
                CopyMem(Copy, Image, UsedSize);
                SetMem(static_cast<UINT8*>(Copy) + UsedSize, Length - UsedSize, EraseByte);
            } else {
                CopyMem(Copy, Image, Length);
            }
            // From here on the PPIs and HOBs name the aligned copy, not the data inside the
            // section.
            Image = Copy;
        }
        EFI_FV_INFO ParentInfo;
        Status = ParentPpi->GetVolumeInfo(ParentPpi, ParentHandle, &ParentInfo);
        ASSERT_EFI_ERROR(Status);
        EFI_FV_FILE_INFO FileInfo;
        Status = ParentPpi->GetFileInfo(ParentPpi, FvFileHandle, &FileInfo);
        ASSERT_EFI_ERROR(Status);
        if (EFI_ERROR(Status)) {
            break;
        }
        const UINT32 FvInfoSize = static_cast<UINT32>(Header.FvLength);
        // The form with the status goes first, so that the volume's record is created with its
        // status. The plain form then meets a known volume and changes nothing.
        FvInfoPublish(Instance, TRUE, &Header.FileSystemGuid, Image, FvInfoSize, &ParentInfo.FvName,
                      &FileInfo.FileName, AuthenticationStatus);
        FvInfoPublish(Instance, FALSE, &Header.FileSystemGuid, Image, FvInfoSize, &ParentInfo.FvName,
                      &FileInfo.FileName, 0);
        // The HOBs follow the announcements, so FvFileDispatched reports this file only from this
        // point on.
        VolumeImageHobsBuild(Instance, Image, Header, &ParentInfo.FvName, &FileInfo.FileName,
                             AuthenticationStatus);
        Processed = TRUE;
    }
    // One announced image is enough for success, even if a later section ended the loop with an
    // error.
    return Processed ? EFI_SUCCESS : Status;
}
