// Mapping a linear range: a counting pass that writes nothing, then the writing pass, both the same walk
// from the root down.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "PagingMode.h"

namespace {

using namespace cpu_page_table;

// Changes page tables so that a linear range gets the requested attributes, and works out
// beforehand how much table memory that takes. PagingRangeMap validates the request and sends one
// MapRequest through the walk twice. MapTable cuts the range into one piece per entry; MapEntry
// then writes a leaf, adds a table, splits a large page or goes through an existing table, calling
// MapTable again one level down. While counting, a table that would be added is passed as NULL
// with a VirtualTable describing its entries. Both passes must take the same branches, because the
// writing pass relies on the counted size.
constexpr UINT64 kRights = IA32_MAP_PRESENT | IA32_MAP_READ_WRITE | IA32_MAP_USER_SUPERVISOR;

struct MapRequest {
    PAGING_MODE Mode;
    UINT64 LinearAddress; // start of the whole range
    UINT64 Attribute;
    UINT64 Mask;
    BOOLEAN Counting;
    UINTN Needed; // counting: bytes of new tables
    UINT8* Carve; // writing: new tables are taken below this
    UINTN Left;   // writing: bytes of the buffer not taken
    BOOLEAN* IsModified;
    // The first error recorded here stops the loops in MapTable at each level of the recursion.
    RETURN_STATUS Status;
};

// A table that exists only in the counting pass: either nothing (a new table) or the split of a large
// page, whose entries are derived from it.
struct VirtualTable {
    UINT64 SplitFrom = 0;
    UINTN SplitLevel = 0;
};

// Gives the entry that a split would place at Index. Going through the attribute layout moves the
// PAT bit to where the smaller page expects it. For a 1 GiB page at address 0, index 384 yields a
// 2 MiB page at 384 * 0x200000 = 0x30000000.
UINT64 SplitEntry(UINT64 LargeEntry, UINTN LargeLevel, UINTN Index) {
    UINT64 Attribute = LeafAttribute(LargeEntry, LargeLevel);
    Attribute += Index * LevelSpan(LargeLevel - 1);
    return LeafEntry(Attribute, LargeLevel - 1);
}

// NULL is the normal result while counting, so callers must test R.Status and not the pointer.
UINT64* NewTable(MapRequest& R) {
    if (R.Counting) {
        R.Needed += kTableSize;
        return NULL;
    }
    if (R.Left < kTableSize) {
        ReportAssert(__FILE__, __LINE__, "Buffer == ((void *) 0) || *BufferSize >= 0x00001000");
        R.Status = RETURN_BUFFER_TOO_SMALL;
        return NULL;
    }
    R.Carve -= kTableSize;
    R.Left -= kTableSize;
    // Zeroed entries read as not present, so the parts of a new table outside the range map
    // nothing.
    ZeroMem(R.Carve, kTableSize);
    return reinterpret_cast<UINT64*>(R.Carve);
}

VOID Store(MapRequest& R, UINT64* Table, UINTN Index, UINT64 Value, BOOLEAN Existing) {
    if (R.Counting || Table == NULL) {
        return;
    }
    // Entries of tables added by this call do not count as a modification; a changed link or leaf
    // in a table that was there before does.
    if (Existing && Table[Index] != Value) {
        *R.IsModified = TRUE;
    }
    Table[Index] = Value;
}

// The leaf value for the piece starting at PieceStart: the mask's fields from the attribute (the address
// advanced by the piece's offset), the other fields as they were.
UINT64 MergeLeaf(const MapRequest& R, UINT64 OldAttribute, UINT64 PieceStart) {
    // With linear 0x200000 mapped to 0x20001000, the piece starting at 0x205000 gets 0x20001000 +
    // 0x5000 = 0x20006000. If the mask leaves the address out, this value is dropped below and the
    // old address stays.
    const UINT64 Address = ((R.Attribute & kEntryAddress) + (PieceStart - R.LinearAddress)) & kEntryAddress;
    const UINT64 Wanted = (R.Attribute & ~kEntryAddress) | Address;
    return (OldAttribute & ~R.Mask) | (Wanted & R.Mask);
}

VOID MapTable(MapRequest& R, UINT64* Table, VirtualTable Virtual, UINTN Level, UINT64 TableBase, UINT64 Start,
              UINT64 End, BOOLEAN Existing);

// Makes a present non-leaf entry permissive enough for the request, handing its former restriction down
// to every present child so that no existing mapping gains rights.
VOID RelaxParent(MapRequest& R, UINT64* Table, UINTN Index, UINTN Level) {
    // The top entries of PAE paging hold no such rights, so there is nothing to relax in them.
    if (R.Counting || (R.Mode == PagingPae && Level == 3)) {
        return;
    }
    const UINT64 Entry = Table[Index];
    UINT64 Grant = 0;
    if ((R.Mask & IA32_MAP_READ_WRITE) != 0 && (R.Attribute & IA32_MAP_READ_WRITE) != 0 &&
        (Entry & IA32_MAP_READ_WRITE) == 0) {
        Grant |= IA32_MAP_READ_WRITE;
    }
    if ((R.Mask & IA32_MAP_USER_SUPERVISOR) != 0 && (R.Attribute & IA32_MAP_USER_SUPERVISOR) != 0 &&
        (Entry & IA32_MAP_USER_SUPERVISOR) == 0) {
        Grant |= IA32_MAP_USER_SUPERVISOR;
    }
    const BOOLEAN GrantExecute =
        (R.Mask & IA32_MAP_NX) != 0 && (R.Attribute & IA32_MAP_NX) == 0 && (Entry & IA32_MAP_NX) != 0 ? TRUE
                                                                                                      : FALSE;
    if (Grant == 0 && !GrantExecute) {
        return;
    }
    // The processor combines rights along the path: a write needs R/W at each level, and NX at one
    // level is enough to forbid execution. Moving the restriction into the children therefore
    // leaves the effective rights of their mappings as they were. The children inside the range
    // get the requested rights later, when MapEntry reaches them.
    auto* Child = reinterpret_cast<UINT64*>(Entry & kEntryAddress);
    for (UINTN ChildIndex = 0; ChildIndex < kEntriesPerTable; ++ChildIndex) {
        if ((Child[ChildIndex] & IA32_MAP_PRESENT) == 0) {
            continue;
        }
        Child[ChildIndex] &= ~Grant;
        if (GrantExecute) {
            Child[ChildIndex] |= IA32_MAP_NX;
        }
    }
    UINT64 Relaxed = Entry | Grant;
    if (GrantExecute) {
        Relaxed &= ~IA32_MAP_NX;
    }
    // Written after the children are restricted; the other order would briefly give the neighbours
    // the new rights.
    Table[Index] = Relaxed;
    *R.IsModified = TRUE;
}

VOID MapEntry(MapRequest& R, UINT64* Table, VirtualTable Virtual, UINTN Level, UINTN Index, UINT64 EntryBase,
              UINT64 PieceStart, UINT64 PieceEnd, BOOLEAN Existing) {
    const UINT64 Span = LevelSpan(Level);
    UINT64 Entry = 0;
    // A real table is read directly. Without one, the entry is either derived from the large page
    // being split or 0, which counts as not present.
    if (Table != NULL) {
        Entry = Table[Index];
    } else if (Virtual.SplitFrom != 0) {
        Entry = SplitEntry(Virtual.SplitFrom, Virtual.SplitLevel, Index);
    }
    const UINT64 Physical = (R.Attribute & kEntryAddress) + (PieceStart - R.LinearAddress);
    const BOOLEAN WholeSpan = PieceStart == EntryBase && PieceEnd - EntryBase == Span ? TRUE : FALSE;
    // Alignment matters only when the request sets the address. Physical 0x20001000 cannot back a
    // 2 MiB page, so such a range goes down to 4 KiB pages; a request that only clears R/W keeps a
    // large page whole.
    const BOOLEAN PhysicalAligned =
        (R.Mask & kEntryAddress) == 0 || (Physical & (Span - 1)) == 0 ? TRUE : FALSE;
    const BOOLEAN CanBeLeaf =
        Level <= LargestPageLevel(R.Mode) && WholeSpan && PhysicalAligned ? TRUE : FALSE;
    const BOOLEAN PaeTop = R.Mode == PagingPae && Level == 3 ? TRUE : FALSE;

    if ((Entry & IA32_MAP_PRESENT) == 0) {
        if ((R.Mask & IA32_MAP_PRESENT) != 0 && (R.Attribute & IA32_MAP_PRESENT) == 0) {
            return; // already not present
        }
        // A new mapping needs both the present bit and the address in the mask. Other fields left
        // out of the mask start as 0, since there is no old entry to take them from.
        if ((R.Mask & IA32_MAP_PRESENT) == 0 || (R.Mask & kEntryAddress) == 0) {
            R.Status = RETURN_INVALID_PARAMETER; // attributes of a range that is not mapped
            return;
        }
        if (CanBeLeaf && !PaeTop) {
            Store(R, Table, Index, LeafEntry(MergeLeaf(R, 0, PieceStart), Level), Existing);
            return;
        }
        UINT64* Child = NewTable(R);
        if (RETURN_ERROR(R.Status)) {
            return;
        }
        // A link grants full rights so that the leaves alone decide. In a PAE top entry the R/W
        // and U/S bits are reserved, so it gets the present bit alone.
        const UINT64 Link = PaeTop ? IA32_MAP_PRESENT : kRights;
        Store(R, Table, Index, reinterpret_cast<UINT64>(Child) | Link, Existing);
        MapTable(R, Child, VirtualTable{}, Level - 1, EntryBase, PieceStart, PieceEnd, FALSE);
        return;
    }

    if (IsLeaf(Entry, Level)) {
        if (CanBeLeaf) {
            Store(R, Table, Index, LeafEntry(MergeLeaf(R, LeafAttribute(Entry, Level), PieceStart), Level),
                  Existing);
            return;
        }
        // Split the large page into a table of pages one level down with the same attributes.
        UINT64* Child = NewTable(R);
        if (RETURN_ERROR(R.Status)) {
            return;
        }
        // The new table reproduces the whole large page before the link replaces it, so addresses
        // outside the range keep their translation.
        if (!R.Counting && Table != NULL) {
            for (UINTN ChildIndex = 0; ChildIndex < kEntriesPerTable; ++ChildIndex) {
                Child[ChildIndex] = SplitEntry(Entry, Level, ChildIndex);
            }
        }
        // NX is left out of the link because each child carries it; set here, it would also cover
        // pages the request makes executable.
        Store(R, Table, Index, reinterpret_cast<UINT64>(Child) | kRights | IA32_MAP_ACCESSED, Existing);
        if (!R.Counting && Table != NULL) {
            *R.IsModified = TRUE;
        }
        // While counting, Child is NULL and the large entry passed along lets the next level see
        // what it would find. One 4 KiB piece of a 1 GiB page thus counts two tables, 0x2000
        // bytes.
        MapTable(R, Child, VirtualTable{Entry, Level}, Level - 1, EntryBase, PieceStart, PieceEnd, FALSE);
        return;
    }

    // A table below: keep it, make its entry permissive enough, and map inside it.
    if (Table != NULL) {
        RelaxParent(R, Table, Index, Level);
    }
    auto* Child = Table != NULL ? reinterpret_cast<UINT64*>(Table[Index] & kEntryAddress) : NULL;
    MapTable(R, Child, VirtualTable{}, Level - 1, EntryBase, PieceStart, PieceEnd, Existing);
}

VOID MapTable(MapRequest& R, UINT64* Table, VirtualTable Virtual, UINTN Level, UINT64 TableBase, UINT64 Start,
              UINT64 End, BOOLEAN Existing) {
    if (!(Level != 0)) {
        ReportAssert(__FILE__, __LINE__, "Level != 0");
        R.Status = RETURN_INVALID_PARAMETER;
        return;
    }
    const UINT64 Span = LevelSpan(Level);
    const UINTN First = static_cast<UINTN>((Start - TableBase) / Span);
    // End is exclusive, hence the minus 1. At level 2, the range 0x1FF000 to 0x202000 gives First
    // 0 and Last 1, with pieces split at 0x200000.
    const UINTN Last = static_cast<UINTN>((End - 1 - TableBase) / Span);
    for (UINTN Index = First; Index <= Last && !RETURN_ERROR(R.Status); ++Index) {
        const UINT64 EntryBase = TableBase + Index * Span;
        const UINT64 PieceStart = Start > EntryBase ? Start : EntryBase;
        const UINT64 PieceEnd = End - EntryBase < Span ? End : EntryBase + Span;
        MapEntry(R, Table, Virtual, Level, Index, EntryBase, PieceStart, PieceEnd, Existing);
    }
}

} // namespace

