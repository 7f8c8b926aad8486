// Firmware volume headers (PI specification, firmware storage): the volume header with its block map, the
// extended header and its entries. A volume starts with the header; files follow from HeaderLength (or from
// the end of the extended header), 8-byte aligned.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

using EFI_FVB_ATTRIBUTES_2 = UINT32;

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F; // "_FVH"
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// Volume attributes the firmware reads.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000; // exponent in bits 16-20
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_SHIFT = 16;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

struct EFI_FV_BLOCK_MAP_ENTRY {
    UINT32 NumBlocks;
    UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
    UINT8 ZeroVector[16];
    EFI_GUID FileSystemGuid;
    UINT64 FvLength;
    UINT32 Signature;
    EFI_FVB_ATTRIBUTES_2 Attributes;
    UINT16 HeaderLength;
    UINT16 Checksum;
    UINT16 ExtHeaderOffset;
    UINT8 Reserved[1];
    UINT8 Revision;
    EFI_FV_BLOCK_MAP_ENTRY BlockMap[1]; // ended by an entry of zeros
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
// The header with a one-entry block map and its terminating entry: the smallest complete header.
inline constexpr UINT32 EFI_FIRMWARE_VOLUME_MIN_HEADER_LENGTH = 72;

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
    EFI_GUID FvName;
    UINT32 ExtHeaderSize; // this header and its entries
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
    UINT16 ExtEntrySize; // this entry, header included
    UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

inline constexpr UINT16 EFI_FV_EXT_TYPE_OEM_TYPE = 0x01;
inline constexpr UINT16 EFI_FV_EXT_TYPE_GUID_TYPE = 0x02;
inline constexpr UINT16 EFI_FV_EXT_TYPE_USED_SIZE_TYPE = 0x03;

// The used-size entry: how many bytes from the start of the volume hold files; the rest is erased.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE {
    EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
    UINT32 UsedSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8);

// The file systems of the volumes the firmware reads.
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
