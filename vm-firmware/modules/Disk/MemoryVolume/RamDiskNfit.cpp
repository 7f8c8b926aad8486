// The NFIT of the RAM disks in reserved memory: one SPA Range structure per disk, added when a disk is
// published and taken out when it is removed; the first NFIT brings the SSDT of the module's own file.
#include "MemoryVolume.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadedImage.h"

// Keeps one ACPI table in step with the registered disks by copying the installed NFIT, adding or
// cutting one structure, renewing length and checksum, and installing the copy in place of the old
// table. RamDiskAcpiCheck must first find both ACPI protocols; it then publishes the disks already
// registered. Publishing and unpublishing use these pointers without testing them, so they may be
// called only while both are set. A disk qualifies when a single reserved-memory descriptor covers
// it.
EFI_ACPI_TABLE_PROTOCOL* mAcpiTableProtocol;
// Finds installed tables, while the table protocol installs and uninstalls them. If either is
// missing, both pointers stay NULL.
EFI_ACPI_SDT_PROTOCOL* mAcpiSdtProtocol;

namespace {

constexpr UINTN kNfitHeaderSize = sizeof(EFI_ACPI_NFIT_HEADER);
constexpr UINTN kSpaSize = sizeof(EFI_ACPI_NFIT_SPA_RANGE);
// The platform's default ACPI identifiers, which a new NFIT carries.
constexpr UINT8 kDefaultOemId[6] = {'V', 'M', 'F', 'W', ' ', ' '};
constexpr UINT64 kDefaultOemTableId = SIGNATURE_64('V', 'M', 'F', 'W', 'N', 'F', 'I', 'T');
constexpr UINT32 kOemRevision = 2;
constexpr UINT32 kCreatorId = 0x20202020;
constexpr UINT32 kCreatorRevision = 0x01000013;
// Picks the right table among the raw sections of the module's file; the trailing blank fills the
// eighth byte and is part of the match.
constexpr UINT64 kSsdtOemTableId = SIGNATURE_64('R', 'a', 'm', 'D', 'i', 's', 'k', ' ');
constexpr UINTN kPageSize = 4096;

// Meaningful only while mSsdtInstalled is TRUE.
UINTN mSsdtTableKey;
BOOLEAN mSsdtInstalled;

// Returns the byte that brings the sum of the table to 0 modulo 256: a sum of 0x34 gives 0xCC, and
// a sum of 0 gives 0x100, which the cast cuts to 0.
UINT8 Checksum(const UINT8* Bytes, UINTN Length) {
    UINT8 Sum = 0;
    for (UINTN Index = 0; Index < Length; ++Index) {
        Sum = static_cast<UINT8>(Sum + Bytes[Index]);
    }
    return static_cast<UINT8>(0x100 - Sum);
}

VOID ChecksumSet(UINT8* Table, UINTN Length) {
    // The field is cleared first, or the old checksum would be counted in the new one. Contents
    // and length must be final before this call.
    Table[offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] = 0;
    Table[offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] = Checksum(Table, Length);
}

// TRUE when a descriptor of reserved memory holds the whole disk.
BOOLEAN InReservedMemory(const RamDiskPrivate* Disk) {
    UINTN MapSize = 0;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    // Asking with a size of 0 must fail with EFI_BUFFER_TOO_SMALL, which yields the size needed.
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &Version);
    ASSERT(Status == EFI_BUFFER_TOO_SMALL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return FALSE;
    }
    UINT8* Map = NULL;
    // Allocating the buffer can itself add entries to the memory map, so the size just learned may
    // already be too small. Each refusal updates MapSize, and the loop tries again with a new
    // buffer.
    do {
        if (Map != NULL) {
            PoolFree(Map);
        }
        Map = static_cast<UINT8*>(PoolAllocate(MapSize));
        if (Map == NULL) {
            return FALSE;
        }
        Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &MapKey,
                                   &DescriptorSize, &Version);
    } while (Status == EFI_BUFFER_TOO_SMALL);
    ASSERT_EFI_ERROR(Status);
    BOOLEAN Reserved = FALSE;
    // Advances by the DescriptorSize the firmware reports, which may be larger than the structure
    // known here. After a failed map call the loop is skipped and the answer is FALSE.
    for (UINTN At = 0; !EFI_ERROR(Status) && DescriptorSize != 0 && At + DescriptorSize <= MapSize;
         At += DescriptorSize) {
        EFI_MEMORY_DESCRIPTOR Descriptor{};
        CopyMem(&Descriptor, Map + At, sizeof(Descriptor));
        // Both ends must lie inside one descriptor. With 16 pages at 0x100000, ending at 0x110000,
        // a disk of 0x8000 bytes at 0x108000 fits exactly, while one at 0x109000 does not. A disk
        // that spans two descriptors is not accepted.
        if (Descriptor.Type == EfiReservedMemoryType && Descriptor.PhysicalStart <= Disk->DiskStart &&
            Descriptor.PhysicalStart + Descriptor.NumberOfPages * kPageSize >=
                Disk->DiskStart + Disk->DiskSize) {
            Reserved = TRUE;
            break;
        }
    }
    PoolFree(Map);
    return Reserved;
}

