// The PEI foundation's interfaces (PI specification, PEI core interface): the SEC hand-off record, PPI and
// notification descriptors, the file and volume information records, and the PEI services table that every
// PEIM receives.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"
#include "Protocol/StatusCode.h"
#include "Uefi/UefiSpec.h"

#include <cstddef>

using EFI_PEI_FILE_HANDLE = VOID*;
using EFI_PEI_FV_HANDLE = VOID*;
using EFI_BOOT_MODE = UINT32;
using EFI_FV_FILE_ATTRIBUTES = UINT32;

// The PI status for a service whose provider is not there yet (no status-code PPI, default CPU I/O).
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;

// Boot modes the core tells apart.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// The resume path restores a sleeping system instead of booting afresh, so code must check for
// this mode before it touches memory that the operating system still owns.
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

// Declared ahead because the service types below take a pointer to the table, while the table
// itself is built from those types.
struct EFI_PEI_SERVICES;

// What SEC hands to the PEI core: the boot firmware volume and temporary RAM, split into the heap the core
// builds its HOB list in and the stack it runs on.
struct EFI_SEC_PEI_HAND_OFF {
    // Size of this record in bytes. Six bytes of padding follow, which puts the first pointer at
    // offset 8.
    UINT16 DataSize;
    VOID* BootFirmwareVolumeBase;
    UINTN BootFirmwareVolumeSize;
    VOID* TemporaryRamBase;
    UINTN TemporaryRamSize;
    // The heap part of temporary RAM. It and the stack part below are ranges inside
    // TemporaryRamBase and TemporaryRamSize, not additional memory, so the sizes must not be added
    // up.
    VOID* PeiTemporaryRamBase;
    UINTN PeiTemporaryRamSize;
    // The lowest address of the stack, not its top: the stack grows down from StackBase +
    // StackSize towards this address.
    VOID* StackBase;
    UINTN StackSize;
};
// The padded DataSize takes 8 bytes and the eight pointers and sizes take 64, 72 in all. SEC and
// the PEI core can be built separately, so both must agree on this layout.
static_assert(sizeof(EFI_SEC_PEI_HAND_OFF) == 72);
static_assert(offsetof(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase) == 8);
static_assert(offsetof(EFI_SEC_PEI_HAND_OFF, StackSize) == 64);

// Descriptor flags.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
// A callback notification runs at once, inside the call that installs the PPI; a dispatch
// notification waits until the PEI dispatcher gets control back. A callback therefore has to cope
// with running in the middle of another PEIM's work.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// The mask of both notification kinds (0x20 | 0x40 = 0x60). A descriptor whose Flags have neither
// bit is not a notification.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// One element of an array that carries no count. The last element must have
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST set, or a walk runs on into whatever follows; a list of a
// single PPI has Flags 0x80000010. The PPI database refers to the descriptors by pointer, so they
// must outlive the call that installs them.
struct EFI_PEI_PPI_DESCRIPTOR {
    UINTN Flags;
    EFI_GUID* Guid;
    VOID* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);

// Declared ahead because the notification function takes a pointer to the very descriptor that
// holds it.
struct EFI_PEI_NOTIFY_DESCRIPTOR;
using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(IN EFI_PEI_SERVICES** PeiServices,
                                                        IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        IN VOID* Ppi);

// Has the same size as EFI_PEI_PPI_DESCRIPTOR, with Flags and Guid in the same places, so only the
// flag bits tell whether the third pointer is an interface or a function to call. Lists end with
// the same terminate bit.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
    UINTN Flags;
    EFI_GUID* Guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24);

// The entry point of a PEIM, and of the PEI core (entered by SEC).
using EFI_PEIM_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                  IN CONST EFI_PEI_SERVICES** PeiServices);
using EFI_PEI_CORE_ENTRY_POINT = VOID(EFIAPI*)(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                               IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);

// The name GUID takes 16 bytes, and type and attributes fill the space up to Buffer at 24.
// BufferSize ends at 36, and four bytes of padding bring the size to 40.
struct EFI_FV_FILE_INFO {
    EFI_GUID FileName;
    EFI_FV_FILETYPE FileType;
    EFI_FV_FILE_ATTRIBUTES FileAttributes;
    VOID* Buffer;
    UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_FILE_INFO) == 40 && offsetof(EFI_FV_FILE_INFO, Buffer) == 24);

