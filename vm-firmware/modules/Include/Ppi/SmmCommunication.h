// The PEI SMM communication PPI (PI specification): a buffer that starts with an SMM communication header
// is delivered to SMM. EFI_NOT_STARTED while SMM cannot be entered yet.
#pragma once

#include "Pi/PiPeiCis.h"
#include "Protocol/SmmCommunication.h"

struct EFI_PEI_SMM_COMMUNICATION_PPI;
struct EFI_PEI_SMM_COMMUNICATION_PPI {
    EFI_STATUS(EFIAPI* Communicate)
    (IN CONST EFI_PEI_SMM_COMMUNICATION_PPI* This, IN OUT VOID* CommBuffer, IN OUT UINTN* CommSize);
};
inline constexpr EFI_GUID gEfiPeiSmmCommunicationPpiGuid = {
    0xAE933E1C, 0xCC47, 0x4E38, {0x8F, 0x0E, 0xE2, 0xF6, 0x1D, 0x26, 0x05, 0xDF}};
