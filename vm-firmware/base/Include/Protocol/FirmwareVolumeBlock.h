// The firmware-volume-block protocol (PI specification): block-wise read, program and erase of a flash
// device that holds a firmware volume. The SMM form has the same layout under its own GUID.
#pragma once

#include "Pi/PiFirmwareVolume.h"
#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmFirmwareVolumeBlockProtocolGuid = {
    0xD326D041, 0xBD31, 0x4C01, {0xB5, 0xA8, 0x62, 0x8B, 0xE8, 0x7F, 0x06, 0x53}};

using EFI_LBA = UINT64;
// Ends the pairs of (first block, block count) that EraseBlocks takes.
inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFull;

// The attribute bits besides those of PiFirmwareVolume.h.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

using EFI_FVB_GET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   OUT EFI_FVB_ATTRIBUTES_2* Attributes);
using EFI_FVB_SET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   IN OUT EFI_FVB_ATTRIBUTES_2* Attributes);
using EFI_FVB_GET_PHYSICAL_ADDRESS = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                         OUT EFI_PHYSICAL_ADDRESS* Address);
using EFI_FVB_GET_BLOCK_SIZE = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   IN EFI_LBA Lba, OUT UINTN* BlockSize,
                                                   OUT UINTN* NumberOfBlocks);
using EFI_FVB_READ = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                         IN UINTN Offset, IN OUT UINTN* NumBytes, IN OUT UINT8* Buffer);
using EFI_FVB_WRITE = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                          IN UINTN Offset, IN OUT UINTN* NumBytes, IN UINT8* Buffer);
// Pairs of (EFI_LBA first block, UINTN block count), ended by EFI_LBA_LIST_TERMINATOR.
using EFI_FVB_ERASE_BLOCKS = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
    EFI_FVB_GET_ATTRIBUTES GetAttributes;
    EFI_FVB_SET_ATTRIBUTES SetAttributes;
    EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
    EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
    EFI_FVB_READ Read;
    EFI_FVB_WRITE Write;
    EFI_FVB_ERASE_BLOCKS EraseBlocks;
    EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks) == 48);
