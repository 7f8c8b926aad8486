// Status codes (PI specification): the runtime protocol that routes reports, and the header of the data that
// may follow a report.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// The low byte of a status code type is its class.
inline constexpr EFI_STATUS_CODE_TYPE EFI_STATUS_CODE_TYPE_MASK = 0x000000FF;
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;

struct EFI_STATUS_CODE_DATA {
    UINT16 HeaderSize; // sizeof(EFI_STATUS_CODE_DATA)
    UINT16 Size;       // bytes of data after the header
    EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID gEfiStatusCodeSpecificDataGuid = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};

using EFI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(IN EFI_STATUS_CODE_TYPE Type,
                                                   IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                   IN CONST EFI_GUID* CallerId OPTIONAL,
                                                   IN EFI_STATUS_CODE_DATA* Data OPTIONAL);

struct EFI_STATUS_CODE_PROTOCOL {
    EFI_REPORT_STATUS_CODE ReportStatusCode;
};