// The first five fields lie exactly as in EFI_FV_FILE_INFO, and AuthenticationStatus takes the
// place of that record's tail padding. Both are 40 bytes, so the size cannot tell which of the two
// a caller passed.
struct EFI_FV_FILE_INFO2 {
    EFI_GUID FileName;
    EFI_FV_FILETYPE FileType;
    EFI_FV_FILE_ATTRIBUTES FileAttributes;
    VOID* Buffer;
    UINT32 BufferSize;
    UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_FV_FILE_INFO2) == 40 && offsetof(EFI_FV_FILE_INFO2, AuthenticationStatus) == 36);

// File attributes as the volume services report them.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
// The flags lie above the five-bit alignment field, so one value mixes a number with flags. Mask
// before use: 0x20C & 0x1F gives the exponent 12, a 4 KiB alignment, and bit 0x200 says memory
// mapped.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// Combines fields from two places in a volume: attributes, format GUID and size have their
// counterparts in the volume header, while the name is in the extended header, which a volume need
// not have. The first three fields end at 36, so four bytes of padding precede FvStart.
struct EFI_FV_INFO {
    EFI_FVB_ATTRIBUTES_2 FvAttributes;
    EFI_GUID FvFormat;
    EFI_GUID FvName;
    VOID* FvStart;
    UINT64 FvSize;
};
static_assert(sizeof(EFI_FV_INFO) == 56 && offsetof(EFI_FV_INFO, FvStart) == 40);

// The services table holds only pointers to these two interfaces, so their names are enough here;
// code that calls through them needs the full definitions.
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;

using EFI_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
using EFI_PEI_REINSTALL_PPI = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
using EFI_PEI_LOCATE_PPI = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, IN CONST EFI_GUID* Guid,
                                               IN UINTN Instance,
                                               IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor OPTIONAL,
                                               IN OUT VOID** Ppi OPTIONAL);
using EFI_PEI_NOTIFY_PPI = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
using EFI_PEI_GET_BOOT_MODE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                  OUT EFI_BOOT_MODE* BootMode);
using EFI_PEI_SET_BOOT_MODE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                  IN EFI_BOOT_MODE BootMode);
using EFI_PEI_GET_HOB_LIST = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, OUT VOID** HobList);
using EFI_PEI_CREATE_HOB = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINT16 Type,
                                               IN UINT16 Length, IN OUT VOID** Hob);
using EFI_PEI_FFS_FIND_NEXT_VOLUME2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                          IN UINTN Instance,
                                                          OUT EFI_PEI_FV_HANDLE* VolumeHandle);
using EFI_PEI_FFS_FIND_NEXT_FILE2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                        IN EFI_FV_FILETYPE SearchType,
                                                        IN CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        IN OUT EFI_PEI_FILE_HANDLE* FileHandle);
using EFI_PEI_FFS_FIND_SECTION_DATA2 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle,
                                                           OUT VOID** SectionData);
using EFI_PEI_INSTALL_PEI_MEMORY = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                       IN EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       IN UINT64 MemoryLength);
using EFI_PEI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                   IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                                   OUT EFI_PHYSICAL_ADDRESS* Memory);
using EFI_PEI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINTN Size,
                                                  OUT VOID** Buffer);
using EFI_PEI_COPY_MEM = VOID(EFIAPI*)(IN VOID* Destination, IN VOID* Source, IN UINTN Length);
using EFI_PEI_SET_MEM = VOID(EFIAPI*)(IN VOID* Buffer, IN UINTN Size, IN UINT8 Value);
using EFI_PEI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                       IN EFI_STATUS_CODE_TYPE Type,
                                                       IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                       IN CONST EFI_GUID* CallerId OPTIONAL,
                                                       IN CONST EFI_STATUS_CODE_DATA* Data OPTIONAL);
using EFI_PEI_RESET_SYSTEM = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices);
using EFI_PEI_FFS_FIND_BY_NAME = EFI_STATUS(EFIAPI*)(IN CONST EFI_GUID* FileName,
                                                     IN EFI_PEI_FV_HANDLE VolumeHandle,
                                                     OUT EFI_PEI_FILE_HANDLE* FileHandle);
using EFI_PEI_FFS_GET_FILE_INFO = EFI_STATUS(EFIAPI*)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                      OUT EFI_FV_FILE_INFO* FileInfo);
using EFI_PEI_FFS_GET_VOLUME_INFO = EFI_STATUS(EFIAPI*)(IN EFI_PEI_FV_HANDLE VolumeHandle,
                                                        OUT EFI_FV_INFO* VolumeInfo);
