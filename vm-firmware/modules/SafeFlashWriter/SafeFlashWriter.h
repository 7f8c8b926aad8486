// SafeFlashWriter: the SMM fault-tolerant-write driver. The device record, the work-space maintenance
// (reload, compaction, restore from the spare area) and the start-up that binds the work space and the
// spare area to their SMM firmware-volume-block devices.
#pragma once

#include "Library/FtwWorkBlockLib.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "Uefi/UefiSpec.h"

// The SMM fault-tolerant-write protocol (also the GUID of its communication handler).
inline constexpr EFI_GUID gEfiSmmFaultTolerantWriteProtocolGuid = {
    0x3868FC3B, 0x7E45, 0x43A7, {0x90, 0x6C, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D}};

struct EFI_FAULT_TOLERANT_WRITE_PROTOCOL;
using EFI_FTW_GET_MAX_BLOCK_SIZE = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This,
                                                       OUT UINTN* BlockSize);
using EFI_FTW_ALLOCATE = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This,
                                             IN EFI_GUID* CallerId, IN UINTN PrivateDataSize,
                                             IN UINTN NumberOfWrites);
using EFI_FTW_WRITE = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_LBA Lba,
                                          IN UINTN Offset, IN UINTN Length, IN VOID* PrivateData,
                                          IN EFI_HANDLE FvBlockHandle, IN VOID* Buffer);
using EFI_FTW_RESTART = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This,
                                            IN EFI_HANDLE FvBlockHandle);
using EFI_FTW_ABORT = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This);
using EFI_FTW_GET_LAST_WRITE = EFI_STATUS(EFIAPI*)(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This,
                                                   OUT EFI_GUID* CallerId, OUT EFI_LBA* Lba,
                                                   OUT UINTN* Offset, OUT UINTN* Length,
                                                   IN OUT UINTN* PrivateDataSize, OUT VOID* PrivateData,
                                                   OUT BOOLEAN* Complete);
struct EFI_FAULT_TOLERANT_WRITE_PROTOCOL {
    EFI_FTW_GET_MAX_BLOCK_SIZE GetMaxBlockSize;
    EFI_FTW_ALLOCATE Allocate;
    EFI_FTW_WRITE Write;
    EFI_FTW_RESTART Restart;
    EFI_FTW_ABORT Abort;
    EFI_FTW_GET_LAST_WRITE GetLastWrite;
};

inline constexpr UINT64 FTW_DEVICE_SIGNATURE = 0x44575446; // "FTWD"
inline constexpr UINT64 FTW_NOT_FOUND_LBA = 0xFFFFFFFFFFFFFFFFull;
// A compaction is due when fewer bytes than this remain behind the current header.
inline constexpr UINT64 FTW_MIN_REMAINING = 80;

struct FtwDevice {
    UINT64 Signature;
    EFI_HANDLE Handle;
    EFI_FAULT_TOLERANT_WRITE_PROTOCOL Protocol;
    UINT64 WorkSpaceAddress;
    UINT64 SpareAreaAddress;
    UINT64 WorkSpaceBytes;
    UINT64 WorkSpaceBlockCount;
    UINT64 WorkBlockSize;
    UINT64 SpareAreaBytes;
    UINT64 NumberOfSpareBlock;
    UINT64 SpareBlockSize;
    FtwWorkBlockHeader* WorkSpaceHeaderCopy;
    FtwWriteHeader* CurrentWriteHeader;
    FtwWriteRecord* CurrentWriteRecord;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* WorkBlockFvb;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* SpareFvb;
    UINT64 FtwSpareLba;
    UINT64 FtwWorkBlockLba;
    UINT64 NumberOfWorkBlock;
    UINT64 FtwWorkSpaceLba;
    UINT64 FtwWorkSpaceBase;
    UINT64 FtwWorkSpaceSize;
    UINT64 WorkSpaceLbaInSpare;
    UINT64 WorkSpaceBaseInSpare;
    UINT8* WorkSpaceCopy;
};

