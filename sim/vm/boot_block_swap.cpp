/*
 * Checks the two ranges once, then sends an offset in one range to the same place in the other
 * while the swap is on; other offsets pass unchanged.
 */
#include "boot_block_swap.h"

#include <cstdio>
#include <cstdlib>

namespace simvm {

BootBlockSwap::BootBlockSwap(BootBlockSwapRanges ranges) : Ranges(ranges) {
    const bool apart = Ranges.BootOffset >= Ranges.BackupOffset + Ranges.Size ||
                       Ranges.BackupOffset >= Ranges.BootOffset + Ranges.Size;
    if (Ranges.Size == 0 || !apart) {
        std::fprintf(stderr, "sim/vm: the boot block and its backup must be two separate ranges\n");
        std::abort();
    }
}

void BootBlockSwap::set_swapped(bool on) {
    Swapped = on;
    Changes.push_back(on);
}

std::uint64_t BootBlockSwap::decode(std::uint64_t offset) const {
    if (!Swapped) {
        return offset;
    }
    // With boot at 0x30000, backup at 0x20000 and size 0x10000, 0x30010 becomes 0x20010 and
    // 0x20010 becomes 0x30010.
    if (offset >= Ranges.BootOffset && offset - Ranges.BootOffset < Ranges.Size) {
        return Ranges.BackupOffset + (offset - Ranges.BootOffset);
    }
    if (offset >= Ranges.BackupOffset && offset - Ranges.BackupOffset < Ranges.Size) {
        return Ranges.BootOffset + (offset - Ranges.BackupOffset);
    }
    return offset;
}

} // namespace simvm
