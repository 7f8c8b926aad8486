// FlashBlockService: the SMM firmware-volume-block driver of the virtual machine's flash device. The
// module-wide records, the flash command layer and the protocol services its parts share.
#pragma once

#include "Pi/PiFirmwareVolume.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "Uefi/UefiBaseType.h"

// The flash device: fixed in this build.
inline constexpr UINT64 QEMU_FLASH_BASE = 0xFFC00000;
inline constexpr UINTN QEMU_FLASH_BLOCK_SIZE = 0x1000;
inline constexpr UINTN QEMU_FLASH_BLOCKS = 1024;
inline constexpr UINTN QEMU_FLASH_SIZE = QEMU_FLASH_BLOCK_SIZE * QEMU_FLASH_BLOCKS;
// The variable volume at the flash base.
inline constexpr UINT64 VARIABLE_FV_LENGTH = 0x84000;

// Flash command bytes.
inline constexpr UINT8 WRITE_BYTE_CMD = 0x10;
inline constexpr UINT8 BLOCK_ERASE_CMD = 0x20;
inline constexpr UINT8 BLOCK_ERASE_CONFIRM_CMD = 0xD0;
inline constexpr UINT8 CLEAR_STATUS_CMD = 0x50;
inline constexpr UINT8 READ_STATUS_CMD = 0x70;
inline constexpr UINT8 READ_ARRAY_CMD = 0xFF;
inline constexpr UINT8 CLEARED_ARRAY_STATUS = 0x00;
// Status bits: a program and an erase that failed.
inline constexpr UINT8 FLASH_STATUS_PROGRAM_ERROR = 0x10;
inline constexpr UINT8 FLASH_STATUS_ERASE_ERROR = 0x20;

// Build-setting tokens of the reference build.
inline constexpr UINTN PCD_CONFIDENTIAL_GUEST_ATTRIBUTE = 9;
inline constexpr UINTN PCD_ENCRYPTION_MASK = 5;
inline constexpr UINTN PCD_FLASH_VARIABLES_ENABLE = 0x3C;

// One firmware volume on the device: its base, its block count (the sum of the block map) and a copy of
// its header (HeaderLength bytes).
struct EFI_FW_VOL_INSTANCE {
    UINT64 FvBase;
    UINT64 NumOfBlocks;
    EFI_FIRMWARE_VOLUME_HEADER VolumeHeader; // the rest of the header copy follows
};

struct ESAL_FWB_GLOBAL {
    UINT32 NumFv;
    EFI_FW_VOL_INSTANCE* FvInstance;
};

inline constexpr UINT64 FVB_DEVICE_SIGNATURE = SIGNATURE_32('F', 'V', 'B', 'N');

struct EFI_FW_VOL_BLOCK_DEVICE {
    UINT64 Signature;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath;
    UINT64 Instance;
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL FwVolBlockInstance;
};

#pragma pack(push, 1)
struct FV_MEMMAP_DEVICE_PATH {
    MEMMAP_DEVICE_PATH MemMapDevPath;
    EFI_DEVICE_PATH_PROTOCOL EndDevPath;
};
struct FV_PIWG_DEVICE_PATH {
    MEDIA_FW_VOL_DEVICE_PATH FvDevPath;
    EFI_DEVICE_PATH_PROTOCOL EndDevPath;
};
#pragma pack(pop)
static_assert(sizeof(FV_MEMMAP_DEVICE_PATH) == 28 && sizeof(FV_PIWG_DEVICE_PATH) == 24);

extern ESAL_FWB_GLOBAL* mFvbModuleGlobal;
extern const EFI_FW_VOL_BLOCK_DEVICE mFvbDeviceTemplate;

// --- The flash device (QemuFlash.cpp) ---
// TRUE when the device behaves as writable flash.
BOOLEAN QemuFlashDetected();
// Reads up to the end of block Lba; EFI_BAD_BUFFER_SIZE (with *NumBytes cut) when the range goes past it.
EFI_STATUS QemuFlashRead(IN EFI_LBA Lba, IN UINTN Offset, IN OUT UINTN* NumBytes, OUT UINT8* Buffer);
// Programs up to the end of block Lba, then reads the status once: EFI_DEVICE_ERROR when the device
// reports a program error.
EFI_STATUS QemuFlashWrite(IN EFI_LBA Lba, IN UINTN Offset, IN OUT UINTN* NumBytes, IN CONST UINT8* Buffer);
// Erases Count blocks from Lba, then reads the status once: EFI_DEVICE_ERROR on an erase error.
EFI_STATUS QemuFlashEraseBlocks(IN EFI_LBA Lba, IN UINTN Count);
// The flash array's address of (Lba, Offset).
UINT64 QemuFlashAddress(IN EFI_LBA Lba, IN UINTN Offset);

// --- The volume (FvbInfo.cpp) ---
// The template header of a volume of Length bytes (only the variable volume's): EFI_NOT_FOUND otherwise.
EFI_STATUS GetFvbInfo(IN UINT64 FvLength, OUT EFI_FIRMWARE_VOLUME_HEADER** FvbInfo);
// The header checks of initialisation (the header is read from flash into Header, HeaderBytes bytes).
EFI_STATUS ValidateFvHeader(IN CONST EFI_FIRMWARE_VOLUME_HEADER* Header);
// The number of blocks the header's block map describes, walking no further than its HeaderLength.
BOOLEAN FvBlockMapCount(IN CONST EFI_FIRMWARE_VOLUME_HEADER* Header, OUT UINT64* Blocks);

// --- The protocol (FvbServices.cpp) ---
EFI_STATUS EFIAPI FvbProtocolGetAttributes(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                           OUT EFI_FVB_ATTRIBUTES_2* Attributes);
EFI_STATUS EFIAPI FvbProtocolSetAttributes(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                           IN OUT EFI_FVB_ATTRIBUTES_2* Attributes);
EFI_STATUS EFIAPI FvbProtocolGetPhysicalAddress(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                OUT EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS EFIAPI FvbProtocolGetBlockSize(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                          OUT UINTN* BlockSize, OUT UINTN* NumOfBlocks);
EFI_STATUS EFIAPI FvbProtocolRead(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                  IN UINTN Offset, IN OUT UINTN* NumBytes, IN OUT UINT8* Buffer);
EFI_STATUS EFIAPI FvbProtocolWrite(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                   IN UINTN Offset, IN OUT UINTN* NumBytes, IN UINT8* Buffer);
EFI_STATUS EFIAPI FvbProtocolEraseBlocks(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);
