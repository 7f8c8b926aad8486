// EarlyVariableReader's private parts: the stores it reads (a store handed over in a HOB, the NV store in
// flash, possibly partly in the spare area after an interrupted fault-tolerant write), the index of the NV
// store, and the walk over variables.
//
// Variables are named by their logical address: where their bytes belong in the NV region. When a
// fault-tolerant write was interrupted, the bytes from its TargetAddress upward are read from its
// SpareAddress upward; every read goes through StoreBytesRead, which splits there. A store must fit its
// region, and a variable counts only when its header, name and data lie inside the store.
#pragma once

#include "Guid/FtwLastWrite.h"
#include "Guid/NvVariableStore.h"
#include "Ppi/ReadOnlyVariable2.h"

inline constexpr EFI_GUID gVariableIndexTableGuid = {
    0x8CFDB8C8, 0xD6B2, 0x40F3, {0x8E, 0x97, 0x02, 0x30, 0x7C, 0xC9, 0x8B, 0x7C}};
inline constexpr EFI_GUID gVariableHeaderBufferGuid = {
    0x34C8C28F, 0xB61C, 0x45A2, {0x8F, 0x2E, 0x89, 0xE4, 0x6B, 0xEC, 0xC6, 0x3B}};

inline constexpr UINTN INDEX_TABLE_ENTRIES = 122;
inline constexpr UINTN INDEX_TABLE_MAX_DISTANCE = 0x10000;

struct VariableIndexTable {
    UINT16 IndexedCount;
    UINT16 WalkComplete;
    VOID* StoreEnd;
    VOID* StoreStart;
    UINT16 Index[INDEX_TABLE_ENTRIES];
};
static_assert(sizeof(VariableIndexTable) == 272);
static_assert(offsetof(VariableIndexTable, StoreEnd) == 8 && offsetof(VariableIndexTable, Index) == 24);

enum VariableStoreType { VariableStoreTypeHob, VariableStoreTypeNv, VariableStoreTypeMax };

struct VariableStoreInfo {
    BOOLEAN Found;           // a store is there (its header may still be unusable)
    UINT64 Start;            // logical address of the store header
    UINT64 RegionStart;      // the region the store lies in (logical addresses)
    NvVarStoreHeader Header; // its copy
    UINT64 RegionEnd;        // the store may not reach past this logical address
    UINT64 VariablesStart;   // (store + 28) rounded up to 4
    UINT64 VariablesEnd;     // (store + Size) rounded up to 4, bounded by the region
    VariableIndexTable* IndexTable;
    const FtwLastWriteHob* SpareRedirect;
    UINT64 Displacement; // physical = logical + Displacement below TargetAddress (0, or the
                         // distance to the spare copy when the whole volume is read from it)
    BOOLEAN AuthFlag;
};

// One variable of a store: its logical address and its sizes as the header gives them (0 for an erased
// header or an all-ones field).
struct VariableRef {
    UINT64 Address;
    UINT8 State;
    UINT32 Attributes;
    UINT32 NameSize;
    UINT32 DataSize;
    EFI_GUID VendorGuid;
    UINT64 NameAddress;
    UINT64 DataAddress;
    UINT64 Next;
};

// The store of the type, or Found FALSE.
VOID VariableStoreFind(VariableStoreType Type, VariableStoreInfo* StoreInfo);
// Copies Size bytes from the logical address (reading the part at and above TargetAddress from the spare
// area); FALSE when a byte lies outside what the regions hold.
BOOLEAN StoreBytesRead(const VariableStoreInfo* StoreInfo, UINT64 Address, UINT64 Size, VOID* Buffer);
// The variable at Address with a valid start marker that lies wholly inside the store, or FALSE.
BOOLEAN VariableHeaderGet(const VariableStoreInfo* StoreInfo, UINT64 Address, VariableRef* Variable);

// EFI_SUCCESS when the store can be searched: one of the two formats, formatted, healthy, its size set and
// inside its region (else EFI_INVALID_PARAMETER, EFI_UNSUPPORTED or EFI_NOT_FOUND, as the search reports).
EFI_STATUS VariableStoreCheck(const VariableStoreInfo* StoreInfo);

// The name the search compares with: a caller's string, or another variable's name in a store.
struct VariableNameRef {
    const CHAR16* Name;             // a caller's NUL-terminated name, or NULL
    const VariableStoreInfo* Store; // else this variable's name
    const VariableRef* Variable;
};
BOOLEAN VariableNameIsEmpty(const VariableNameRef* Name);

// The search of one store: the State-0x3F match, else the last State-0x3E match. EFI_INVALID_PARAMETER
// without a store, EFI_UNSUPPORTED for a store header of another format or state, EFI_NOT_FOUND.
EFI_STATUS VariableStoreSearch(const VariableNameRef* Name, const EFI_GUID* Guid,
                               VariableStoreInfo* StoreInfo, VariableRef* Result);

// The PPI functions.
EFI_STATUS EFIAPI GetVariable(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, IN CONST CHAR16* VariableName,
                              IN CONST EFI_GUID* VariableGuid, OUT UINT32* Attributes OPTIONAL,
                              IN OUT UINTN* DataSize, OUT VOID* Data OPTIONAL);
EFI_STATUS EFIAPI NextVariableName(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                   IN OUT UINTN* VariableNameSize, IN OUT CHAR16* VariableName,
                                   IN OUT EFI_GUID* VariableGuid);
