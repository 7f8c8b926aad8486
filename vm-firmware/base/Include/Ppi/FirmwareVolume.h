// The firmware volume PPI through which the PEI core reads a volume of one file-system format, and the
// volume information PPIs through which PEIMs announce new volumes (PI specification).
#pragma once

#include "Pi/PiPeiCis.h"

#include <cstddef>

// A volume goes through this interface in steps: ProcessVolume turns a buffer into a volume
// handle, the file searches turn that into file handles, and the file-information and section
// functions work on those. The two information records carry no functions; they describe a volume
// by format, location and size, so that a consumer can choose the interface matching the format.
struct EFI_PEI_FIRMWARE_VOLUME_PPI;

using EFI_PEI_FV_PROCESS_FV = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN VOID* Buffer,
                                                  IN UINTN BufferSize, OUT EFI_PEI_FV_HANDLE* FvHandle);
using EFI_PEI_FV_FIND_FILE_TYPE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                      IN EFI_FV_FILETYPE SearchType,
                                                      IN EFI_PEI_FV_HANDLE FvHandle,
                                                      IN OUT EFI_PEI_FILE_HANDLE* FileHandle);
using EFI_PEI_FV_FIND_FILE_NAME = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                      IN CONST EFI_GUID* FileName,
                                                      IN EFI_PEI_FV_HANDLE* FvHandle,
                                                      OUT EFI_PEI_FILE_HANDLE* FileHandle);
using EFI_PEI_FV_GET_FILE_INFO = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                     IN EFI_PEI_FILE_HANDLE FileHandle,
                                                     OUT EFI_FV_FILE_INFO* FileInfo);
using EFI_PEI_FV_GET_FILE_INFO2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                      IN EFI_PEI_FILE_HANDLE FileHandle,
                                                      OUT EFI_FV_FILE_INFO2* FileInfo);
using EFI_PEI_FV_GET_INFO = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                IN EFI_PEI_FV_HANDLE FvHandle, OUT EFI_FV_INFO* VolumeInfo);
using EFI_PEI_FV_FIND_SECTION = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                    IN EFI_SECTION_TYPE SearchType,
                                                    IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData);
using EFI_PEI_FV_FIND_SECTION2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                                     IN EFI_SECTION_TYPE SearchType, IN UINTN SearchInstance,
                                                     IN EFI_PEI_FILE_HANDLE FileHandle,
                                                     OUT VOID** SectionData,
                                                     OUT UINT32* AuthenticationStatus);

// Stored little-endian, the bytes are 50 46 56 50, so a memory dump shows the text in reading
// order.
inline constexpr UINT32 EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE = 0x50564650; // "PFVP"
inline constexpr UINT32 EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION = 0x00010030;

struct EFI_PEI_FIRMWARE_VOLUME_PPI {
    EFI_PEI_FV_PROCESS_FV ProcessVolume;
    // FileHandle is both input and output: a null handle starts the search, and passing back the
    // file last found continues after it.
    EFI_PEI_FV_FIND_FILE_TYPE FindFileByType;
    // Takes the address of a volume handle, where FindFileByType takes the handle itself.
    EFI_PEI_FV_FIND_FILE_NAME FindFileByName;
    EFI_PEI_FV_GET_FILE_INFO GetFileInfo;
    EFI_PEI_FV_GET_INFO GetVolumeInfo;
    EFI_PEI_FV_FIND_SECTION FindSectionByType;
    EFI_PEI_FV_GET_FILE_INFO2 GetFileInfo2;
    // SearchInstance picks one of several sections of the same type, counting from 0, and the
    // authentication status comes back with the data.
    EFI_PEI_FV_FIND_SECTION2 FindSectionByType2;
    UINT32 Signature;
    UINT32 Revision;
};
// Eight pointers and two UINT32 fields: 64 + 4 + 4, with no padding.
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_PPI) == 72);

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
    EFI_GUID FvFormat;
    VOID* FvInfo;
    UINT32 FvInfoSize;
    // This and ParentFileName identify the volume and file that contain this volume; both are null
    // when it is not nested in another.
    EFI_GUID* ParentFvName;
    EFI_GUID* ParentFileName;
};
// FvInfoSize ends at byte 28, so four bytes of padding precede the pointers at 32 and 40.
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 48);

// Keeps the fields of the first record at the same offsets and appends the status. Code that
// expects this form must not be given the shorter one, as it would read past its 48 bytes.
struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
    EFI_GUID FvFormat;
    VOID* FvInfo;
    UINT32 FvInfoSize;
    EFI_GUID* ParentFvName;
    EFI_GUID* ParentFileName;
    UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 56);
static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, AuthenticationStatus) == 48);

inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfoPpiGuid = {
    0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid = {
    0xEA7CA24B, 0xDED5, 0x4DAD, {0xA3, 0x89, 0xBF, 0x82, 0x7E, 0x8F, 0x9B, 0x38}};