// The installed NFIT and its key, or NULL.
EFI_ACPI_DESCRIPTION_HEADER* NfitFind(UINTN* TableKey) {
    // Walks the tables by index until GetAcpiTable reports an error past the last one. The key is
    // overwritten at each step, so it belongs to the NFIT only when a table is returned. The
    // result points at the installed table itself and must be copied before that table is
    // uninstalled.
    for (UINTN Index = 0;; ++Index) {
        EFI_ACPI_SDT_HEADER* Table = NULL;
        EFI_ACPI_TABLE_VERSION Version = 0;
        if (EFI_ERROR(mAcpiSdtProtocol->GetAcpiTable(Index, &Table, &Version, TableKey))) {
            return NULL;
        }
        if (Table->Signature == EFI_ACPI_NFIT_SIGNATURE) {
            return Table;
        }
    }
}

// Installs the first raw section of the module's file whose OEM Table ID is "RamDisk ".
EFI_STATUS SsdtInstall() {
    EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(gImageHandle, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                            reinterpret_cast<VOID**>(&LoadedImage));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status) || LoadedImage->DeviceHandle == NULL) {
        return EFI_NOT_FOUND;
    }
    // The module's file is looked up in the firmware volume the driver was loaded from; an image
    // loaded from elsewhere has no such protocol and gets EFI_NOT_FOUND.
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(LoadedImage->DeviceHandle,
                                      const_cast<EFI_GUID*>(&gEfiFirmwareVolume2ProtocolGuid),
                                      reinterpret_cast<VOID**>(&Volume)))) {
        return EFI_NOT_FOUND;
    }
    // Tries raw sections 0, 1, 2 and so on. The loop ends at a match or at the read error that
    // follows the last section, and that error becomes the result.
    for (UINTN Instance = 0;; ++Instance) {
        // A NULL pointer makes ReadSection allocate the buffer, so each section read is freed
        // here, matching or not.
        VOID* Section = NULL;
        UINTN Size = 0;
        UINT32 Authentication = 0;
        Status = Volume->ReadSection(Volume, &gMemoryVolumeFileGuid, EFI_SECTION_RAW, Instance, &Section,
                                     &Size, &Authentication);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        EFI_ACPI_DESCRIPTION_HEADER Header{};
        // A section shorter than a table header cannot be the SSDT and is passed over without
        // reading beyond its end.
        if (Size >= sizeof(Header)) {
            CopyMem(&Header, Section, sizeof(Header));
        }
        if (Size >= sizeof(Header) && Header.OemTableId == kSsdtOemTableId) {
            Status = mAcpiTableProtocol->InstallAcpiTable(mAcpiTableProtocol, Section, Size, &mSsdtTableKey);
            ASSERT_EFI_ERROR(Status);
            mSsdtInstalled = EFI_ERROR(Status) ? FALSE : TRUE;
            PoolFree(Section);
            return Status;
        }
        PoolFree(Section);
    }
}

// Builds the structure in a local variable and copies it as bytes, so the place in the table need
// not be aligned. Fields not set here stay 0.
VOID SpaWrite(UINT8* At, const RamDiskPrivate* Disk) {
    EFI_ACPI_NFIT_SPA_RANGE Spa{};
    Spa.Type = EFI_ACPI_NFIT_SPA_RANGE_TYPE;
    Spa.Length = kSpaSize;
    CopyMem(&Spa.AddressRangeTypeGuid, &Disk->DiskTypeGuid, sizeof(EFI_GUID));
    Spa.SystemPhysicalAddressRangeBase = Disk->DiskStart;
    Spa.SystemPhysicalAddressRangeLength = Disk->DiskSize;
    CopyMem(At, &Spa, sizeof(Spa));
}