using EFI_PEI_REGISTER_FOR_SHADOW = EFI_STATUS(EFIAPI*)(IN EFI_PEI_FILE_HANDLE FileHandle);
using EFI_PEI_FFS_FIND_SECTION_DATA3 = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN UINTN SectionInstance,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle,
                                                           OUT VOID** SectionData,
                                                           OUT UINT32* AuthenticationStatus);
using EFI_PEI_FFS_GET_FILE_INFO2 = EFI_STATUS(EFIAPI*)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                       OUT EFI_FV_FILE_INFO2* FileInfo);
using EFI_PEI_RESET2_SYSTEM = VOID(EFIAPI*)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                            IN UINTN DataSize, IN VOID* ResetData OPTIONAL);
using EFI_PEI_FREE_PAGES = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                               IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);

// Stored little-endian, the lowest byte 0x50 ('P') comes first, so the text reads forwards in a
// memory dump.
inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull; // "PEI SERV"
// The major number is in the upper 16 bits and the minor in the lower: 1 and 0x50, which is 80.
inline constexpr UINT32 PEI_SERVICES_REVISION = 0x00010050;

// The order of the members is a binary interface: a PEIM calls each service by its offset, so
// moving, removing or inserting one breaks modules already built. Services that take PeiServices
// expect the address of the table pointer, not the table's own address. Some, such as CopyMem,
// FfsFindFileByName and ResetSystem2, do not take it at all.
struct EFI_PEI_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_PEI_INSTALL_PPI InstallPpi;
    EFI_PEI_REINSTALL_PPI ReInstallPpi;
    // Instance counts from 0 among the PPIs with the same GUID, so a caller enumerates them by
    // raising it until the call fails.
    EFI_PEI_LOCATE_PPI LocatePpi;
    EFI_PEI_NOTIFY_PPI NotifyPpi;
    EFI_PEI_GET_BOOT_MODE GetBootMode;
    EFI_PEI_SET_BOOT_MODE SetBootMode;
    EFI_PEI_GET_HOB_LIST GetHobList;
    // Length is 16 bits wide like HobLength and includes the HOB header, so data that does not fit
    // has to be split over several HOBs or kept in allocated pages.
    EFI_PEI_CREATE_HOB CreateHob;
    EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
    // FileHandle is both the position and the result: start with a null handle, then pass each
    // returned handle back to get the next file of that type.
    EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
    EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
    // Only announces permanent memory; the core moves its data there after the calling PEIM
    // returns. Addresses in temporary RAM that were kept from before the move then no longer lead
    // to live data.
    EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
    EFI_PEI_ALLOCATE_PAGES AllocatePages;
    // A pool block sits behind the 8-byte header of a memory pool HOB, whose length is 16 bits, so
    // header and block together must stay below 64 KiB. Larger buffers need AllocatePages. The
    // table has no service that frees pool.
    EFI_PEI_ALLOCATE_POOL AllocatePool;
    EFI_PEI_COPY_MEM CopyMem;
    EFI_PEI_SET_MEM SetMem;
    EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
    EFI_PEI_RESET_SYSTEM ResetSystem;
    // This and PciCfg are data pointers among the functions. The PEIM that provides the real
    // interface replaces the pointer in the table, so read it afresh for each use instead of
    // keeping a copy.
    EFI_PEI_CPU_IO_PPI* CpuIo;
    EFI_PEI_PCI_CFG2_PPI* PciCfg;
    EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
    EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
    EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
    // A PEIM that registers is loaded again into permanent memory and its entry point runs a
    // second time, so the entry point must tell the two runs apart.
    EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
    // Extends FfsFindSectionData, which returns the first match: SectionInstance picks a later
    // section of the same type, counted from 0, and the authentication status is returned as well.
    EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
    EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
    // Unlike ResetSystem, it takes the kind of reset and has no return value, so a caller gets no
    // status to act on.
    EFI_PEI_RESET2_SYSTEM ResetSystem2;
    EFI_PEI_FREE_PAGES FreePages;
};
// 24 bytes of table header and 28 pointers of 8 bytes: 24 + 224 = 248. A new service at the end
// changes this sum and the FreePages check below.
static_assert(sizeof(EFI_PEI_SERVICES) == 248);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
// Eighteen services precede CpuIo, which puts it at 168; the check catches a member added or lost
// among them.
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 24 + 18 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 24 + 27 * 8);
