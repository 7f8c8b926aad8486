// The platform driver's SMM swap-address-range protocol over the chipset's boot-block swap in front of
// the parallel flash (boot_block_swap.h): where the boot block and its backup lie (as processor
// addresses), whether they are swapped now, and the switch. The services machine installs it only when
// the platform has the swap; no driver of the system publishes it.
#pragma once

#include <cstdint>
#include <memory>

#include "Protocol/SmmSwapAddressRange.h"
#include "boot_block_swap.h"
#include "smm/smm_core.h"

namespace simvm::smm {

class SmmSwapAddressRange {
public:
    // Installs the protocol in the SMM protocol database; FlashBase is the flash window's address.
    SmmSwapAddressRange(SmmCore& core, std::shared_ptr<BootBlockSwap> swap, std::uint64_t flash_base);
    SmmSwapAddressRange(const SmmSwapAddressRange&) = delete;
    SmmSwapAddressRange& operator=(const SmmSwapAddressRange&) = delete;

private:
    struct Interface {
        EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL Protocol;
        SmmSwapAddressRange* Owner;
    };
    static SmmSwapAddressRange* From(EFI_SMM_SWAP_ADDRESS_RANGE_PROTOCOL* This);

    std::shared_ptr<BootBlockSwap> Swap;
    std::uint64_t FlashBase;
    Interface Published{};
};

} // namespace simvm::smm
