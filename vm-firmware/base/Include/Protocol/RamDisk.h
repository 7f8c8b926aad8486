// RAM disk protocol (UEFI specification): registers a disk image held in memory as a block device under a
// parent device path, and removes it again.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiRamDiskProtocolGuid = {
    0xAB38A0DF, 0x6873, 0x44A9, {0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49}};
// RAM disk types.
inline constexpr EFI_GUID gEfiVirtualDiskGuid = {
    0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

// DevicePath receives the new disk's path (the parent's, then a RAM disk node): pool memory the caller frees.
using EFI_RAM_DISK_REGISTER_RAMDISK = EFI_STATUS(EFIAPI*)(
    IN UINT64 RamDiskBase, IN UINT64 RamDiskSize, IN EFI_GUID* RamDiskType,
    IN EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath OPTIONAL, OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
using EFI_RAM_DISK_UNREGISTER_RAMDISK = EFI_STATUS(EFIAPI*)(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath);

struct EFI_RAM_DISK_PROTOCOL {
    EFI_RAM_DISK_REGISTER_RAMDISK Register;
    EFI_RAM_DISK_UNREGISTER_RAMDISK Unregister;
};
