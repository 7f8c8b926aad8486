// The progress-code PPI (PI specification): the platform's status code route in PEI.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_PEI_PROGRESS_CODE_PPI {
    EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};
inline constexpr EFI_GUID gEfiPeiStatusCodePpiGuid = {
    0x229832D3, 0x7A30, 0x4B36, {0xB8, 0x27, 0xF4, 0x0C, 0xB7, 0xD4, 0x54, 0x36}};
