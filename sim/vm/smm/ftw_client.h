// The SMM fault-tolerant-write protocol as its clients outside the driver see it (the script's ftw
// statement, the suites, the benchmarks): its GUID and the six services in their order.
#pragma once

#include "Uefi/UefiSpec.h"

namespace simvm::smm {

inline constexpr EFI_GUID kSmmFtwProtocolGuid = {
    0x3868FC3B, 0x7E45, 0x43A7, {0x90, 0x6C, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D}};

struct FtwClientProtocol {
    EFI_STATUS(EFIAPI* GetMaxBlockSize)(FtwClientProtocol*, UINTN*);
    EFI_STATUS(EFIAPI* Allocate)(FtwClientProtocol*, EFI_GUID*, UINTN, UINTN);
    EFI_STATUS(EFIAPI* Write)(FtwClientProtocol*, EFI_LBA, UINTN, UINTN, VOID*, EFI_HANDLE, VOID*);
    EFI_STATUS(EFIAPI* Restart)(FtwClientProtocol*, EFI_HANDLE);
    EFI_STATUS(EFIAPI* Abort)(FtwClientProtocol*);
    EFI_STATUS(EFIAPI* GetLastWrite)
    (FtwClientProtocol*, EFI_GUID*, EFI_LBA*, UINTN*, UINTN*, UINTN*, VOID*, BOOLEAN*);
};

} // namespace simvm::smm
