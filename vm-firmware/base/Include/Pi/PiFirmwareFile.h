// Firmware files and sections (PI specification, firmware storage): the FFS file header in its normal and
// large forms, file types, attributes and states, and the section headers the firmware reads.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

using EFI_FV_FILETYPE = UINT8;
using EFI_FFS_FILE_ATTRIBUTES = UINT8;
using EFI_FFS_FILE_STATE = UINT8;
using EFI_SECTION_TYPE = UINT8;

// Zero names no stored file type; firmware volume searches take it as a wildcard that matches
// files of every type.
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// Decides the header form: when set, the file starts with EFI_FFS_FILE_HEADER2 and its length is
// in ExtendedSize, not in Size.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
// The three bits are an index into the specification's alignment table, not a power of two;
// FFS_ATTRIB_DATA_ALIGNMENT_2 selects the second table. Attributes 0x18 gives (0x18 & 0x38) >> 3 =
// 3.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38; // three bits from bit 3
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// State bits accumulate as a file is written and retired, and the highest one set gives the
// current state. A complete file has 0x01 | 0x02 | 0x04 = 0x07, and deleting it gives 0x17. On a
// volume whose erased bits read as 1 the stored byte is inverted, so 0x07 is kept as 0xF8.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// IntegrityCheck.File of a file whose data is not checksummed.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;
// Files larger than this need the large header.
inline constexpr UINT32 MAX_FFS_SIZE = 0x00FFFFFF;

struct EFI_FFS_FILE_HEADER {
    EFI_GUID Name;
    // Makes the 8-bit sum of the header zero, with IntegrityCheckFile and State counted as zero,
    // so State can change later without a new checksum.
    UINT8 IntegrityCheckHeader;
    UINT8 IntegrityCheckFile;
    EFI_FV_FILETYPE Type;
    EFI_FFS_FILE_ATTRIBUTES Attributes;
    // Little-endian length of the whole file, header included; read it with FfsSize24.
    UINT8 Size[3];
    EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18 && offsetof(EFI_FFS_FILE_HEADER, Size) == 20);

// The first 24 bytes match EFI_FFS_FILE_HEADER, so Attributes can be read through the short form
// before choosing this one.
struct EFI_FFS_FILE_HEADER2 {
    EFI_GUID Name;
    UINT8 IntegrityCheckHeader;
    UINT8 IntegrityCheckFile;
    EFI_FV_FILETYPE Type;
    EFI_FFS_FILE_ATTRIBUTES Attributes;
    UINT8 Size[3]; // zero in the large form
    EFI_FFS_FILE_STATE State;
    UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32 && offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);

// Section types.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// Size counts this header as well as the contents. The next section starts at the following 4-byte
// boundary, measured from the start of the section stream.
struct EFI_COMMON_SECTION_HEADER {
    UINT8 Size[3];
    EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// The large form: the three size bytes are all 0xFF and the size follows.
struct EFI_COMMON_SECTION_HEADER2 {
    UINT8 Size[3];
    EFI_SECTION_TYPE Type;
    UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

// Compare the result of FfsSize24 with this before using it as a length. A section of exactly
// 0xFFFFFF bytes therefore needs the large form, while a file of that size still fits the short
// header.
inline constexpr UINT32 SECTION_SIZE_LARGE_MARK = 0x00FFFFFF;

// Compression section: the uncompressed length and the compression type follow the common header.
inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

#pragma pack(push, 1)
// Packed because the data follows at byte 4 + 4 + 1 = 9; natural alignment would round the size up
// to 12.
struct EFI_COMPRESSION_SECTION {
    EFI_COMMON_SECTION_HEADER CommonHeader;
    UINT32 UncompressedLength;
    UINT8 CompressionType;
};
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);

struct EFI_COMPRESSION_SECTION2 {
    EFI_COMMON_SECTION_HEADER2 CommonHeader;
    UINT32 UncompressedLength;
    UINT8 CompressionType;
};
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);
#pragma pack(pop)

// GUID-defined section: DataOffset is from the start of the section header.
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

struct EFI_GUID_DEFINED_SECTION {
    EFI_COMMON_SECTION_HEADER CommonHeader;
    EFI_GUID SectionDefinitionGuid;
    // Fields specific to the GUID may sit between this header and the data, so the data is found
    // through this offset, not through the size of the struct.
    UINT16 DataOffset;
    UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);

// The longer common header moves DataOffset from byte 20 to 24, so the size mark must be tested
// before any later field is read.
struct EFI_GUID_DEFINED_SECTION2 {
    EFI_COMMON_SECTION_HEADER2 CommonHeader;
    EFI_GUID SectionDefinitionGuid;
    UINT16 DataOffset;
    UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24);

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
    EFI_COMMON_SECTION_HEADER CommonHeader;
    EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);

// Authentication status bits that section extraction and the volume records carry.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;

// The 24-bit size of a section or file header.
inline UINT32 FfsSize24(const UINT8 (&Size)[3]) {
    // Bytes 0x34, 0x12, 0x01 give 0x011234. The large forms are not resolved here: such a section
    // gives 0xFFFFFF and such a file 0, and the caller must then read ExtendedSize.
    return static_cast<UINT32>(Size[0]) | (static_cast<UINT32>(Size[1]) << 8) |
           (static_cast<UINT32>(Size[2]) << 16);
}
