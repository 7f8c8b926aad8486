// Simple file system protocol and the file protocol (UEFI specification): a volume opened at its root
// directory, files opened by name relative to a directory, read, and described by EFI_FILE_INFO.
#pragma once

#include "Uefi/UefiSpec.h"

// Declares how a caller gets from a volume to the contents of its files. OpenVolume yields the
// root directory as an EFI_FILE_PROTOCOL, whose Open yields further handles of the same type, so
// directories and files share one table. Each handle opened has to be closed again, the root
// included. Records such as EFI_FILE_INFO end in a name of variable length, so their buffers must
// be sized at run time.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;

// Open modes and file attributes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with read and write, so creating a file takes the mode 0x8000000000000003.
// The attributes passed to Open matter just in this case.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

using EFI_FILE_OPEN = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** NewHandle,
                                          IN CHAR16* FileName, IN UINT64 OpenMode, IN UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This);
using EFI_FILE_DELETE = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This);
// A directory reads one EFI_FILE_INFO per call, and a size of 0 at its end.
using EFI_FILE_READ = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                          OUT VOID* Buffer);
using EFI_FILE_WRITE = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                           IN VOID* Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, OUT UINT64* Position);
using EFI_FILE_SET_POSITION = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, IN UINT64 Position);
using EFI_FILE_GET_INFO = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN OUT UINTN* BufferSize, OUT VOID* Buffer);
using EFI_FILE_SET_INFO = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN UINTN BufferSize, IN VOID* Buffer);
using EFI_FILE_FLUSH = EFI_STATUS(EFIAPI*)(IN EFI_FILE_PROTOCOL* This);

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    // Closes the handle even when the file could not be deleted, so the caller must not use or
    // close it afterwards.
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    // A position of 0xFFFFFFFFFFFFFFFF moves to the end of the file. A directory accepts only 0,
    // which restarts its listing.
    EFI_FILE_SET_POSITION SetPosition;
    // With a buffer that is too small, the call fails with EFI_BUFFER_TOO_SMALL and puts the
    // needed size in BufferSize, so a caller can allocate and call again.
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
};
// The revision and ten function pointers: 11 * 8 = 88.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88);

using EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME =
    EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// What GetInfo(gEfiFileInfoGuid) answers: Size counts the whole record with its name and terminator.
struct EFI_FILE_INFO {
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // First element of a name that runs on past the structure to its terminator.
    CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);
// The fixed part is 80 bytes; sizeof would also count FileName[1] and padding and give 88. A name
// of 5 characters needs 80 + (5 + 1) * 2 = 92 bytes.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);

// What GetInfo(gEfiFileSystemVolumeLabelInfoIdGuid) answers: the volume's label and its terminator.
inline constexpr EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = {
    0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
struct EFI_FILE_SYSTEM_VOLUME_LABEL {
    // Also runs on past its declared length, so sizeof covers just one character.
    CHAR16 VolumeLabel[1];
};
