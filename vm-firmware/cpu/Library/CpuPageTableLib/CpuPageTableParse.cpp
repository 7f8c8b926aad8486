// Parsing page tables into the list of mapped ranges.
#include "Library/DebugLib.h"
#include "PagingMode.h"

namespace {

using namespace cpu_page_table;

// Walks page tables depth first in address order and reports what they map as a list of merged
// ranges. ParseTable carries the rights of the parent entries down, combines them with each leaf
// and hands the result to Emit, which extends the previous range or starts a new one. Ranges are
// counted even when the caller's array is full, so one pass both fills the array and finds the
// size it needs.
constexpr UINT64 kRights = IA32_MAP_PRESENT | IA32_MAP_READ_WRITE | IA32_MAP_USER_SUPERVISOR;

struct ParseState {
    PAGING_MODE Mode;
    IA32_MAP_ENTRY* Map;
    UINTN Room;
    UINTN Count;
    // Kept apart from Map so that merging, and with it the count, works the same when the array is
    // too small or absent.
    IA32_MAP_ENTRY Last;
};

VOID Emit(ParseState& S, UINT64 Linear, UINT64 Length, UINT64 Attribute) {
    if (S.Count != 0) {
        IA32_MAP_ENTRY& Last = S.Last;
        const UINT64 LastAddress = Last.Attribute.Uint64 & IA32_MAP_PAGE_TABLE_BASE_ADDRESS;
        // Neighbours merge if linear and physical addresses both continue and the other bits
        // match, accessed and dirty included. Page size plays no part: a 4 KiB page can extend a
        // range of 2 MiB pages.
        if (Last.LinearAddress + Last.Length == Linear &&
            LastAddress + Last.Length == (Attribute & IA32_MAP_PAGE_TABLE_BASE_ADDRESS) &&
            (Last.Attribute.Uint64 & ~IA32_MAP_PAGE_TABLE_BASE_ADDRESS) ==
                (Attribute & ~IA32_MAP_PAGE_TABLE_BASE_ADDRESS)) {
            Last.Length += Length;
            if (S.Count <= S.Room) {
                S.Map[S.Count - 1] = Last;
            }
            return;
        }
    }
    S.Last = IA32_MAP_ENTRY{Linear, Length, {Attribute}};
    ++S.Count;
    if (S.Count <= S.Room) {
        S.Map[S.Count - 1] = S.Last;
    }
}

VOID ParseTable(ParseState& S, const UINT64* Table, UINTN Level, UINT64 Base, UINT64 RightsAnd, UINT64 Nx) {
    const UINT64 Span = LevelSpan(Level);
    const UINTN Entries = EntriesAt(S.Mode, Level);
    for (UINTN Index = 0; Index < Entries; ++Index) {
        const UINT64 Entry = Table[Index];
        if ((Entry & IA32_MAP_PRESENT) == 0) {
            continue;
        }
        const UINT64 Linear = Base + Index * Span;
        if (S.Mode == PagingPae && Level == 3) {
            // The top entries of PAE paging carry no rights: they pass the parents' on unchanged.
            ParseTable(S, reinterpret_cast<const UINT64*>(Entry & IA32_MAP_PAGE_TABLE_BASE_ADDRESS),
                       Level - 1, Linear, RightsAnd, Nx);
            continue;
        }
        if (IsLeaf(Entry, Level)) {
            if (!(Level == 1 || Level == 2 || Level == 3)) {
                ReportAssert(__FILE__, __LINE__, "Level == 1 || Level == 2 || Level == 3");
            }
            UINT64 Attribute = LeafAttribute(Entry, Level);
            // A right holds only if each level grants it, so a writable leaf under a read-only
            // parent is reported read-only.
            Attribute = (Attribute & ~kRights) | (Attribute & kRights & RightsAnd);
            Attribute |= Nx;
            Emit(S, Linear, Span, Attribute);
            continue;
        }
        // Rights narrow by AND on the way down, while NX accumulates by OR, as one parent with NX
        // disables execution for everything below it.
        ParseTable(S, reinterpret_cast<const UINT64*>(Entry & IA32_MAP_PAGE_TABLE_BASE_ADDRESS), Level - 1,
                   Linear, RightsAnd & (Entry & kRights), Nx | (Entry & IA32_MAP_NX));
    }
}

} // namespace

RETURN_STATUS EFIAPI PagingRangeParse(IN UINTN PageTable, IN PAGING_MODE PagingMode, IN IA32_MAP_ENTRY* Map,
                                      IN OUT UINTN* MapCount) {
    if (!PagingModeSupported(PagingMode)) {
        return RETURN_UNSUPPORTED;
    }
    if (MapCount == NULL || (*MapCount != 0 && Map == NULL)) {
        return RETURN_INVALID_PARAMETER;
    }
    if (PageTable == 0) {
        *MapCount = 0;
        return RETURN_SUCCESS;
    }
    ParseState S{PagingMode, Map, *MapCount, 0, {}};
    ParseTable(S, reinterpret_cast<const UINT64*>(PageTable), PagingLevels(PagingMode), 0, kRights, 0);
    // On a short array the first ranges are still filled in, and the count returned is the full
    // number.
    const BOOLEAN TooSmall = S.Count > *MapCount ? TRUE : FALSE;
    *MapCount = S.Count;
    return TooSmall ? RETURN_BUFFER_TOO_SMALL : RETURN_SUCCESS;
}
