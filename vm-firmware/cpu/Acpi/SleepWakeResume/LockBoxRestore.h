// Lock-box restore as the S3 resume uses it: a box is copied back into a caller's buffer, or in place to
// the address it was saved from. The builds without SMM read the boxes from the memory lock box at
// 0x806000 that the normal boot filled.
#pragma once

#include "Uefi/UefiBaseType.h"

// The memory lock box (fixed guest-physical address) and its entries.
inline constexpr UINTN MEMORY_LOCK_BOX_ADDRESS = 0x806000;
inline constexpr UINT32 MEMORY_LOCK_BOX_SIGNATURE = SIGNATURE_32('L', 'B', 'G', 'S');
inline constexpr UINTN MEMORY_LOCK_BOX_ENTRIES_START = 0x80600C;
inline constexpr UINTN MEMORY_LOCK_BOX_ENTRIES_END = 0x806FDC;

#pragma pack(push, 1)
struct MEMORY_LOCK_BOX_ENTRY {
    GUID Guid;
    UINT64 Buffer;      // where the data was saved from; an in-place restore writes here
    UINT64 SmramBuffer; // the saved copy
    UINT32 Length;      // 0 ends the list
    UINT64 Attributes;  // bit 0: restore in place
};
#pragma pack(pop)
static_assert(sizeof(MEMORY_LOCK_BOX_ENTRY) == 44);
static_assert(offsetof(MEMORY_LOCK_BOX_ENTRY, Length) == 32 &&
              offsetof(MEMORY_LOCK_BOX_ENTRY, Attributes) == 36);

// At module start: the area's entries, and its signature written when it is missing.
VOID EFIAPI MemoryLockBoxInitialize();
// What the module's lock boxes need at its start (the memory lock box's initialisation; nothing with SMM).
VOID EFIAPI LockBoxRestoreInitialize();

// The build with SMM: the lock-box context SealedBoxService published among the SMM configuration tables,
// found through the ACPI variable HOB's SMM S3 resume state (an assertion when either is missing).
struct SealedBoxServiceContext;
CONST SealedBoxServiceContext* EFIAPI GetLockBoxContextFromSmram();

// Buffer and Length are both given (restore into Buffer; Length in: its size, out: the box's size) or both
// absent (restore in place). EFI_INVALID_PARAMETER for one without the other, EFI_NOT_FOUND,
// EFI_WRITE_PROTECTED for an in-place restore of a box without the in-place attribute, EFI_BUFFER_TOO_SMALL.
RETURN_STATUS EFIAPI RestoreLockBox(IN CONST GUID* Guid, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL);
// The copy out of a found box (Attributes bit 0: restore in place, SavedFrom: where it was saved from,
// SavedCopy and BoxLength: its copy): into Buffer, whose Length becomes the box's (EFI_BUFFER_TOO_SMALL when
// it was less), or without a buffer in place (EFI_WRITE_PROTECTED without the attribute).
RETURN_STATUS EFIAPI LockBoxCopyOut(IN UINT64 Attributes, IN UINT64 SavedFrom, IN UINT64 SavedCopy,
                                    IN UINT64 BoxLength, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL);
// Copies every box with the in-place attribute back to where it was saved from.
RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace();