FtwDevice* FtwDeviceFromProtocol(EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This);

// Work-space maintenance.
EFI_STATUS FtwReloadWorkSpace(FtwDevice* Dev);
EFI_STATUS FtwCompactWorkSpace(FtwDevice* Dev, BOOLEAN PreserveRecord);
EFI_STATUS FtwRestoreWorkBlockFromSpare(FtwDevice* Dev);
BOOLEAN FtwIsWorkSpaceHeaderValid(const FtwWorkBlockHeader* Header);
EFI_STATUS FtwClearStateBits(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                             UINT64 Offset, UINT8 Mark);
EFI_STATUS FtwReadRange(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                        UINT64 Offset, UINT64 Length, UINT8* Buffer);
EFI_STATUS FtwWriteRange(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 BlockSize, EFI_LBA Lba,
                         UINT64 Offset, UINT64 Length, UINT8* Buffer);
EFI_STATUS FtwEraseSpareArea(FtwDevice* Dev);
// Offsets of the current header and record in the copy.
UINT64 FtwCurrentHeaderOffset(const FtwDevice* Dev);
BOOLEAN FtwRecordIsFirst(const FtwDevice* Dev);
BOOLEAN FtwRecordIsLast(const FtwDevice* Dev);

// Start-up.
EFI_STATUS FtwDriverSetUp(FtwDevice** Out);
EFI_STATUS EFIAPI FtwInitProtocol(IN CONST EFI_GUID* Protocol, IN VOID* Interface, IN EFI_HANDLE Handle);
EFI_STATUS FtwFindFvbByAddress(EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE* Handle,
                               EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** Fvb);
EFI_STATUS FtwListFvbHandles(EFI_HANDLE** Handles, UINTN* Count);

// The services.
EFI_STATUS EFIAPI FtwGetMaxBlockSize(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT UINTN* BlockSize);
EFI_STATUS EFIAPI FtwAllocate(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_GUID* CallerId,
                              IN UINTN PrivateDataSize, IN UINTN NumberOfWrites);
EFI_STATUS EFIAPI FtwWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_LBA Lba, IN UINTN Offset,
                           IN UINTN Length, IN VOID* PrivateData, IN EFI_HANDLE FvBlockHandle,
                           IN VOID* Buffer);
EFI_STATUS EFIAPI FtwRestart(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, IN EFI_HANDLE FvBlockHandle);
EFI_STATUS EFIAPI FtwAbort(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This);
EFI_STATUS EFIAPI FtwGetLastWrite(IN EFI_FAULT_TOLERANT_WRITE_PROTOCOL* This, OUT EFI_GUID* CallerId,
                                  OUT EFI_LBA* Lba, OUT UINTN* Offset, OUT UINTN* Length,
                                  IN OUT UINTN* PrivateDataSize, OUT VOID* PrivateData,
                                  OUT BOOLEAN* Complete);
EFI_STATUS FtwRestartOn(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb);

// The boot-block road, through the platform's swap-address-range protocol. Whether the write of
// TargetBytes at flash address TargetAddress on Fvb reaches the boot block (the range the platform names:
// the boot block, or its backup while they are swapped); Region receives that range.
BOOLEAN FtwIsBootBlockFvb(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 TargetAddress, UINT64 TargetBytes,
                          UINT64* RegionBase, UINT64* RegionBytes);
// Moves the new boot block from the spare area into the boot block, the processor's view of the boot
// block staying whole throughout (the spare area is the backup block).
EFI_STATUS FtwCopySpareToBootBlock(FtwDevice* Dev);
// The private data size of the open sequence after a reload (0 when none is open).
UINT64 FtwOpenPrivateSize(FtwDevice* Dev);

// The SMM communication handler and the End-of-DXE notification.
EFI_STATUS FtwHandlerRegister(FtwDevice* Dev);
EFI_STATUS FtwEndOfDxeRegister();
