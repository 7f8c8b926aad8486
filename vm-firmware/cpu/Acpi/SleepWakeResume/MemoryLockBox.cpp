// The lock boxes of the builds without SMM: a fixed page of guest memory that the normal boot filled with
// the boxes and their saved copies.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "LockBoxRestore.h"

namespace {

// Walks a fixed table of saved boxes and copies their contents back, either one box found by GUID
// or the whole set marked for in-place restore. Both restore functions go through ForEachEntry,
// which reads the two bounds below. MemoryLockBoxInitialize has to set them first: while both are
// 0 the walk visits nothing and a lookup ends in RETURN_NOT_FOUND.
UINTN mLockBoxStart = 0;
UINTN mLockBoxEnd = 0;

constexpr UINT64 kRestoreInPlace = BIT0;

MEMORY_LOCK_BOX_ENTRY* EntryAt(UINTN Address) {
    return reinterpret_cast<MEMORY_LOCK_BOX_ENTRY*>(Address);
}

// The entries up to the first of length 0, none of them reaching past the area's end.
template <typename Visit> VOID ForEachEntry(Visit&& VisitEntry) {
    // The whole entry must fit, not just its start. The area is 0xFD0 = 4048 bytes, so exactly 92
    // entries of 44 bytes are visited at most.
    for (UINTN At = mLockBoxStart; At + sizeof(MEMORY_LOCK_BOX_ENTRY) <= mLockBoxEnd;
         At += sizeof(MEMORY_LOCK_BOX_ENTRY)) {
        MEMORY_LOCK_BOX_ENTRY* Entry = EntryAt(At);
        if (Entry->Length == 0 || !VisitEntry(Entry)) {
            return;
        }
    }
}

} // namespace

VOID EFIAPI MemoryLockBoxInitialize() {
    mLockBoxStart = MEMORY_LOCK_BOX_ENTRIES_START;
    mLockBoxEnd = MEMORY_LOCK_BOX_ENTRIES_END;
    auto* Signature = reinterpret_cast<UINT32*>(MEMORY_LOCK_BOX_ADDRESS);
    if (*Signature != MEMORY_LOCK_BOX_SIGNATURE) {
        *Signature = MEMORY_LOCK_BOX_SIGNATURE;
    }
}

VOID EFIAPI LockBoxRestoreInitialize() {
    MemoryLockBoxInitialize();
}

RETURN_STATUS EFIAPI RestoreLockBox(IN CONST GUID* Guid, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL) {
    DEBUG((DEBUG_VERBOSE, "%a: Guid=%g Buffer=%p\n", "RestoreLockBox", Guid, Buffer));
    // Exactly one of the two being NULL is refused here, because LockBoxCopyOut reads *Length
    // whenever Buffer is given.
    if ((Buffer == NULL) != (Length == NULL)) {
        return RETURN_INVALID_PARAMETER;
    }
    MEMORY_LOCK_BOX_ENTRY* Found = NULL;
    ForEachEntry([&](MEMORY_LOCK_BOX_ENTRY* Entry) {
        if (CompareMem(&Entry->Guid, Guid, sizeof(GUID)) == 0) {
            Found = Entry;
            // FALSE ends the walk, so the first of several entries with the same GUID wins.
            return FALSE;
        }
        return TRUE;
    });
    if (Found == NULL) {
        return RETURN_NOT_FOUND;
    }
    return LockBoxCopyOut(Found->Attributes, Found->Buffer, Found->SmramBuffer, Found->Length, Buffer,
                          Length);
}

RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace() {
    ForEachEntry([](MEMORY_LOCK_BOX_ENTRY* Entry) {
        if ((Entry->Attributes & kRestoreInPlace) != 0) {
            CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(Entry->Buffer)),
                    reinterpret_cast<const VOID*>(static_cast<UINTN>(Entry->SmramBuffer)), Entry->Length);
            DEBUG((DEBUG_VERBOSE, "%a: Guid=%g Buffer=%p\n", "RestoreAllLockBoxInPlace", &Entry->Guid,
                   reinterpret_cast<VOID*>(static_cast<UINTN>(Entry->Buffer))));
        }
        // Boxes without the attribute are skipped, and the walk goes on.
        return TRUE;
    });
    return RETURN_SUCCESS;
}
