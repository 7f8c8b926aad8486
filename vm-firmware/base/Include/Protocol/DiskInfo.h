// Disk information protocol (PI specification): the raw identify or inquiry data of a disk, told apart by the
// interface GUID of the bus it sits on.
#pragma once

#include "Uefi/UefiSpec.h"

// Hands out a disk's identification and sense data as untyped bytes through one function table.
// Because the buffers are VOID*, a consumer has to compare Interface with the interface GUIDs
// declared here before it casts what Identify or Inquiry returned. The data calls take the buffer
// size by pointer, so one variable carries the capacity in and the length out.
inline constexpr EFI_GUID gEfiDiskInfoProtocolGuid = {
    0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27}};

inline constexpr EFI_GUID gEfiDiskInfoIdeInterfaceGuid = {
    0x5E948FE3, 0x26D3, 0x42B5, {0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC}};
inline constexpr EFI_GUID gEfiDiskInfoAhciInterfaceGuid = {
    0x9E498932, 0x4ABC, 0x45AF, {0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6}};
inline constexpr EFI_GUID gEfiDiskInfoScsiInterfaceGuid = {
    0x08F74BAA, 0xEA36, 0x41D9, {0x95, 0x21, 0x21, 0xA7, 0x0F, 0x87, 0x80, 0xBC}};
inline constexpr EFI_GUID gEfiDiskInfoUfsInterfaceGuid = {
    0x4B3029CC, 0x6B98, 0x47FB, {0xBC, 0x96, 0x76, 0xDC, 0xB8, 0x04, 0x41, 0xF0}};
inline constexpr EFI_GUID gEfiDiskInfoSdMmcInterfaceGuid = {
    0x8DEEC992, 0xD39C, 0x4A5C, {0xAB, 0x6B, 0x98, 0x6E, 0x14, 0x24, 0x2B, 0x9D}};

struct EFI_DISK_INFO_PROTOCOL;

using EFI_DISK_INFO_INQUIRY = EFI_STATUS(EFIAPI*)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* InquiryData,
                                                  IN OUT UINT32* InquiryDataSize);
using EFI_DISK_INFO_IDENTIFY = EFI_STATUS(EFIAPI*)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* IdentifyData,
                                                   IN OUT UINT32* IdentifyDataSize);
using EFI_DISK_INFO_SENSE_DATA = EFI_STATUS(EFIAPI*)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* SenseData,
                                                     IN OUT UINT32* SenseDataSize,
                                                     OUT UINT8* SenseDataNumber);
using EFI_DISK_INFO_WHICH_IDE = EFI_STATUS(EFIAPI*)(IN EFI_DISK_INFO_PROTOCOL* This, OUT UINT32* IdeChannel,
                                                    OUT UINT32* IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
    // Held by value, so compare the 16 bytes of the GUID, not an address. The check matters
    // because ATA identify data and SCSI inquiry data have different layouts.
    EFI_GUID Interface;
    EFI_DISK_INFO_INQUIRY Inquiry;
    EFI_DISK_INFO_IDENTIFY Identify;
    EFI_DISK_INFO_SENSE_DATA SenseData;
    EFI_DISK_INFO_WHICH_IDE WhichIde;
};
// The GUID fills bytes 0 to 15, so the first function pointer follows it without padding.
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Inquiry) == 16);
