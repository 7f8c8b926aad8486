// Decoders of encapsulation sections (PI specification): the decompression PPI for compression sections and
// the GUID-named extraction PPIs for GUID-defined sections. Each returns a buffer it owns.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_PEI_DECOMPRESS_PPI;
using EFI_PEI_DECOMPRESS_DECOMPRESS = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_DECOMPRESS_PPI* This,
                                                          IN CONST EFI_COMPRESSION_SECTION* InputSection,
                                                          OUT VOID** OutputBuffer, OUT UINTN* OutputSize);
struct EFI_PEI_DECOMPRESS_PPI {
    EFI_PEI_DECOMPRESS_DECOMPRESS Decompress;
};
inline constexpr EFI_GUID gEfiPeiDecompressPpiGuid = {
    0x1A36E4E7, 0xFAB6, 0x476A, {0x8E, 0x75, 0x69, 0x5A, 0x05, 0x76, 0xFD, 0xD7}};

struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI;
using EFI_PEI_EXTRACT_GUIDED_SECTION = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This,
                                                           IN CONST VOID* InputSection,
                                                           OUT VOID** OutputBuffer, OUT UINTN* OutputSize,
                                                           OUT UINT32* AuthenticationStatus);
struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI {
    EFI_PEI_EXTRACT_GUIDED_SECTION ExtractSection;
};
