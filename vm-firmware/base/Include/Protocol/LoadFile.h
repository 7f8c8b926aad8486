// Load file protocol (UEFI specification): a device that hands out a file (a boot image from the network, or
// a whole disk image) by device path instead of through a file system.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = {
    0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_LOAD_FILE_PROTOCOL;

// Buffer NULL or *BufferSize too small: EFI_BUFFER_TOO_SMALL and the size needed. A device that gives a disk
// image instead of a file answers EFI_WARN_FILE_SYSTEM.
using EFI_LOAD_FILE = EFI_STATUS(EFIAPI*)(IN EFI_LOAD_FILE_PROTOCOL* This,
                                          IN EFI_DEVICE_PATH_PROTOCOL* FilePath, IN BOOLEAN BootPolicy,
                                          IN OUT UINTN* BufferSize, IN VOID* Buffer OPTIONAL);

struct EFI_LOAD_FILE_PROTOCOL {
    EFI_LOAD_FILE LoadFile;
};
