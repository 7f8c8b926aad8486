// The SMM processor rendezvous protocol: lets the BSP of an SMI make sure every processor has arrived.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gMervoSmmCpuRendezvousProtocolGuid = {
    0xAA00D50B, 0x4911, 0x428F, {0xB9, 0x1A, 0xA5, 0x9D, 0xDB, 0x13, 0xE2, 0x4C}};

struct MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL {
    EFI_STATUS(EFIAPI* WaitForAllProcessors)
    (IN MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL* This, IN BOOLEAN BlockingMode);
};
