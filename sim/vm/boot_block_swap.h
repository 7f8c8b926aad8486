// The chipset's boot-block swap in front of the parallel flash: two ranges of the flash window of one
// size, the boot block and the backup block, exchange places in the address decoding while the swap is
// on, so that an access to an address of the boot block reaches the cell at the same place in the backup
// block and the other way round. The state bit sits in the chipset's battery-backed well: it outlives a
// power cut of the machine, so a test keeps one object across a restart and hands it to the next machine.
#pragma once

#include <cstdint>
#include <vector>

namespace simvm {

struct BootBlockSwapRanges {
    std::uint64_t BootOffset = 0;   // from the flash window's base
    std::uint64_t BackupOffset = 0; // from the flash window's base
    std::uint64_t Size = 0;         // of each range
};

class BootBlockSwap {
public:
    // Aborts with a message when the ranges are empty or overlap.
    explicit BootBlockSwap(BootBlockSwapRanges ranges);

    [[nodiscard]] const BootBlockSwapRanges& ranges() const { return Ranges; }
    [[nodiscard]] bool swapped() const { return Swapped; }
    void set_swapped(bool on);
    // Every state the platform's driver set, in order (a test's view of the update's steps).
    [[nodiscard]] const std::vector<bool>& changes() const { return Changes; }
    void clear_changes() { Changes.clear(); }

    // The cell an access to Offset (from the window's base) reaches.
    [[nodiscard]] std::uint64_t decode(std::uint64_t offset) const;

private:
    BootBlockSwapRanges Ranges;
    bool Swapped = false;
    std::vector<bool> Changes;
};

} // namespace simvm
