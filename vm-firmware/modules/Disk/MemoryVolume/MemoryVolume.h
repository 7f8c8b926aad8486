// MemoryVolume's private parts: one record per registered RAM disk (with its Block I/O and Block I/O 2
// interfaces, media and device path), the list of registered disks, the driver's configuration record, and
// the NFIT publication of disks in reserved memory.
#pragma once

#include "IndustryStandard/AcpiNfit.h"
#include "Library/BaseLib.h"
#include "Protocol/AcpiTable.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/RamDisk.h"
#include "Protocol/SimpleFileSystem.h"

inline constexpr UINTN RAM_DISK_PRIVATE_DATA_SIGNATURE = SIGNATURE_32('R', 'D', 'S', 'K');
inline constexpr UINTN RAM_DISK_CONFIG_PRIVATE_DATA_SIGNATURE = SIGNATURE_32('R', 'C', 'F', 'G');
// The module's own file: it carries the SSDT that goes with the NFIT, and names the configuration record.
inline constexpr EFI_GUID gMemoryVolumeFileGuid = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};

struct RamDiskPrivate {
    UINTN Signature;
    EFI_HANDLE Handle;
    EFI_BLOCK_IO_PROTOCOL BlockIo;
    EFI_BLOCK_IO2_PROTOCOL BlockIo2;
    EFI_BLOCK_IO_MEDIA Media;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath;
    UINT64 DiskStart;
    UINT64 DiskSize;
    EFI_GUID DiskTypeGuid;
    UINT16 DiskInstance;
    UINT32 CreatedByForm; // 1: the configuration form created the disk and owns its memory
    BOOLEAN NfitPublished;
    UINT16 QuestionId;
    BOOLEAN RemoveFlag;
    ListLink Link;
};

struct RamDiskConfigPrivate {
    UINTN Signature;
    UINT64 RawSize;   // the raw-disk size of the form
    UINT8 MemoryType; // 0 boot-services data, 1 reserved
    EFI_HANDLE DriverHandle;
    VOID* HiiHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
};

extern ListLink mRegisteredRamDisks;
extern EFI_ACPI_TABLE_PROTOCOL* mAcpiTableProtocol;
extern EFI_ACPI_SDT_PROTOCOL* mAcpiSdtProtocol;

// The record of an interface or list link ("CR has Bad Signature" asserted).
RamDiskPrivate* RamDiskFromBlockIo(EFI_BLOCK_IO_PROTOCOL* BlockIo);
RamDiskPrivate* RamDiskFromBlockIo2(EFI_BLOCK_IO2_PROTOCOL* BlockIo2);
RamDiskPrivate* RamDiskFromLink(ListLink* Link);

// Fills the record's Block I/O and Block I/O 2 interfaces and media for its DiskSize.
VOID RamDiskInitBlockIo(RamDiskPrivate* Disk);

EFI_STATUS EFIAPI RamDiskAdd(IN UINT64 RamDiskBase, IN UINT64 RamDiskSize, IN EFI_GUID* RamDiskType,
                             IN EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath OPTIONAL,
                             OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI RamDiskRemove(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath);

VOID EFIAPI RamDiskAcpiCheck(IN EFI_EVENT Event, IN VOID* Context);
EFI_STATUS RamDiskPublishNfit(RamDiskPrivate* Disk);
// Takes the disk's SPA Range structure out of the NFIT (and the NFIT and SSDT away with the last one).
VOID RamDiskUnpublishNfit(RamDiskPrivate* Disk);

// The configuration form: registered on a handle of its own with the form-set's vendor path, and removed.
EFI_STATUS RamDiskFormRegister(RamDiskConfigPrivate* ConfigPrivate);
VOID RamDiskFormUnregister(RamDiskConfigPrivate* ConfigPrivate);
EFI_STATUS EFIAPI RamDiskFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                      IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                      IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);
// Rebuilds the list of registered disks in the main form (and clears every disk's RemoveFlag).
VOID RamDiskListUpdate(RamDiskConfigPrivate* ConfigPrivate);
// Makes and registers one disk of Size bytes, or of the file's content when File is given, in boot-services
// data (MemoryType 0) or reserved memory (1); the user is told of every failure.
EFI_STATUS RamDiskCreateFromForm(EFI_FILE_PROTOCOL* File, UINT64 Size, UINT8 MemoryType);
