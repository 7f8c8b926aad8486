/*
 * Offers the boot-block swap to SMM code as a protocol of plain function pointers. A call finds
 * its object from the protocol pointer it is given, then asks or sets the shared swap. Only the
 * addresses are worked out here, by adding the flash window's base to the swap's offsets.
 */
#include "smm/swap_address_range.h"

#include <cstddef>

namespace simvm::smm {

SmmSwapAddressRange::SmmSwapAddressRange(SmmCore& core, std::shared_ptr<BootBlockSwap> swap,
                                         std::uint64_t flash_base)
    : Swap(std::move(swap)), FlashBase(flash_base) {
    Published.Owner = this;
    Published.Protocol.GetRangeLocation =
        [](EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* boot_base, UINTN* boot_size,
           EFI_PHYSICAL_ADDRESS* backup_base, UINTN* backup_size) EFIAPI -> EFI_STATUS {
        if (This == nullptr || boot_base == nullptr || boot_size == nullptr || backup_base == nullptr ||
            backup_size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        const SmmSwapAddressRange* self = From(This);
        // The swap gives offsets into the flash: with FlashBase 0xFF000000 and BootOffset 0x10000
        // the boot base is 0xFF010000. One size serves both blocks.
        const BootBlockSwapRanges& ranges = self->Swap->ranges();
        *boot_base = self->FlashBase + ranges.BootOffset;
        *boot_size = ranges.Size;
        *backup_base = self->FlashBase + ranges.BackupOffset;
        *backup_size = ranges.Size;
        return EFI_SUCCESS;
    };
    Published.Protocol.GetSwapState = [](EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This, BOOLEAN* state)
                                          EFIAPI -> EFI_STATUS {
        if (This == nullptr || state == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *state = From(This)->Swap->swapped() ? TRUE : FALSE;
        return EFI_SUCCESS;
    };
    Published.Protocol.SetSwapState = [](EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This, BOOLEAN state)
                                          EFIAPI -> EFI_STATUS {
        if (This == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // BOOLEAN is a byte, so any nonzero value counts as swapped.
        From(This)->Swap->set_swapped(state != FALSE);
        return EFI_SUCCESS;
    };
    EFI_HANDLE handle = nullptr;
    core.InstallProtocol(&handle, gEfiSmmSwapAddressRangeProtocolGuid, &Published.Protocol);
}

// Steps back from the protocol to the Interface around it, so This must be the pointer the
// constructor published; a copy of the protocol structure has no Owner behind it.
SmmSwapAddressRange* SmmSwapAddressRange::From(EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This) {
    return reinterpret_cast<Interface*>(reinterpret_cast<std::uint8_t*>(This) - offsetof(Interface, Protocol))
        ->Owner;
}

} // namespace simvm::smm
