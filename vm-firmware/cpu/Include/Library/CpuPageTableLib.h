// Mapping and parsing x86-64 page tables. The library keeps no state: the caller gives the root, the
// paging mode and the memory that new tables are carved from.
#pragma once

#include "Uefi/UefiBaseType.h"

// Levels x 0x100 + the largest page level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB).
enum PAGING_MODE : UINT32 {
    PagingPae = 0x302,
    Paging4Level4KB = 0x401,
    Paging4Level = 0x402,
    Paging4Level1GB = 0x403,
    Paging5Level = 0x502,
    Paging5Level1GB = 0x503,
};

// A map attribute and mask: the layout of a 4-KiB page-table entry. In the mask a set bit selects the
// field that is taken from the attribute; PageTableBaseAddress is the physical address a range starts at.
inline constexpr UINT64 IA32_MAP_PRESENT = 1ull << 0;
inline constexpr UINT64 IA32_MAP_READ_WRITE = 1ull << 1;
inline constexpr UINT64 IA32_MAP_USER_SUPERVISOR = 1ull << 2;
inline constexpr UINT64 IA32_MAP_WRITE_THROUGH = 1ull << 3;
inline constexpr UINT64 IA32_MAP_CACHE_DISABLED = 1ull << 4;
inline constexpr UINT64 IA32_MAP_ACCESSED = 1ull << 5;
inline constexpr UINT64 IA32_MAP_DIRTY = 1ull << 6;
inline constexpr UINT64 IA32_MAP_PAT = 1ull << 7;
inline constexpr UINT64 IA32_MAP_GLOBAL = 1ull << 8;
inline constexpr UINT64 IA32_MAP_PAGE_TABLE_BASE_ADDRESS = 0x000FFFFFFFFFF000ull;
inline constexpr UINT64 IA32_MAP_PROTECTION_KEY = 0xFull << 59;
inline constexpr UINT64 IA32_MAP_NX = 1ull << 63;
inline constexpr UINT64 IA32_MAP_ALL_FIELDS =
    IA32_MAP_PRESENT | IA32_MAP_READ_WRITE | IA32_MAP_USER_SUPERVISOR | IA32_MAP_WRITE_THROUGH |
    IA32_MAP_CACHE_DISABLED | IA32_MAP_ACCESSED | IA32_MAP_DIRTY | IA32_MAP_PAT | IA32_MAP_GLOBAL |
    IA32_MAP_PAGE_TABLE_BASE_ADDRESS | IA32_MAP_PROTECTION_KEY | IA32_MAP_NX;

union IA32_MAP_ATTRIBUTE {
    UINT64 Uint64;
};

// One mapped range as PagingRangeParse reports it (24 bytes).
struct IA32_MAP_ENTRY {
    UINT64 LinearAddress;
    UINT64 Length;
    IA32_MAP_ATTRIBUTE Attribute;
};
static_assert(sizeof(IA32_MAP_ENTRY) == 24);

// Maps [LinearAddress, LinearAddress + Length) with the fields of Attribute that Mask selects. A first
// pass counts the bytes of new tables the change needs: more than *BufferSize gives EFI_BUFFER_TOO_SMALL
// with the amount in *BufferSize. New tables are carved from the end of Buffer downwards; *BufferSize
// is what is left. A root of 0 gets a new root table. *IsModified tells whether an existing entry changed.
RETURN_STATUS EFIAPI PagingRangeMap(IN OUT UINTN* PageTable, IN PAGING_MODE PagingMode, IN VOID* Buffer,
                                    IN OUT UINTN* BufferSize, IN UINT64 LinearAddress, IN UINT64 Length,
                                    IN IA32_MAP_ATTRIBUTE* Attribute, IN IA32_MAP_ATTRIBUTE* Mask,
                                    OUT BOOLEAN* IsModified OPTIONAL);

// The mapped ranges of the tables, in linear order, adjacent leaves with continuing addresses and equal
// effective attributes merged. *MapCount: in, the room in Map; out, the entries needed (more than the
// room: EFI_BUFFER_TOO_SMALL).
RETURN_STATUS EFIAPI PagingRangeParse(IN UINTN PageTable, IN PAGING_MODE PagingMode, IN IA32_MAP_ENTRY* Map,
                                      IN OUT UINTN* MapCount);
