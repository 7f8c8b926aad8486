// The lock box: copies of boot-time data kept in SMRAM for the S3 resume road. One definition of the
// communication message (header and the record of each command), the entry record in SMRAM and the context
// published as an SMM configuration table, through which a reader in SMRAM walks the entries.
#pragma once

#include "Library/BaseLib.h"
#include "Uefi/UefiBaseType.h"

// The communication GUID, and the configuration table's.
inline constexpr EFI_GUID gSealedBoxCommunicationGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0}};
// Installed with no interface in the boot-services handle database: the SMM service exists.
inline constexpr EFI_GUID gSealedBoxServiceReadyGuid = {
    0xBD445D79, 0xB7AD, 0x4F04, {0x9A, 0xD8, 0x29, 0xBD, 0x20, 0x40, 0xEB, 0x3C}};

inline constexpr UINT32 LOCK_BOX_COMMAND_SAVE = 1;
inline constexpr UINT32 LOCK_BOX_COMMAND_UPDATE = 2;
inline constexpr UINT32 LOCK_BOX_COMMAND_RESTORE = 3;
inline constexpr UINT32 LOCK_BOX_COMMAND_SET_ATTRIBUTES = 4;
inline constexpr UINT32 LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE = 5;

inline constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE = BIT0;
inline constexpr UINT64 LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY = BIT1;

struct LockBoxParameterHeader {
    UINT32 Command;    // 0xFFFFFFFF when the handler returns
    UINT32 DataLength; // the whole record, this header included, as the sender sets it
    UINT64 ReturnStatus;
};
static_assert(sizeof(LockBoxParameterHeader) == 16 && offsetof(LockBoxParameterHeader, ReturnStatus) == 8);

struct LockBoxParameterSave {
    LockBoxParameterHeader Header;
    EFI_GUID Guid;
    EFI_PHYSICAL_ADDRESS Buffer;
    UINT64 Length;
};
static_assert(sizeof(LockBoxParameterSave) == 48 && offsetof(LockBoxParameterSave, Buffer) == 32);

struct LockBoxParameterUpdate {
    LockBoxParameterHeader Header;
    EFI_GUID Guid;
    UINT64 Offset;
    EFI_PHYSICAL_ADDRESS Buffer;
    UINT64 Length;
};
static_assert(sizeof(LockBoxParameterUpdate) == 56 && offsetof(LockBoxParameterUpdate, Buffer) == 40);

struct LockBoxParameterRestore {
    LockBoxParameterHeader Header;
    EFI_GUID Guid;
    EFI_PHYSICAL_ADDRESS Buffer;
    UINT64 Length; // in: the buffer's size; out: the box's length
};
static_assert(sizeof(LockBoxParameterRestore) == 48 && offsetof(LockBoxParameterRestore, Length) == 40);

struct LockBoxParameterSetAttributes {
    LockBoxParameterHeader Header;
    EFI_GUID Guid;
    UINT64 Attributes;
};
static_assert(sizeof(LockBoxParameterSetAttributes) == 40);

inline constexpr UINT64 LOCK_BOX_ENTRY_SIGNATURE = SIGNATURE_64('L', 'O', 'C', 'K', 'B', 'O', 'X', 'D');

// One box in SMRAM (runtime-services data pool); its data is in whole pages of SMRAM.
struct LockBoxEntry {
    UINT64 Signature;
    EFI_GUID Guid;
    EFI_PHYSICAL_ADDRESS Buffer; // where it was saved from: the in-place restore target
    UINT64 Length;
    UINT64 Attributes;
    EFI_PHYSICAL_ADDRESS SmramBuffer;
    ListLink Link;
};
static_assert(sizeof(LockBoxEntry) == 72 && offsetof(LockBoxEntry, Link) == 56);

inline constexpr UINT64 SEALED_BOX_CONTEXT_SIGNATURE = SIGNATURE_64('L', 'O', 'C', 'K', 'B', '_', '6', '4');

// Published under gSealedBoxCommunicationGuid among the SMM configuration tables.
struct SealedBoxServiceContext {
    UINT64 Signature;
    EFI_PHYSICAL_ADDRESS LockBoxDataAddress; // the queue head: a ListLink
};
static_assert(sizeof(SealedBoxServiceContext) == 16);
