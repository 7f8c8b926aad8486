// The reset PPIs (PI specification) that the platform provides in PEI.
#pragma once

#include "Pi/PiPeiCis.h"

struct EFI_PEI_RESET_PPI {
    EFI_PEI_RESET_SYSTEM ResetSystem;
};
inline constexpr EFI_GUID gEfiPeiResetPpiGuid = {
    0xEF398D58, 0x9DFD, 0x4103, {0xBF, 0x94, 0x78, 0xC6, 0xF4, 0xFE, 0x71, 0x2F}};

struct EFI_PEI_RESET2_PPI {
    EFI_PEI_RESET2_SYSTEM ResetSystem;
};
inline constexpr EFI_GUID gEfiPeiReset2PpiGuid = {
    0x6CC45765, 0xCCE4, 0x42FD, {0xBC, 0x56, 0x01, 0x1A, 0xAA, 0xC6, 0xC9, 0xA8}};
