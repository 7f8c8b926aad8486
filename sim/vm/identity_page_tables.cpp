/*
 * Writes a PML4, one page-directory-pointer table and, without 1 GiB pages, four page directories
 * into guest memory, so that addresses below 4 GiB map to themselves.
 */
#include "identity_page_tables.h"

#include "guest_memory.h"

#include <cstring>

namespace simvm {

namespace {
constexpr std::uint64_t kPresentWritable = 0x3;
constexpr std::uint64_t kLarge = 0x80;
constexpr std::uint64_t kGiB = 0x40000000;
constexpr std::uint64_t kMiB2 = 0x200000;

void Put(std::uint64_t table, unsigned index, std::uint64_t entry) {
    std::memcpy(GuestMemory::pointer(table + index * 8), &entry, 8);
}
} // namespace

std::uint64_t IdentityPageTablesBuild(std::uint64_t at, std::uint64_t mask, bool gigabyte_pages) {
    const std::uint64_t pml4 = at, pdpt = at + 0x1000;
    // Clearing comes first, so that entries not written below stay not present: two pages with 1
    // GiB mappings, six with 2 MiB ones.
    std::memset(GuestMemory::pointer(at), 0, gigabyte_pages ? 0x2000 : 0x6000);
    Put(pml4, 0, pdpt | mask | kPresentWritable);
    for (unsigned gib = 0; gib < 4; ++gib) {
        if (gigabyte_pages) {
            Put(pdpt, gib, gib * kGiB | mask | kPresentWritable | kLarge);
            continue;
        }
        const std::uint64_t directory = at + 0x2000 + gib * 0x1000;
        Put(pdpt, gib, directory | mask | kPresentWritable);
        for (unsigned entry = 0; entry < 512; ++entry) {
            // Entry 3 of directory 1 maps 0x40000000 + 3 * 0x200000 = 0x40600000.
            Put(directory, entry, (gib * kGiB + entry * kMiB2) | mask | kPresentWritable | kLarge);
        }
    }
    return pml4 | mask;
}

} // namespace simvm
