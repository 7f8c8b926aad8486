// Identity-mapping page tables of the first 4 GiB, as the security phase leaves them for the 64-bit phases:
// 1 GiB pages when the processor has them (CPUID 0x80000001 EDX bit 26), else 2 MiB pages, every entry (the
// tables' own included) carrying the guest's memory-encryption mask on an SEV guest.
#pragma once

#include <cstdint>

namespace simvm {

// Builds the tables at `at` (4 KiB aligned, in guest memory; at most 6 pages) and returns the CR3 value.
std::uint64_t IdentityPageTablesBuild(std::uint64_t at, std::uint64_t encryption_mask, bool gigabyte_pages);

} // namespace simvm
