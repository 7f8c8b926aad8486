// Searching one store for a variable by name and vendor GUID, with the index of the NV store: the recorded
// variables are tried first, then the store is walked on from the last recorded one, recording as it goes.
#include "EarlyVariableReader.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

namespace {

// Names are compared through two stack buffers of this size, so a name of any length needs no
// allocation.
constexpr UINT64 kCompareChunk = 32;

// Both sources give bytes with the terminator counted, so they compare directly with a header's
// NameSize: u"Timeout" gives 8 * 2 = 16.
UINT32 NameSizeOf(const VariableNameRef* Name) {
    return Name->Name != NULL ? static_cast<UINT32>(StrSize(Name->Name)) : Name->Variable->NameSize;
}

// Bytes [Offset, Offset + Size) of the name.
BOOLEAN NameBytes(const VariableNameRef* Name, UINT64 Offset, UINT64 Size, UINT8* Buffer) {
    if (Name->Name != NULL) {
        CopyMem(Buffer, reinterpret_cast<const UINT8*>(Name->Name) + Offset, Size);
        return TRUE;
    }
    return StoreBytesRead(Name->Store, Name->Variable->NameAddress + Offset, Size, Buffer);
}

// The name equals the variable's over its whole size (the terminator included): a caller's string is never
// read past its end, whatever size the variable's header gives.
BOOLEAN NamesEqual(const VariableNameRef* Name, const VariableStoreInfo* StoreInfo,
                   const VariableRef* Variable) {
    const UINT64 Size = Variable->NameSize;
    if (NameSizeOf(Name) != Size) {
        return FALSE;
    }
    for (UINT64 Offset = 0; Offset < Size; Offset += kCompareChunk) {
        // The last part is cut to what is left: a name of 40 bytes is compared as 32 and then 8.
        const UINT64 Part = Size - Offset < kCompareChunk ? Size - Offset : kCompareChunk;
        UINT8 Wanted[kCompareChunk];
        UINT8 Stored[kCompareChunk];
        // A read that fails counts as a mismatch, so a name that cannot be fetched in full is not
        // reported as found.
        if (!NameBytes(Name, Offset, Part, Wanted) ||
            !StoreBytesRead(StoreInfo, Variable->NameAddress + Offset, Part, Stored) ||
            CompareMem(Wanted, Stored, Part) != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

// An empty search name matches before the GUID is looked at, so such a search ends at the first
// NV_VAR_ADDED variable of the store.
BOOLEAN VariableMatch(const VariableNameRef* Name, const EFI_GUID* Guid, const VariableStoreInfo* StoreInfo,
                      const VariableRef* Variable) {
    if (VariableNameIsEmpty(Name)) {
        return TRUE;
    }
    // A variable without a name (its header says 0) is nobody's: it never matches.
    if (!CompareGuid(&Variable->VendorGuid, Guid) || Variable->NameSize == 0) {
        return FALSE;
    }
    return NamesEqual(Name, StoreInfo, Variable);
}

BOOLEAN StateIsLive(UINT8 State) {
    return State == NV_VAR_ADDED || State == NV_VAR_DELETED_TRANSITION;
}

} // namespace

BOOLEAN VariableNameIsEmpty(const VariableNameRef* Name) {
    return Name->Name != NULL && Name->Name[0] == 0 ? TRUE : FALSE;
}

EFI_STATUS VariableStoreSearch(const VariableNameRef* Name, const EFI_GUID* Guid,
                               VariableStoreInfo* StoreInfo, VariableRef* Result) {
    const EFI_STATUS Status = VariableStoreCheck(StoreInfo);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The table lives in a HOB and outlasts this call, while StoreInfo is filled anew for each
    // search. It is NULL for the HOB store, which is then walked from its start.
    VariableIndexTable* Table = StoreInfo->IndexTable;
    VariableRef InDeleted{};
    BOOLEAN InDeletedFound = FALSE;
    VariableRef Variable{};
    UINT64 LastRecorded = StoreInfo->VariablesStart;
    UINT64 Address = StoreInfo->VariablesStart;
    if (Table != NULL) {
        LastRecorded = reinterpret_cast<UINT64>(Table->StoreStart);
        for (UINTN Index = 0; Index < Table->IndexedCount; ++Index) {
            ASSERT(Index < sizeof(Table->Index) / sizeof(Table->Index[0]));
            // Each entry is the distance from the variable recorded before it, the first from
            // StoreStart. With StoreStart 0x1064, the entries 0, 0x50 and 0x60 stand for 0x1064,
            // 0x10B4 and 0x1114.
            LastRecorded += Table->Index[Index];
            if (!VariableHeaderGet(StoreInfo, LastRecorded, &Variable)) {
                break;
            }
            if (VariableMatch(Name, Guid, StoreInfo, &Variable)) {
                if (Variable.State == NV_VAR_ADDED) {
                    *Result = Variable;
                    return EFI_SUCCESS;
                }
                InDeleted = Variable;
                InDeletedFound = TRUE;
            }
        }
        if (Table->IndexedCount != 0 && VariableHeaderGet(StoreInfo, LastRecorded, &Variable)) {
            Address = Variable.Next;
        }
    }
    // WalkComplete means that the index holds every live variable, so a miss above needs no walk.
    if (Table == NULL || Table->WalkComplete == 0) {
        BOOLEAN Recording = Table != NULL ? TRUE : FALSE;
        for (; VariableHeaderGet(StoreInfo, Address, &Variable); Address = Variable.Next) {
            if (!StateIsLive(Variable.State)) {
                continue;
            }
            if (Recording) {
                // LastRecorded, not the previous header, is the base: the distance also spans the
                // variables skipped above.
                const UINT64 Distance = Variable.Address - LastRecorded;
                if (Distance < INDEX_TABLE_MAX_DISTANCE && Table->IndexedCount < INDEX_TABLE_ENTRIES) {
                    Table->Index[Table->IndexedCount++] = static_cast<UINT16>(Distance);
                    LastRecorded = Variable.Address;
                } else {
                    // Recording must stop for good at the first variable that does not fit. Later
                    // searches resume after the last recorded one, so a gap in the index would
                    // hide the variable left out.
                    Recording = FALSE;
                }
            }
            if (VariableMatch(Name, Guid, StoreInfo, &Variable)) {
                if (Variable.State == NV_VAR_ADDED) {
                    *Result = Variable;
                    return EFI_SUCCESS;
                }
                // A later match replaces an earlier one, and the walk goes on because an
                // NV_VAR_ADDED copy further on takes precedence.
                InDeleted = Variable;
                InDeletedFound = TRUE;
            }
        }
        // Reached only when the walk ran to its end; a match that returns early leaves
        // WalkComplete at 0, and the next search carries on from there.
        if (Recording) {
            Table->WalkComplete = 1;
        }
    }
    if (InDeletedFound) {
        *Result = InDeleted;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}
