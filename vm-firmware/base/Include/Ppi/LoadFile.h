// The load-file PPI (PI specification): loads the image of a PEIM's file and reports where it lies.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_PEI_LOAD_FILE_PPI;

using EFI_PEI_LOAD_FILE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_LOAD_FILE_PPI* This,
                                              IN EFI_PEI_FILE_HANDLE FileHandle,
                                              OUT EFI_PHYSICAL_ADDRESS* ImageAddress, OUT UINT64* ImageSize,
                                              OUT EFI_PHYSICAL_ADDRESS* EntryPoint,
                                              OUT UINT32* AuthenticationState);

struct EFI_PEI_LOAD_FILE_PPI {
    EFI_PEI_LOAD_FILE LoadFile;
};

inline constexpr EFI_GUID gEfiPeiLoadFilePpiGuid = {
    0xB9E0ABFE, 0x5979, 0x4914, {0x97, 0x7F, 0x6D, 0xEE, 0x78, 0xC2, 0x78, 0xA6}};
