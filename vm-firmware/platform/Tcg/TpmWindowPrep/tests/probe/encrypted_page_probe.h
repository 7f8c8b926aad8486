// An emulator's view of the page tables a module leaves on an SEV guest. The emulator (unicorn) knows no
// memory encryption: the encryption mask of the tables is a bit above its physical-address width, a reserved
// bit, so that an access through an entry that carries the mask raises #PF, and an access through entries
// without it reads what the page holds. The translation is the emulator's own walk of the tables in guest
// memory.
//
// In a table-pointing entry the mask only says that the next table is read encrypted, and SEV tables carry it
// there too, which the emulator would take for a reserved bit on every address. The probe therefore walks a
// shadow copy of the tables: the same tables with the same entries, where only the entries that point to a
// lower table lose the mask (and point to the lower table's copy); every entry that maps a page is the
// guest's own, bit for bit. The copies, the probe's code and its own mapping (top-level entry 1) lie in
// memory of the emulator's own at 512 GiB, and the guest's tables are left untouched (the emulator's
// accessed bits land in the copies). Only addresses the emulator has memory for can be probed: guest memory,
// and what AddRegion gives it.
#pragma once

#include <cstdint>
#include <memory>

namespace tpm_window_test {

struct PageProbe {
    bool Faulted = false;
    std::uint64_t Vector = 0; // 14 for a page fault
    std::uint64_t Cr2 = 0;
    std::uint64_t Value = 0; // the eight bytes a read that passed loaded
    // The emulator stopped without an exception of its own: the tables led to a physical address it has no
    // memory for (AddRegion gives it some).
    bool Refused = false;
};

class EncryptedPageProbe {
public:
    // Tables at CR3 (its mask bits are ignored) of a guest whose encryption mask is `mask`.
    EncryptedPageProbe(std::uint64_t cr3, std::uint64_t mask);
    ~EncryptedPageProbe();
    EncryptedPageProbe(const EncryptedPageProbe&) = delete;
    EncryptedPageProbe& operator=(const EncryptedPageProbe&) = delete;

    // Memory of the emulator's own at a physical address outside guest memory (MMIO windows, the top of
    // the 4 GiB), filled with `fill` bytes, so that a read through the tables has something to load.
    void AddRegion(std::uint64_t physical, std::uint64_t size, std::uint8_t fill);
    // A read of eight bytes at a linear address in ring 0.
    PageProbe Read(std::uint64_t linear);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace tpm_window_test
