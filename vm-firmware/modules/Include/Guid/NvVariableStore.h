// The variable store as it lies in the NV firmware volume: the store header and the variables, each a
// header (normal or authenticated form), its UCS-2 name and its data.
#pragma once

#include "Guid/NvVariableFileSystem.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gNvVarStoreAuthGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID gNvVarStoreNormalGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

inline constexpr UINT8 NV_VAR_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 NV_VAR_STORE_HEALTHY = 0xFE;
inline constexpr UINT16 NV_VAR_START_MARKER = 0x55AA; // the start marker of every variable
inline constexpr UINT8 NV_VAR_ADDED = 0x3F;
inline constexpr UINT8 NV_VAR_DELETED_TRANSITION = 0x3E; // the old copy during an update

#pragma pack(push, 1)
struct NvVarStoreHeader {
    EFI_GUID Signature;
    UINT32 Size; // the whole store, this header included
    UINT8 Format;
    UINT8 State;
    UINT16 Reserved;
    UINT32 Reserved1;
};

struct NvVarHeader {
    UINT16 StartId;
    UINT8 State;
    UINT8 Reserved;
    UINT32 Attributes;
    UINT32 NameSize;
    UINT32 DataSize;
    EFI_GUID VendorGuid;
};

struct NvVarAuthHeader {
    UINT16 StartId;
    UINT8 State;
    UINT8 Reserved;
    UINT32 Attributes;
    UINT64 MonotonicCount;
    EFI_TIME TimeStamp;
    UINT32 PubKeyIndex;
    UINT32 NameSize;
    UINT32 DataSize;
    EFI_GUID VendorGuid;
};
#pragma pack(pop)
static_assert(sizeof(NvVarStoreHeader) == 28);
static_assert(offsetof(NvVarStoreHeader, Size) == 16 && offsetof(NvVarStoreHeader, State) == 21);
static_assert(sizeof(NvVarHeader) == 32);
static_assert(offsetof(NvVarHeader, NameSize) == 8 && offsetof(NvVarHeader, VendorGuid) == 16);
static_assert(sizeof(NvVarAuthHeader) == 60);
static_assert(offsetof(NvVarAuthHeader, TimeStamp) == 16);
static_assert(offsetof(NvVarAuthHeader, NameSize) == 36);
static_assert(offsetof(NvVarAuthHeader, VendorGuid) == 44);
