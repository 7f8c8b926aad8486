// Firmware volume 2 protocol (PI specification): files and sections of a firmware volume, read by file name
// GUID.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Uefi/UefiSpec.h"

// Reaches the contents of a firmware volume by file name instead of by flash address. A caller
// that knows a file's GUID goes straight to ReadFile or ReadSection; one that does not walks the
// volume with GetNextFile, whose returned NameGuid can be handed to those two. The position of the
// walk lives in the caller's Key buffer, and KeySize gives the size that buffer needs.
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

using EFI_FV_ATTRIBUTES = UINT64;
using EFI_FV_FILE_ATTRIBUTES = UINT32;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

using EFI_FV_GET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  OUT EFI_FV_ATTRIBUTES* FvAttributes);
using EFI_FV_SET_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  IN OUT EFI_FV_ATTRIBUTES* FvAttributes);
// With *Buffer NULL the file (or section) is copied into new pool memory the caller frees.
using EFI_FV_READ_FILE = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                             IN CONST EFI_GUID* NameGuid, IN OUT VOID** Buffer,
                                             IN OUT UINTN* BufferSize, OUT EFI_FV_FILETYPE* FoundType,
                                             OUT EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                                             OUT UINT32* AuthenticationStatus);
using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                IN CONST EFI_GUID* NameGuid, IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID** Buffer,
                                                IN OUT UINTN* BufferSize, OUT UINT32* AuthenticationStatus);
using EFI_FV_WRITE_FILE = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                              IN UINT32 NumberOfFiles, IN UINT32 WritePolicy,
                                              IN VOID* FileData);
using EFI_FV_GET_NEXT_FILE = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                 IN OUT VOID* Key, IN OUT EFI_FV_FILETYPE* FileType,
                                                 OUT EFI_GUID* NameGuid,
                                                 OUT EFI_FV_FILE_ATTRIBUTES* Attributes, OUT UINTN* Size);
using EFI_FV_GET_INFO = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            IN CONST EFI_GUID* InformationType, IN OUT UINTN* BufferSize,
                                            OUT VOID* Buffer);
using EFI_FV_SET_INFO = EFI_STATUS(EFIAPI*)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                            IN CONST EFI_GUID* InformationType, IN UINTN BufferSize,
                                            IN CONST VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
    EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
    EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
    // The caller's pointer is read on entry to choose between a supplied buffer, whose capacity is
    // *BufferSize, and an allocated one. Initialize it, or a stray value is taken as the place to
    // write.
    EFI_FV_READ_FILE ReadFile;
    // SectionInstance counts from 0 among sections of the requested type, so 1 selects the second
    // match.
    EFI_FV_READ_SECTION ReadSection;
    EFI_FV_WRITE_FILE WriteFile;
    // FileType is a filter on entry and the type found on return, so set it again before each call
    // of a walk.
    EFI_FV_GET_NEXT_FILE GetNextFile;
    // Allocate this many bytes for Key, zero them before the first GetNextFile call and leave them
    // untouched between calls.
    UINT32 KeySize;
    EFI_HANDLE ParentHandle;
    EFI_FV_GET_INFO GetInfo;
    EFI_FV_SET_INFO SetInfo;
};
// Six pointers take bytes 0 to 47 and KeySize 48 to 51; four padding bytes then align the handle.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
