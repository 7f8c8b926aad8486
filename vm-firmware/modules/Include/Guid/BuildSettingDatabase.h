// The build-setting (PCD) database image, as the build emits it and the PEI and DXE services read it: the
// header, the token words and their storage records, the tables, the SKU delta records, and the HOBs through
// which the PEI database reaches DXE. All fields little-endian; offsets count from the image's first byte.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gBuildSettingImageGuid = {
    0x3C7D193C, 0x682C, 0x4C14, {0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E}};
// The PCD database HOB: the live PEI database, and at the end of PEI a second one with the whole section.
inline constexpr EFI_GUID gBuildSettingDatabaseHobGuid = {
    0xEA296D92, 0x0B69, 0x423C, {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68}};
// EarlySettingStore's file name, which also names its callback table HOB.
inline constexpr EFI_GUID gEarlySettingStoreFileGuid = {
    0x9B3ADA4F, 0xAE56, 0x4C24, {0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50}};
// The token space of the services' own control settings.
inline constexpr EFI_GUID gBuildSettingControlTokenSpaceGuid = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
inline constexpr UINTN PCD_CONTROL_DEFAULT_STORE_ID = 0x30004;     // 16-bit default-store identifier
inline constexpr UINTN PCD_CONTROL_DEFAULT_STORE_BUFFER = 0x30005; // pointer: the default-store buffer
inline constexpr UINTN PCD_CONTROL_VPD_BASE = 0x30006;             // 64-bit VPD base address

inline constexpr UINT32 PCD_IMAGE_BUILD_VERSION = 7;

#pragma pack(push, 1)
struct PcdImageHeader {
    EFI_GUID Signature;
    UINT32 BuildVersion;
    UINT32 Length;             // the image proper: header and tables
    UINT64 SystemSkuId;        // 0 in the image; set by SetSku
    UINT32 LengthForAllSkus;   // the whole raw section: image and SKU delta records
    UINT32 UninitDataBaseSize; // zero-filled tail behind Length when placed in memory
    UINT32 LocalTokenNumberTableOffset;
    UINT32 ExMapTableOffset;
    UINT32 GuidTableOffset;
    UINT32 StringTableOffset;
    UINT32 SizeTableOffset;
    UINT32 SkuIdTableOffset;
    UINT32 PcdNameTableOffset; // 0: no names
    UINT16 LocalTokenCount;
    UINT16 ExTokenCount;
    UINT16 GuidTableCount;
    UINT8 Pad[6];
};

struct PcdExMapEntry {
    UINT32 ExTokenNumber;
    UINT16 TokenNumber; // local token number
    UINT16 ExGuidIndex;
};

struct PcdSizeEntry {
    UINT16 MaxSize;
    UINT16 CurrentSize;
};

struct PcdVariableRef {
    UINT32 StringIndex; // variable name in the string table
    UINT32 DefaultValueOffset;
    UINT16 GuidTableIndex;
    UINT16 Offset; // of the setting inside the variable's data
    UINT32 Attributes;
    UINT8 Property; // bit 0: read-only
    UINT8 Reserved[3];
};

struct PcdNameEntry {
    UINT32 TokenSpaceCNameIndex;
    UINT32 PcdCNameIndex;
};

struct PcdSkuDeltaHeader {
    UINT64 SkuId;
    UINT64 SkuIdCompared; // must be 0
    UINT32 Length;        // from the record's start
};

// The default-store buffer's first data block: its data length and header length, then default-info entries.
struct PcdDefaultInfo {
    UINT64 SkuId;
    UINT16 DefaultId;
    UINT8 Reserved[6];
};
#pragma pack(pop)
static_assert(sizeof(PcdImageHeader) == 80);
static_assert(offsetof(PcdImageHeader, LengthForAllSkus) == 32 &&
              offsetof(PcdImageHeader, LocalTokenCount) == 68);
static_assert(offsetof(PcdImageHeader, PcdNameTableOffset) == 64);
static_assert(sizeof(PcdExMapEntry) == 8 && sizeof(PcdSizeEntry) == 4);
static_assert(sizeof(PcdVariableRef) == 20 && offsetof(PcdVariableRef, Property) == 16);
static_assert(sizeof(PcdNameEntry) == 8 && sizeof(PcdSkuDeltaHeader) == 20);
static_assert(sizeof(PcdDefaultInfo) == 16);

// Token words.
inline constexpr UINT32 PCD_STORAGE_SHIFT = 28;
inline constexpr UINT32 PCD_STORAGE_DATA = 0x0u << PCD_STORAGE_SHIFT;
inline constexpr UINT32 PCD_STORAGE_STRING = 0x1u << PCD_STORAGE_SHIFT;
inline constexpr UINT32 PCD_STORAGE_VPD = 0x4u << PCD_STORAGE_SHIFT;
inline constexpr UINT32 PCD_STORAGE_HII = 0x8u << PCD_STORAGE_SHIFT;
inline constexpr UINT32 PCD_STORAGE_MASK =
    PCD_STORAGE_DATA | PCD_STORAGE_STRING | PCD_STORAGE_VPD | PCD_STORAGE_HII;
inline constexpr UINT32 PCD_SIZE_CODE_SHIFT = 24;
inline constexpr UINT32 PCD_SIZE_CODE_MASK = 0x0Fu << PCD_SIZE_CODE_SHIFT;
inline constexpr UINT32 PCD_BOOLEAN_SHIFT = 20;
inline constexpr UINT32 PCD_BOOLEAN_FLAG = 0x1u << PCD_BOOLEAN_SHIFT;
inline constexpr UINT32 PCD_RECORD_OFFSET_MASK = ~(PCD_STORAGE_MASK | PCD_SIZE_CODE_MASK | PCD_BOOLEAN_FLAG);
static_assert(PCD_RECORD_OFFSET_MASK == 0x20EFFFFFu);
