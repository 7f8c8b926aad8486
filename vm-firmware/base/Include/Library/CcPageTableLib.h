// The memory-encryption mask in page tables (SEV guests): set ("Encrypt") or clear ("Decrypt") it over
// a range, splitting large pages as needed.
#pragma once

#include "Uefi/UefiBaseType.h"

// Cr3Base 0: the tables CR3 names. CacheFlush writes the range back first; Mmio marks an MMIO range (no
// page-state change under SEV-SNP).
RETURN_STATUS EFIAPI SetMemoryEncDec(IN UINT64 Cr3Base, IN UINT64 PhysicalAddress, IN UINTN Length,
                                     IN BOOLEAN Encrypt, IN BOOLEAN CacheFlush, IN BOOLEAN Mmio);
// Pages for new tables, from 2-MiB-aligned chunks that the routine keeps (never given back).
VOID* EFIAPI AllocatePageTableMemory(IN UINTN Pages);
