// The SMM swap-address-range protocol, published by a platform driver where the flash can exchange its
// boot block and the backup block below it in the address decoding: while the swap is on, accesses to the
// boot block's addresses reach the backup's cells and the other way round, so that the boot block can be
// rewritten while a complete copy of it stays where the processor starts. Only the three services below
// are used; a platform may have more behind them.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmSwapAddressRangeProtocolGuid = {
    0x67C4F112, 0x3385, 0x4E55, {0x9C, 0x5B, 0xC0, 0x5B, 0x71, 0x7C, 0x42, 0x28}};

struct EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL;

using EFI_GET_RANGE_LOCATION = EFI_STATUS(EFIAPI*)(IN EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This,
                                                   OUT EFI_PHYSICAL_ADDRESS* BootBlockBase,
                                                   OUT UINTN* BootBlockSize,
                                                   OUT EFI_PHYSICAL_ADDRESS* BackupBlockBase,
                                                   OUT UINTN* BackupBlockSize);
using EFI_GET_SWAP_STATE = EFI_STATUS(EFIAPI*)(IN EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This,
                                               OUT BOOLEAN* SwapState);
using EFI_SET_SWAP_STATE = EFI_STATUS(EFIAPI*)(IN EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This,
                                               IN BOOLEAN NewSwapState);

struct EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL {
    EFI_GET_RANGE_LOCATION GetRangeLocation;
    EFI_GET_SWAP_STATE GetSwapState;
    EFI_SET_SWAP_STATE SetSwapState;
};
