// SMBIOS protocol (PI specification): the SMBIOS records of the machine, walked by handle and type. Each
// record is its formatted part (a header with type, length and handle, then the fields) followed by its
// strings, each 0-terminated, the whole set ended by one more 0.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = {
    0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;
using EFI_SMBIOS_STRING = CHAR8;

// GetNext from this handle starts at the first record.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    UINT8 Length; // of the formatted part, header included
    EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);
#pragma pack(pop)

// Record types the front page reads.
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_BIOS_INFORMATION = 0;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;
inline constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_MEMORY_ARRAY_MAPPED_ADDRESS = 19;

struct EFI_SMBIOS_PROTOCOL;

using EFI_SMBIOS_ADD = EFI_STATUS(EFIAPI*)(IN CONST EFI_SMBIOS_PROTOCOL* This,
                                           IN EFI_HANDLE ProducerHandle OPTIONAL,
                                           IN OUT EFI_SMBIOS_HANDLE* SmbiosHandle,
                                           IN EFI_SMBIOS_TABLE_HEADER* Record);
using EFI_SMBIOS_UPDATE_STRING = EFI_STATUS(EFIAPI*)(IN CONST EFI_SMBIOS_PROTOCOL* This,
                                                     IN EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                     IN UINTN* StringNumber, IN CHAR8* String);
using EFI_SMBIOS_REMOVE = EFI_STATUS(EFIAPI*)(IN CONST EFI_SMBIOS_PROTOCOL* This,
                                              IN EFI_SMBIOS_HANDLE SmbiosHandle);
// The record belongs to the protocol.
using EFI_SMBIOS_GET_NEXT = EFI_STATUS(EFIAPI*)(IN CONST EFI_SMBIOS_PROTOCOL* This,
                                                IN OUT EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                IN EFI_SMBIOS_TYPE* Type OPTIONAL,
                                                OUT EFI_SMBIOS_TABLE_HEADER** Record,
                                                OUT EFI_HANDLE* ProducerHandle OPTIONAL);

struct EFI_SMBIOS_PROTOCOL {
    EFI_SMBIOS_ADD Add;
    EFI_SMBIOS_UPDATE_STRING UpdateString;
    EFI_SMBIOS_REMOVE Remove;
    EFI_SMBIOS_GET_NEXT GetNext;
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
