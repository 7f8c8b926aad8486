// What the map and the parse share: the paging modes, the entry layout and the conversion between a
// leaf entry and the map-attribute layout.
#pragma once

#include "Library/CpuPageTableLib.h"

namespace cpu_page_table {

inline constexpr UINT64 kEntryLargePage = 1ull << 7; // PS in entries of levels 2 and 3
inline constexpr UINT64 kEntryLargePat = 1ull << 12; // PAT of a large page
inline constexpr UINT64 kEntryAddress = IA32_MAP_PAGE_TABLE_BASE_ADDRESS;
inline constexpr UINTN kEntriesPerTable = 512;
inline constexpr UINTN kTableSize = 0x1000;

inline BOOLEAN PagingModeSupported(PAGING_MODE Mode) {
    return Mode == PagingPae || Mode == Paging4Level4KB || Mode == Paging4Level || Mode == Paging4Level1GB ||
                   Mode == Paging5Level || Mode == Paging5Level1GB
               ? TRUE
               : FALSE;
}
inline UINTN PagingLevels(PAGING_MODE Mode) {
    return static_cast<UINT32>(Mode) >> 8;
}
inline UINTN LargestPageLevel(PAGING_MODE Mode) {
    return static_cast<UINT32>(Mode) & 0xFF;
}
// The span one entry of the level covers: 4 KiB at level 1, times 512 per level above.
inline UINT64 LevelSpan(UINTN Level) {
    return 1ull << (12 + 9 * (Level - 1));
}
inline UINT64 MaximumLinearAddress(PAGING_MODE Mode) {
    return Mode == PagingPae ? (1ull << 32) : (1ull << (9 * PagingLevels(Mode) + 12));
}
// Entries of a table at the level: 4 at the top of PAE paging, else 512.
inline UINTN EntriesAt(PAGING_MODE Mode, UINTN Level) {
    return Mode == PagingPae && Level == 3 ? 4 : kEntriesPerTable;
}
inline BOOLEAN IsLeaf(UINT64 Entry, UINTN Level) {
    return Level == 1 || (Entry & kEntryLargePage) != 0 ? TRUE : FALSE;
}
// A leaf entry in the map-attribute layout (PAT in bit 7, no PS bit, the address of the page).
inline UINT64 LeafAttribute(UINT64 Entry, UINTN Level) {
    if (Level == 1) {
        return Entry;
    }
    const UINT64 Pat = (Entry & kEntryLargePat) != 0 ? IA32_MAP_PAT : 0;
    const UINT64 Address = Entry & kEntryAddress & ~(LevelSpan(Level) - 1);
    return (Entry & ~(kEntryLargePage | kEntryAddress)) | Pat | Address;
}
// The leaf entry of the level for an attribute-layout value.
inline UINT64 LeafEntry(UINT64 Attribute, UINTN Level) {
    if (Level == 1) {
        return Attribute;
    }
    const UINT64 Pat = (Attribute & IA32_MAP_PAT) != 0 ? kEntryLargePat : 0;
    const UINT64 Address = Attribute & kEntryAddress & ~(LevelSpan(Level) - 1);
    return (Attribute & ~(IA32_MAP_PAT | kEntryAddress)) | kEntryLargePage | Pat | Address;
}

} // namespace cpu_page_table
