// PE/COFF and TE image headers, as the PE/COFF format and the PI specification lay them out: the fields that
// loaders and image builders read and write. Every layout here is byte-exact and little-endian.
#pragma once

#include "Base.h"

#include <cstddef>

// Signatures are compared as little-endian integers, hence the reversed look: the bytes 4D 5A read
// as 0x5A4D.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;    // "MZ"
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550; // "PE\0\0"
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56; // "VZ"

inline constexpr UINT16 IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr UINT16 IMAGE_FILE_MACHINE_IA64 = 0x0200;
inline constexpr UINT16 IMAGE_FILE_MACHINE_X64 = 0x8664;

// Bits of the file header's Characteristics, which may be combined: 0x0022 is an executable that
// handles large addresses. An image with its relocations stripped can run only at its ImageBase.
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;

// The optional header's Magic selects its layout, so read it before any field whose place differs
// between the two forms.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// Upper bound of the directory table; an image may declare fewer in NumberOfRvaAndSizes, and an
// index at or above that number has no entry.
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
// The two directories a TE header keeps.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
// A TE header numbers its directories anew: debug is 1 here and 6 in a PE header. Using the PE
// index would read past the two-entry array.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

// Base relocation types (top four bits of each entry).
inline constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
// With the load difference, HIGH corrects the upper 16 bits of a 32-bit address, LOW the lower 16,
// HIGHLOW all 32, and DIR64 a 64-bit address.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
// The low twelve bits of an entry are the offset in the block's page: 0xA010 is type 10 at offset
// 0x010.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
// The first four bytes of a code-view record; they decide which of the name offsets below applies.
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E; // "NB10"
inline constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352; // "RSDS"
inline constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D; // "MTOC"
// Where the file name starts in each code-view record.
inline constexpr UINTN CODEVIEW_NB10_NAME_OFFSET = 16;
// 4 bytes of signature, 16 of GUID and 4 of age come before the name.
inline constexpr UINTN CODEVIEW_RSDS_NAME_OFFSET = 24;
inline constexpr UINTN CODEVIEW_MTOC_NAME_OFFSET = 20;

#pragma pack(push, 1)

// Loaders need two fields of it: e_magic to recognise the file and e_lfanew to find the PE
// headers, which need not follow directly.
struct EFI_IMAGE_DOS_HEADER {
    UINT16 e_magic;
    UINT16 e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc,
        e_ovno;
    UINT16 e_res[4];
    UINT16 e_oemid, e_oeminfo;
    UINT16 e_res2[10];
    UINT32 e_lfanew; // offset of the PE signature
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64 && offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == 60);

struct EFI_IMAGE_FILE_HEADER {
    UINT16 Machine;
    UINT16 NumberOfSections;
    UINT32 TimeDateStamp;
    UINT32 PointerToSymbolTable;
    UINT32 NumberOfSymbols;
    // The section table starts this many bytes after the file header, so use this field and not
    // the size of a structure. With e_lfanew 0x80 and 240 here, it starts at 0x80 + 4 + 20 + 240 =
    // 0x188.
    UINT16 SizeOfOptionalHeader;
    UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);

// VirtualAddress is relative to the image base, not a file offset; a Size of 0 means that the
// image has no such directory.
struct EFI_IMAGE_DATA_DIRECTORY {
    UINT32 VirtualAddress;
    UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
    UINT16 Magic;
    UINT8 MajorLinkerVersion, MinorLinkerVersion;
    UINT32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    UINT32 AddressOfEntryPoint;
    UINT32 BaseOfCode;
    // Only the 32-bit form has this field. The 64-bit form gives its four bytes to a wider
    // ImageBase, so SectionAlignment is at offset 32 in both.
    UINT32 BaseOfData;
    UINT32 ImageBase;
    UINT32 SectionAlignment, FileAlignment;
    UINT16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion,
        MajorSubsystemVersion, MinorSubsystemVersion;
    UINT32 Win32VersionValue;
    UINT32 SizeOfImage, SizeOfHeaders, CheckSum;
    UINT16 Subsystem, DllCharacteristics;
    UINT32 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    UINT32 LoaderFlags;
    UINT32 NumberOfRvaAndSizes;
    EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
    UINT16 Magic;
    UINT8 MajorLinkerVersion, MinorLinkerVersion;
    UINT32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
    UINT32 AddressOfEntryPoint;
    UINT32 BaseOfCode;
    UINT64 ImageBase;
    UINT32 SectionAlignment, FileAlignment;
    UINT16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion,
        MajorSubsystemVersion, MinorSubsystemVersion;
    UINT32 Win32VersionValue;
    UINT32 SizeOfImage, SizeOfHeaders, CheckSum;
    UINT16 Subsystem, DllCharacteristics;
    // Four fields grow from 4 to 8 bytes, which moves the directories from offset 96 to 112.
    UINT64 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    UINT32 LoaderFlags;
    // Check this before indexing DataDirectory: the array always has 16 elements here, but the
    // file may hold fewer.
    UINT32 NumberOfRvaAndSizes;
    EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);