RETURN_STATUS EFIAPI PagingRangeMap(IN OUT UINTN* PageTable, IN PAGING_MODE PagingMode, IN VOID* Buffer,
                                    IN OUT UINTN* BufferSize, IN UINT64 LinearAddress, IN UINT64 Length,
                                    IN IA32_MAP_ATTRIBUTE* Attribute, IN IA32_MAP_ATTRIBUTE* Mask,
                                    OUT BOOLEAN* IsModified OPTIONAL) {
    // An empty range succeeds before the mode or the pointers are looked at.
    if (Length == 0) {
        return RETURN_SUCCESS;
    }
    if (!PagingModeSupported(PagingMode)) {
        return RETURN_UNSUPPORTED;
    }
    if (PageTable == NULL || BufferSize == NULL || Attribute == NULL || Mask == NULL) {
        return RETURN_INVALID_PARAMETER;
    }
    if ((LinearAddress % kTableSize) != 0 || (Length % kTableSize) != 0 || (*BufferSize % kTableSize) != 0) {
        return RETURN_INVALID_PARAMETER;
    }
    if (*BufferSize != 0 && Buffer == NULL) {
        return RETURN_INVALID_PARAMETER;
    }
    const UINT64 AttributeValue = Attribute->Uint64;
    const UINT64 MaskValue = Mask->Uint64;
    if ((MaskValue & IA32_MAP_PRESENT) != 0 && (AttributeValue & IA32_MAP_PRESENT) == 0 &&
        (MaskValue & ~IA32_MAP_PRESENT) != 0) {
        return RETURN_INVALID_PARAMETER; // a range made not present keeps every other field
    }
    const UINT64 Maximum = MaximumLinearAddress(PagingMode);
    // Comparing Length with the room left avoids overflow in LinearAddress + Length. Sign-extended
    // addresses of the upper half lie above the maximum and are refused.
    if (LinearAddress >= Maximum || Length > Maximum - LinearAddress) {
        return RETURN_INVALID_PARAMETER;
    }

    BOOLEAN LocalModified = FALSE;
    MapRequest R{PagingMode,
                 LinearAddress,
                 AttributeValue,
                 MaskValue,
                 TRUE,
                 0,
                 NULL,
                 0,
                 IsModified != NULL ? IsModified : &LocalModified,
                 RETURN_SUCCESS};
    *R.IsModified = FALSE;
    const UINTN TopLevel = PagingLevels(PagingMode);
    const UINT64 End = LinearAddress + Length;

    // Counting pass: nothing is written.
    UINT64* Root = reinterpret_cast<UINT64*>(*PageTable);
    if (Root == NULL) {
        R.Needed += kTableSize;
    }
    MapTable(R, Root, VirtualTable{}, TopLevel, 0, LinearAddress, End, Root != NULL ? TRUE : FALSE);
    // A refusal, such as changing attributes where part of the range is unmapped, comes out here
    // before a table has been touched.
    if (RETURN_ERROR(R.Status)) {
        return R.Status;
    }
    if (!(*R.IsModified == ((BOOLEAN)(0 == 1)))) {
        ReportAssert(__FILE__, __LINE__, "*IsModified == ((BOOLEAN)(0==1))");
    }
    // The caller gets the exact size to allocate and repeats the call. If no table is needed, even
    // a size of 0 passes and the change is made at once.
    if (R.Needed > *BufferSize) {
        *BufferSize = R.Needed;
        return RETURN_BUFFER_TOO_SMALL;
    }
    if (R.Needed != 0 && Buffer == NULL) {
        return RETURN_INVALID_PARAMETER;
    }

    // Writing pass.
    R.Counting = FALSE;
    // Tables are taken from the end of the buffer downwards, so what is left still starts at
    // Buffer and the returned size describes it.
    R.Carve = static_cast<UINT8*>(Buffer) + *BufferSize;
    R.Left = *BufferSize;
    // With a new root there is no earlier table to change, so IsModified stays FALSE.
    BOOLEAN Existing = TRUE;
    if (Root == NULL) {
        Root = NewTable(R);
        *PageTable = reinterpret_cast<UINTN>(Root);
        Existing = FALSE;
    }
    MapTable(R, Root, VirtualTable{}, TopLevel, 0, LinearAddress, End, Existing);
    *BufferSize = R.Left;
    return R.Status;
}