// Identifies a structure by its type, length, address, size and GUID together, so structures from
// other sources are left alone. The caller must ensure that a full structure can be read at At.
BOOLEAN SpaIsDisks(const UINT8* At, const RamDiskPrivate* Disk) {
    EFI_ACPI_NFIT_SPA_RANGE Spa{};
    CopyMem(&Spa, At, sizeof(Spa));
    return Spa.Type == EFI_ACPI_NFIT_SPA_RANGE_TYPE && Spa.Length == kSpaSize &&
                   Spa.SystemPhysicalAddressRangeBase == Disk->DiskStart &&
                   Spa.SystemPhysicalAddressRangeLength == Disk->DiskSize &&
                   CompareGuid(&Spa.AddressRangeTypeGuid, &Disk->DiskTypeGuid)
               ? TRUE
               : FALSE;
}

} // namespace

VOID EFIAPI RamDiskAcpiCheck(IN EFI_EVENT Event, IN VOID* Context) {
    (void)Context;
    // Closing the event makes this a one-time step.
    gBS->CloseEvent(Event);
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiAcpiTableProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&mAcpiTableProtocol)))) {
        mAcpiTableProtocol = NULL;
        DEBUG((DEBUG_INFO, "RamDiskAcpiCheck: Cannot locate the EFI ACPI Table Protocol, unable to publish "
                           "RAM disks to NFIT.\n"));
        return;
    }
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiAcpiSdtProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&mAcpiSdtProtocol)))) {
        mAcpiSdtProtocol = NULL;
        mAcpiTableProtocol = NULL;
        DEBUG((DEBUG_INFO, "RamDiskAcpiCheck: Cannot locate the EFI ACPI Sdt Protocol, unable to publish RAM "
                           "disks to NFIT.\n"));
        return;
    }
    for (ListLink* Link = ListFirstNode(&mRegisteredRamDisks); !ListIsNull(&mRegisteredRamDisks, Link);
         Link = ListNextNode(&mRegisteredRamDisks, Link)) {
        // The result is ignored on purpose: EFI_NOT_FOUND is normal for a disk outside reserved
        // memory, and one failure must not stop the others.
        RamDiskPublishNfit(RamDiskFromLink(Link));
    }
}