// The fixed parts of the two optional headers, before the data directories.
inline constexpr UINT32 EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE = 96;
// Adding 16 directories of 8 bytes gives the full size: 112 + 128 = 240, and 96 + 128 = 224 for
// the 32-bit form.
inline constexpr UINT32 EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE = 112;

// Signature, FileHeader and the optional header's Magic have the same offsets in the 32-bit form,
// so they can be read before the form is known.
struct EFI_IMAGE_NT_HEADERS64 {
    UINT32 Signature;
    EFI_IMAGE_FILE_HEADER FileHeader;
    EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);

struct EFI_IMAGE_NT_HEADERS32 {
    UINT32 Signature;
    EFI_IMAGE_FILE_HEADER FileHeader;
    EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);

inline constexpr UINTN EFI_IMAGE_SIZEOF_SHORT_NAME = 8;

struct EFI_IMAGE_SECTION_HEADER {
    // A name of exactly eight characters has no terminating zero, so limit string reads to the
    // array's size.
    UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
    // Size in memory. Where it exceeds SizeOfRawData the rest is filled with zeros; raw data may
    // in turn be longer because it is padded to FileAlignment.
    UINT32 VirtualSize;
    UINT32 VirtualAddress;
    UINT32 SizeOfRawData;
    UINT32 PointerToRawData;
    UINT32 PointerToRelocations;
    UINT32 PointerToLinenumbers;
    UINT16 NumberOfRelocations;
    UINT16 NumberOfLinenumbers;
    UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);

// A block holds (SizeOfBlock - 8) / 2 entries, so 12 means two, and the next block starts
// SizeOfBlock bytes after this one. A size below 8 is malformed and would give a wrong count or no
// progress.
struct EFI_IMAGE_BASE_RELOCATION {
    UINT32 VirtualAddress; // page of the block's fixups
    UINT32 SizeOfBlock;    // this header and the 16-bit entries
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
    UINT32 Characteristics;
    UINT32 TimeDateStamp;
    UINT16 MajorVersion;
    UINT16 MinorVersion;
    UINT32 Type;
    UINT32 SizeOfData;
    // RVA locates the data in the loaded image and FileOffset the same data in the file; choose by
    // which of them is being read.
    UINT32 RVA;
    UINT32 FileOffset;
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);

// The TE header that replaces the DOS, PE and optional headers of a stripped image.
struct EFI_TE_IMAGE_HEADER {
    UINT16 Signature;
    UINT16 Machine;
    // Narrower than in the PE file header, so a TE image can have at most 255 sections.
    UINT8 NumberOfSections;
    UINT8 Subsystem;
    // Addresses keep their original values, so a reader subtracts this and adds the 40 bytes of
    // the TE header. With 0x188 stripped, original offset 0x400 is found at 0x400 - 0x188 + 0x28 =
    // 0x2A0.
    UINT16 StrippedSize; // bytes of the original image that the TE header replaces
    UINT32 AddressOfEntryPoint;
    UINT32 BaseOfCode;
    UINT64 ImageBase;
    EFI_IMAGE_DATA_DIRECTORY DataDirectory[2]; // base relocations, debug
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

#pragma pack(pop)