// Extends the installed NFIT by one structure or, when there is none, installs the SSDT and starts
// a new table. Both ways leave a pool copy with free room at its end, which the common tail fills,
// seals and installs.
EFI_STATUS RamDiskPublishNfit(RamDiskPrivate* Disk) {
    if (!InReservedMemory(Disk)) {
        return EFI_NOT_FOUND;
    }
    DEBUG((DEBUG_INFO, "RamDiskPublishNfit: RAM disk with reserved memory type, will publish to NFIT.\n"));
    UINTN TableKey = 0;
    const EFI_ACPI_DESCRIPTION_HEADER* Nfit = NfitFind(&TableKey);
    UINT8* Table = NULL;
    UINTN Length = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    if (Nfit != NULL && Nfit->Length >= kNfitHeaderSize) {
        DEBUG((DEBUG_INFO, "RamDiskPublishNfit: A NFIT is already exist in the ACPI Table.\n"));
        Length = Nfit->Length + kSpaSize;
        Table = static_cast<UINT8*>(PoolAllocateZeroed(Length));
        if (Table == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        // The copy is taken before the uninstall, after which Nfit must no longer be used.
        CopyMem(Table, Nfit, Nfit->Length);
        Status = mAcpiTableProtocol->UninstallAcpiTable(mAcpiTableProtocol, TableKey);
        ASSERT_EFI_ERROR(Status);
        if (EFI_ERROR(Status)) {
            PoolFree(Table);
            return Status;
        }
    } else {
        // The SSDT goes first, so a new NFIT is not created when its companion cannot be
        // installed.
        Status = SsdtInstall();
        if (EFI_ERROR(Status)) {
            return Status;
        }
        DEBUG((DEBUG_INFO, "RamDiskPublishNfit: No NFIT is in the ACPI Table, will create one.\n"));
        Length = kNfitHeaderSize + kSpaSize;
        Table = static_cast<UINT8*>(PoolAllocateZeroed(Length));
        if (Table == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        EFI_ACPI_NFIT_HEADER Header{};
        Header.Header.Signature = EFI_ACPI_NFIT_SIGNATURE;
        Header.Header.Revision = EFI_ACPI_NFIT_REVISION;
        CopyMem(Header.Header.OemId, kDefaultOemId, sizeof(kDefaultOemId));
        Header.Header.OemTableId = kDefaultOemTableId;
        Header.Header.OemRevision = kOemRevision;
        Header.Header.CreatorId = kCreatorId;
        Header.Header.CreatorRevision = kCreatorRevision;
        CopyMem(Table, &Header, sizeof(Header));
    }
    auto* Header = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Table);
    // Set before the checksum, which covers this field as well.
    Header->Length = static_cast<UINT32>(Length);
    // The new structure takes the last kSpaSize bytes, behind whatever the table already held.
    SpaWrite(Table + Length - kSpaSize, Disk);
    ChecksumSet(Table, Length);
    UINTN NewKey = 0;
    Status = mAcpiTableProtocol->InstallAcpiTable(mAcpiTableProtocol, Table, Length, &NewKey);
    ASSERT_EFI_ERROR(Status);
    // InstallAcpiTable works on its own copy of the table, so the buffer can be freed whatever the
    // result.
    PoolFree(Table);
    if (!EFI_ERROR(Status)) {
        Disk->NfitPublished = TRUE;
    }
    return Status;
}

// Finds the disk's structure, then either uninstalls the whole table or installs a shorter copy.
// When there is no NFIT or no matching structure, nothing changes.
VOID RamDiskUnpublishNfit(RamDiskPrivate* Disk) {
    UINTN TableKey = 0;
    const EFI_ACPI_DESCRIPTION_HEADER* Nfit = NfitFind(&TableKey);
    if (Nfit == NULL || Nfit->Length < kNfitHeaderSize) {
        return;
    }
    // The structures are walked by their own lengths inside the table; a length of 0 or one that runs past
    // the table ends the walk. Only the disk's own structure is taken out.
    const auto* Bytes = reinterpret_cast<const UINT8*>(Nfit);
    const UINTN Length = Nfit->Length;
    // 0 can mean "not found" because structures start behind the header, so no real match has
    // offset 0.
    UINTN Match = 0;
    // The 4 bytes are the type and length fields that open each structure. This bound also keeps
    // Length - At below from wrapping.
    for (UINTN At = kNfitHeaderSize; At + 4 <= Length;) {
        UINT16 StructureLength = 0;
        CopyMem(&StructureLength, Bytes + At + 2, sizeof(StructureLength));
        if (StructureLength < 4 || StructureLength > Length - At) {
            break;
        }
        if (StructureLength == kSpaSize && SpaIsDisks(Bytes + At, Disk)) {
            Match = At;
            break;
        }
        At += StructureLength;
    }
    if (Match == 0) {
        return;
    }
    // The exact size shows that the match was the only content. A table with further structures,
    // whoever added them, is kept and shortened instead.
    if (Length == kNfitHeaderSize + kSpaSize) {
        EFI_STATUS Status = mAcpiTableProtocol->UninstallAcpiTable(mAcpiTableProtocol, TableKey);
        ASSERT_EFI_ERROR(Status);
        // The SSDT was installed only if this module had to create the NFIT; when it extended an
        // existing one, there may be nothing to take away.
        if (mSsdtInstalled) {
            mAcpiTableProtocol->UninstallAcpiTable(mAcpiTableProtocol, mSsdtTableKey);
            mSsdtInstalled = FALSE;
        }
        Disk->NfitPublished = FALSE;
        return;
    }
    // With a 40-byte header and 56-byte structures, for example, a table of two disks has 152
    // bytes and shrinks to 96.
    const UINTN NewLength = Length - kSpaSize;
    auto* Table = static_cast<UINT8*>(PoolAllocate(NewLength));
    // Without memory for the copy, the installed table and the disk's published mark stay as they
    // were.
    if (Table == NULL) {
        return;
    }
    // Joins the part before the structure to the part after it. Both are read from the installed
    // table, so this must come before the uninstall; if the structure was the last one, the second
    // copy has length 0.
    CopyMem(Table, Bytes, Match);
    CopyMem(Table + Match, Bytes + Match + kSpaSize, Length - Match - kSpaSize);
    reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Table)->Length = static_cast<UINT32>(NewLength);
    ChecksumSet(Table, NewLength);
    EFI_STATUS Status = mAcpiTableProtocol->UninstallAcpiTable(mAcpiTableProtocol, TableKey);
    ASSERT_EFI_ERROR(Status);
    UINTN NewKey = 0;
    Status = mAcpiTableProtocol->InstallAcpiTable(mAcpiTableProtocol, Table, NewLength, &NewKey);
    ASSERT_EFI_ERROR(Status);
    PoolFree(Table);
    Disk->NfitPublished = FALSE;
}
