// The UEFI system table, boot services, runtime services and simple text console protocols, laid out
// member for member as the UEFI specification orders them, so that tables built here can be handed to
// UEFI images and tables built by a UEFI core can be used here.
#pragma once

#include "Uefi/UefiBaseType.h"

// Forward declarations let the function pointer types below name these structures through pointers
// before their members are laid out. The device path type stays incomplete in this header, so it
// can be passed by pointer here but not dereferenced or measured.
struct EFI_DEVICE_PATH_PROTOCOL; // owned by the device-path headers
struct EFI_SYSTEM_TABLE;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// ---------------------------------------------------------------------------------------------------------
// Common table header.

struct EFI_TABLE_HEADER {
    // Identifies which table follows the header, so a consumer can check it before using the
    // table's members.
    UINT64 Signature;
    UINT32 Revision;
    // Size in bytes of the whole table that starts with this header, not of the header alone: 376
    // for the boot services laid out below, 120 for the system table.
    UINT32 HeaderSize;
    // The checksum covers HeaderSize bytes and is calculated with this field set to zero. Changing
    // a table member afterwards, such as replacing a service pointer, makes it stale until it is
    // calculated again.
    UINT32 CRC32;
    UINT32 Reserved;
};
// One 8-byte and four 4-byte members give 24 with no padding, so the first member after the header
// in a table starts at offset 24.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// The major version sits in the upper 16 bits and the minor in the lower 16. Version 2.7 is
// written with minor 70, giving 0x00020046, so revisions compare correctly as plain integers.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2u << 16) | 70u;
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = EFI_2_70_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_SPECIFICATION_VERSION = EFI_SYSTEM_TABLE_REVISION;
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T');
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V');
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V');
// Both service tables take their revision from the system table's, so changing
// EFI_SYSTEM_TABLE_REVISION moves the three together.
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SPECIFICATION_VERSION;

// ---------------------------------------------------------------------------------------------------------
// Memory.

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// One run of pages in the memory map. Code that walks a map must step by the DescriptorSize that
// GetMemoryMap returned and not by sizeof, because firmware may use larger entries than this one.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type; // an EFI_MEMORY_TYPE; PhysicalStart follows at its natural alignment
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4 KiB pages, not bytes, so the end of the region is PhysicalStart + (NumberOfPages <<
    // EFI_PAGE_SHIFT).
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
// The 4-byte Type, 4 bytes of padding and four 8-byte members make 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// The value GetMemoryMap reports in DescriptorVersion, and which is handed back to
// SetVirtualAddressMap with the map.
inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// Size, mask and shift describe the same page and must agree: 1 << 12 is 0x1000, and 0x1000 - 1 is
// 0xFFF.
inline constexpr UINTN EFI_PAGE_SIZE = 0x1000;
inline constexpr UINTN EFI_PAGE_MASK = 0xFFF;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up to whole pages: 0x1001 bytes give 1 + 1 = 2, 0x1000 give 1 and 0 give 0. Adding the
// extra page after the shift keeps sizes near the top of the range from wrapping. Size is
// evaluated twice, so the argument must have no side effects.
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size)&EFI_PAGE_MASK) ? 1 : 0))
// The shift is done in the type of Pages, so a 32-bit count has to be widened first: 0x100000
// pages are 4 GiB, which does not fit in 32 bits.
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

// Memory attributes of a descriptor.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
// The cacheability bits of a descriptor from GetMemoryMap say what the region supports, not how it
// is currently mapped, so several may be set together.
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
// Despite its name this is normally used as a cache mode. EFI_MEMORY_RO is the bit that stands for
// read-only protection.
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
// Stands for protection against instruction fetches; code regions must not be mapped with it.
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
// Marks a region the runtime services still need after ExitBootServices. The operating system must
// keep it and give it a virtual address before calling SetVirtualAddressMap.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// ---------------------------------------------------------------------------------------------------------
// Time.

struct EFI_TIME {
    UINT16 Year; // 1900 - 9999
    UINT8 Month; // 1 - 12
    UINT8 Day;   // 1 - 31
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    // Brings Nanosecond to offset 8: the year takes 2 bytes, the next five fields 5, and this the
    // eighth.
    UINT8 Pad1;
    // Ranges from 0 to 999,999,999.
    UINT32 Nanosecond;
    INT16 TimeZone; // minutes from UTC, or EFI_UNSPECIFIED_TIMEZONE
    // A bit mask of EFI_TIME_ADJUST_DAYLIGHT and EFI_TIME_IN_DAYLIGHT, not a boolean.
    UINT8 Daylight;
    // Fills the sixteenth byte explicitly, so the structure has no unnamed padding that could hold
    // stale data.
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Day) == 3);
static_assert(offsetof(EFI_TIME, Hour) == 4);
static_assert(offsetof(EFI_TIME, Minute) == 5);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Daylight) == 14);

inline constexpr UINT8 EFI_TIME_ADJUST_DAYLIGHT = 0x01;
// Says the time has already been moved to daylight time, whereas EFI_TIME_ADJUST_DAYLIGHT says the
// time is subject to such changes.
inline constexpr UINT8 EFI_TIME_IN_DAYLIGHT = 0x02;
// 2047 lies outside the valid offsets of -1440 to 1440 minutes, so it cannot be mistaken for a
// real time zone. The time is then to be read as local time.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

struct EFI_TIME_CAPABILITIES {
    // Counts per second: a clock that ticks once a second reports 1.
    UINT32 Resolution;
    // Error rate in units of 0.000001 parts per million, so a clock accurate to 50 parts per
    // million reports 50,000,000.
    UINT32 Accuracy;
    // TRUE when setting the time clears the part of the clock below the reported resolution.
    BOOLEAN SetsToZero;
};

// ---------------------------------------------------------------------------------------------------------
// Events, timers and task priority.

inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// This value and the next include the EVT_NOTIFY_SIGNAL bit: 0x201 is 0x200 plus 1. A test of that
// bit therefore matches both, and code that wants to recognise one of them must compare the whole
// value.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

using EFI_EVENT_NOTIFY = VOID(EFIAPI*)(IN EFI_EVENT Event, IN VOID* Context);

// Selects how SetTimer reads TriggerTime, which counts units of 100 ns: one second is 10,000,000.
// TimerCancel ignores the time, TimerPeriodic repeats at that interval and TimerRelative fires
// once.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// ---------------------------------------------------------------------------------------------------------
// Protocol handler services.

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// Decides which arguments LocateHandle and LocateHandleBuffer use: AllHandles ignores both
// Protocol and SearchKey, ByRegisterNotify takes the registration value as SearchKey, and
// ByProtocol reads Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002u;
// Tests for the protocol without returning it, which is why the Interface argument of OpenProtocol
// is optional.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008u;
// May be combined with EFI_OPEN_PROTOCOL_EXCLUSIVE, giving 0x30. The remaining open modes are used
// one at a time although they are distinct bits.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020u;

// One recorded use of a protocol, as returned in the array from OpenProtocolInformation.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    // Number of opens by the same agent and controller with the same attributes, so repeated opens
    // share an entry.
    UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// The GUID alone tells a consumer what VendorTable points to, so an entry with an unknown GUID
// must be skipped and its pointer left uninterpreted.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// ---------------------------------------------------------------------------------------------------------
// Reset and capsules (runtime services).

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    // May be larger than the 28 bytes declared here when a capsule type extends the header, so the
    // payload has to be found by this value and not by sizeof.
    UINT32 HeaderSize;
    UINT32 Flags;
    // Includes the header, so the payload length is CapsuleImageSize - HeaderSize.
    UINT32 CapsuleImageSize;
};
// The 16-byte GUID and three 4-byte fields make 28. The alignment is 4, so no tail padding is
// added.
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
// Must be set together with EFI_VARIABLE_BOOTSERVICE_ACCESS. A persistent variable the operating
// system can read thus has 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008u;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010u;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020u;
// An instruction to one SetVariable call to add to the existing data. It is not kept as a property
// of the variable, so GetVariable does not report it.
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040u;

// ---------------------------------------------------------------------------------------------------------
// Boot services.

using EFI_RAISE_TPL = EFI_TPL(EFIAPI*)(IN EFI_TPL NewTpl);
using EFI_RESTORE_TPL = VOID(EFIAPI*)(IN EFI_TPL OldTpl);

using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType,
                                               IN UINTN Pages, IN OUT EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI*)(IN OUT UINTN* MemoryMapSize,
                                               OUT EFI_MEMORY_DESCRIPTOR* MemoryMap, OUT UINTN* MapKey,
                                               OUT UINTN* DescriptorSize, OUT UINT32* DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID** Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(IN VOID* Buffer);

using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                             IN VOID* NotifyContext OPTIONAL, OUT EFI_EVENT* Event);
using EFI_SET_TIMER = EFI_STATUS(EFIAPI*)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS(EFIAPI*)(IN UINTN NumberOfEvents, IN EFI_EVENT* Event,
                                               OUT UINTN* Index);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI*)(IN EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(IN EFI_EVENT Event);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI*)(IN EFI_EVENT Event);

using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(IN OUT EFI_HANDLE* Handle, IN EFI_GUID* Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType,
                                                           IN VOID* Interface);
using EFI_REINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                                             IN VOID* OldInterface, IN VOID* NewInterface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                                             IN VOID* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                                OUT VOID** Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(IN EFI_GUID* Protocol, IN EFI_EVENT Event,
                                                         OUT VOID** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                              IN EFI_GUID* Protocol OPTIONAL, IN VOID* SearchKey OPTIONAL,
                                              IN OUT UINTN* BufferSize, OUT EFI_HANDLE* Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS(EFIAPI*)(IN EFI_GUID* Protocol,
                                                   IN OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   OUT EFI_HANDLE* Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI*)(IN EFI_GUID* Guid, IN VOID* Table);

using EFI_IMAGE_LOAD = EFI_STATUS(EFIAPI*)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN EFI_DEVICE_PATH_PROTOCOL* DevicePath OPTIONAL,
                                           IN VOID* SourceBuffer OPTIONAL, IN UINTN SourceSize,
                                           OUT EFI_HANDLE* ImageHandle);
using EFI_IMAGE_START = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle, OUT UINTN* ExitDataSize,
                                            OUT CHAR16** ExitData OPTIONAL);
using EFI_EXIT = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus,
                                     IN UINTN ExitDataSize, IN CHAR16* ExitData OPTIONAL);
using EFI_IMAGE_UNLOAD = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);

using EFI_GET_NEXT_MONOTONIC_COUNT = EFI_STATUS(EFIAPI*)(OUT UINT64* Count);
using EFI_STALL = EFI_STATUS(EFIAPI*)(IN UINTN Microseconds);
using EFI_SET_WATCHDOG_TIMER = EFI_STATUS(EFIAPI*)(IN UINTN Timeout, IN UINT64 WatchdogCode,
                                                   IN UINTN DataSize, IN CHAR16* WatchdogData OPTIONAL);

using EFI_CONNECT_CONTROLLER = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ControllerHandle,
                                                   IN EFI_HANDLE* DriverImageHandle OPTIONAL,
                                                   IN EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath OPTIONAL,
                                                   IN BOOLEAN Recursive);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ControllerHandle,
                                                      IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                                      IN EFI_HANDLE ChildHandle OPTIONAL);

using EFI_OPEN_PROTOCOL = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                              OUT VOID** Interface OPTIONAL, IN EFI_HANDLE AgentHandle,
                                              IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes);
using EFI_CLOSE_PROTOCOL = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                                               IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle);
using EFI_OPEN_PROTOCOL_INFORMATION =
    EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, IN EFI_GUID* Protocol,
                        OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, OUT UINTN* EntryCount);

using EFI_PROTOCOLS_PER_HANDLE = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, OUT EFI_GUID*** ProtocolBuffer,
                                                     OUT UINTN* ProtocolBufferCount);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI*)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     IN EFI_GUID* Protocol OPTIONAL,
                                                     IN VOID* SearchKey OPTIONAL, OUT UINTN* NoHandles,
                                                     OUT EFI_HANDLE** Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(IN EFI_GUID* Protocol, IN VOID* Registration OPTIONAL,
                                                OUT VOID** Interface);
// The two multiple-interface services take (GUID pointer, interface pointer) pairs ended by a NULL GUID.
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(IN OUT EFI_HANDLE* Handle, ...);
using EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE Handle, ...);

using EFI_CALCULATE_CRC32 = EFI_STATUS(EFIAPI*)(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc32);
using EFI_COPY_MEM = VOID(EFIAPI*)(IN VOID* Destination, IN VOID* Source, IN UINTN Length);
using EFI_SET_MEM = VOID(EFIAPI*)(IN VOID* Buffer, IN UINTN Size, IN UINT8 Value);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI*)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                IN CONST VOID* NotifyContext OPTIONAL,
                                                IN CONST EFI_GUID* EventGroup OPTIONAL, OUT EFI_EVENT* Event);

// Images call these services through fixed offsets compiled into them, so members must not be
// inserted, removed or reordered. After the 24-byte header come 44 pointer-sized slots, which
// gives 24 + 44 * 8 = 376.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority.
    EFI_RAISE_TPL RaiseTPL;
    // Takes the level that the matching RaiseTPL returned; nested raises must be undone in reverse
    // order.
    EFI_RESTORE_TPL RestoreTPL;

    // Memory.
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    // Usually called twice: a buffer that is too small yields the needed size. Allocating the
    // buffer can itself add descriptors, so leave room for a few more. The returned MapKey
    // identifies this state of the map for ExitBootServices.
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    // Gets no size, so the buffer must be the exact pointer an earlier pool allocation returned,
    // not an address inside it.
    EFI_FREE_POOL FreePool;

    // Events and timers.
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    // Blocks until one of the events is signaled and returns its position through Index. It may be
    // called only at the application priority level, and not on events of type EVT_NOTIFY_SIGNAL.
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    // The non-blocking counterpart of WaitForEvent: it reports EFI_NOT_READY when the event is not
    // signaled.
    EFI_CHECK_EVENT CheckEvent;

    // Protocol handlers.
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    // The older, simpler way to get an interface. OpenProtocol also records who uses it.
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // Keeps its slot at offset 160. Without it RegisterProtocolNotify and the members after it
    // would move down by 8 bytes.
    VOID* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    // Moves the caller's DevicePath pointer on to the part that was not matched, so a caller that
    // needs the start of the path must keep its own copy.
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    // Adds or replaces the entry for a GUID, and removes it when Table is NULL. The system table's
    // entry count and array pointer can change as a result.
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;

    // Images.
    EFI_IMAGE_LOAD LoadImage;
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    // Fails if MapKey no longer matches the current memory map; the caller must then fetch the map
    // again and retry. Once it succeeds, the boot services can no longer be called.
    EFI_EXIT_BOOT_SERVICES ExitBootServices;

    // Miscellaneous.
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    // Takes microseconds, unlike the 100 ns units of SetTimer, and holds the processor for that
    // time.
    EFI_STALL Stall;
    // The timeout is in seconds, and 0 turns the watchdog off.
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;

    // Driver support.
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;

    // Open and close protocol.
    EFI_OPEN_PROTOCOL OpenProtocol;
    // The agent and controller handles must be the ones given to OpenProtocol, otherwise no
    // matching open is found.
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;

    // Library services.
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    // Allocates the handle array from pool, unlike LocateHandle, which fills the caller's buffer.
    // The caller releases it with FreePool.
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    // Works as a unit: if one interface cannot be installed, those installed earlier in the call
    // are removed again.
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;

    // CRC.
    EFI_CALCULATE_CRC32 CalculateCrc32;

    // Memory utilities.
    EFI_COPY_MEM CopyMem;
    // Takes the size before the value, the reverse of memset; swapping them still compiles because
    // both are integers.
    EFI_SET_MEM SetMem;
    EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
// The asserted offsets are 24 + 8 * slot index: AllocatePool is slot 5, hence 64. They catch a
// member lost or misplaced ahead of them.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// ---------------------------------------------------------------------------------------------------------
// Runtime services.

using EFI_GET_TIME = EFI_STATUS(EFIAPI*)(OUT EFI_TIME* Time,
                                         OUT EFI_TIME_CAPABILITIES* Capabilities OPTIONAL);
using EFI_SET_TIME = EFI_STATUS(EFIAPI*)(IN EFI_TIME* Time);
using EFI_GET_WAKEUP_TIME = EFI_STATUS(EFIAPI*)(OUT BOOLEAN* Enabled, OUT BOOLEAN* Pending,
                                                OUT EFI_TIME* Time);
using EFI_SET_WAKEUP_TIME = EFI_STATUS(EFIAPI*)(IN BOOLEAN Enable, IN EFI_TIME* Time OPTIONAL);
using EFI_SET_VIRTUAL_ADDRESS_MAP = EFI_STATUS(EFIAPI*)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                                        IN UINT32 DescriptorVersion,
                                                        IN EFI_MEMORY_DESCRIPTOR* VirtualMap);
using EFI_CONVERT_POINTER = EFI_STATUS(EFIAPI*)(IN UINTN DebugDisposition, IN OUT VOID** Address);
using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(IN CHAR16* VariableName, IN EFI_GUID* VendorGuid,
                                             OUT UINT32* Attributes OPTIONAL, IN OUT UINTN* DataSize,
                                             OUT VOID* Data OPTIONAL);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS(EFIAPI*)(IN OUT UINTN* VariableNameSize,
                                                       IN OUT CHAR16* VariableName,
                                                       IN OUT EFI_GUID* VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS(EFIAPI*)(IN CHAR16* VariableName, IN EFI_GUID* VendorGuid,
                                             IN UINT32 Attributes, IN UINTN DataSize, IN VOID* Data);
using EFI_GET_NEXT_HIGH_MONO_COUNT = EFI_STATUS(EFIAPI*)(OUT UINT32* HighCount);
using EFI_RESET_SYSTEM = VOID(EFIAPI*)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                       IN UINTN DataSize, IN VOID* ResetData OPTIONAL);
using EFI_UPDATE_CAPSULE = EFI_STATUS(EFIAPI*)(IN EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               IN UINTN CapsuleCount,
                                               IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL);
using EFI_QUERY_CAPSULE_CAPABILITIES = EFI_STATUS(EFIAPI*)(IN EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           IN UINTN CapsuleCount,
                                                           OUT UINT64* MaximumCapsuleSize,
                                                           OUT EFI_RESET_TYPE* ResetType);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS(EFIAPI*)(IN UINT32 Attributes,
                                                    OUT UINT64* MaximumVariableStorageSize,
                                                    OUT UINT64* RemainingVariableStorageSize,
                                                    OUT UINT64* MaximumVariableSize);

// Unlike the boot services, these stay callable after ExitBootServices, so their order is a
// contract with the operating system too. Fourteen pointers follow the header: 24 + 14 * 8 = 136.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time.
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;

    // Virtual memory.
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    // Meant for use while SetVirtualAddressMap is notifying drivers, to turn their stored physical
    // pointers into virtual ones.
    EFI_CONVERT_POINTER ConvertPointer;

    // Variables.
    EFI_GET_VARIABLE GetVariable;
    // Enumerates by feeding back the previous result: start with an empty name, then pass the
    // returned name and GUID unchanged to get the next variable.
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    // A DataSize of 0 deletes the variable, unless EFI_VARIABLE_APPEND_WRITE is set.
    EFI_SET_VARIABLE SetVariable;

    // Miscellaneous.
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    // Has no status to return because control does not come back to the caller.
    EFI_RESET_SYSTEM ResetSystem;

    // Capsules.
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;

    // Variable store information.
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

// ---------------------------------------------------------------------------------------------------------
// Simple text input.

inline constexpr EFI_GUID gEfiSimpleTextInProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// A key that has a character reports SCAN_NULL and the character; a key without one reports its
// scan code and CHAR_NULL. Readers must look at both fields.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Scan codes of the keys that have no character.
inline constexpr UINT16 SCAN_NULL = 0x0000;
inline constexpr UINT16 SCAN_UP = 0x0001;
inline constexpr UINT16 SCAN_DOWN = 0x0002;
inline constexpr UINT16 SCAN_RIGHT = 0x0003;
inline constexpr UINT16 SCAN_LEFT = 0x0004;
inline constexpr UINT16 SCAN_HOME = 0x0005;
inline constexpr UINT16 SCAN_END = 0x0006;
inline constexpr UINT16 SCAN_INSERT = 0x0007;
inline constexpr UINT16 SCAN_DELETE = 0x0008;
inline constexpr UINT16 SCAN_PAGE_UP = 0x0009;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x000A;
// The function keys listed here are consecutive, so key Fn is SCAN_F1 + n - 1: F10 is 0x0B + 9 =
// 0x14.
inline constexpr UINT16 SCAN_F1 = 0x000B;
inline constexpr UINT16 SCAN_F2 = 0x000C;
inline constexpr UINT16 SCAN_F3 = 0x000D;
inline constexpr UINT16 SCAN_F4 = 0x000E;
inline constexpr UINT16 SCAN_F5 = 0x000F;
inline constexpr UINT16 SCAN_F6 = 0x0010;
inline constexpr UINT16 SCAN_F7 = 0x0011;
inline constexpr UINT16 SCAN_F8 = 0x0012;
inline constexpr UINT16 SCAN_F9 = 0x0013;
inline constexpr UINT16 SCAN_F10 = 0x0014;
// Does not follow directly on F10; the standard gives 0x15 and 0x16 to F11 and F12.
inline constexpr UINT16 SCAN_ESC = 0x0017;

inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
// The Enter key arrives as this character. On output it only returns to column 0, so a new line
// needs CHAR_LINEFEED as well.
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

using EFI_INPUT_RESET = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                            IN BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                               OUT EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY.
    EFI_INPUT_READ_KEY ReadKeyStroke;
    // An event to pass to WaitForEvent before calling ReadKeyStroke, which avoids polling.
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);

// ---------------------------------------------------------------------------------------------------------
// Simple text output.

inline constexpr EFI_GUID gEfiSimpleTextOutProtocolGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_SIMPLE_TEXT_OUTPUT_MODE {
    // The number of modes, so valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    // Current colours, in the encoding EFI_TEXT_ATTR builds.
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
// Five 4-byte integers put CursorVisible at 20, and 3 bytes of tail padding bring the size to 24.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20);

// Text attributes: foreground in bits 0-3, background in bits 4-6.
inline constexpr UINTN EFI_BLACK = 0x00;
inline constexpr UINTN EFI_BLUE = 0x01;
inline constexpr UINTN EFI_GREEN = 0x02;
inline constexpr UINTN EFI_CYAN = 0x03;
inline constexpr UINTN EFI_RED = 0x04;
inline constexpr UINTN EFI_MAGENTA = 0x05;
inline constexpr UINTN EFI_BROWN = 0x06;
inline constexpr UINTN EFI_LIGHTGRAY = 0x07;
// The intensity bit: EFI_BLUE | EFI_BRIGHT is 0x09, which is EFI_LIGHTBLUE. It equals EFI_DARKGRAY
// because that is black with the bit set.
inline constexpr UINTN EFI_BRIGHT = 0x08;
inline constexpr UINTN EFI_DARKGRAY = 0x08;
inline constexpr UINTN EFI_LIGHTBLUE = 0x09;
inline constexpr UINTN EFI_LIGHTGREEN = 0x0A;
inline constexpr UINTN EFI_LIGHTCYAN = 0x0B;
inline constexpr UINTN EFI_LIGHTRED = 0x0C;
inline constexpr UINTN EFI_LIGHTMAGENTA = 0x0D;
inline constexpr UINTN EFI_YELLOW = 0x0E;
inline constexpr UINTN EFI_WHITE = 0x0F;
inline constexpr UINTN EFI_BACKGROUND_BLACK = 0x00;
// The background constants are already shifted and are combined directly with a foreground by OR,
// not passed to EFI_TEXT_ATTR.
inline constexpr UINTN EFI_BACKGROUND_BLUE = 0x10;
inline constexpr UINTN EFI_BACKGROUND_GREEN = 0x20;
inline constexpr UINTN EFI_BACKGROUND_CYAN = 0x30;
inline constexpr UINTN EFI_BACKGROUND_RED = 0x40;
inline constexpr UINTN EFI_BACKGROUND_MAGENTA = 0x50;
inline constexpr UINTN EFI_BACKGROUND_BROWN = 0x60;
inline constexpr UINTN EFI_BACKGROUND_LIGHTGRAY = 0x70;
// Takes two unshifted colours: EFI_YELLOW on EFI_BLUE gives 0x0E | 0x10 = 0x1E. The background
// must be 0 to 7, since a larger one would spill past bit 6.
#define EFI_TEXT_ATTR(Foreground, Background) ((Foreground) | ((Background) << 4))

using EFI_TEXT_RESET = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                           IN BOOLEAN ExtendedVerification);
using EFI_TEXT_STRING = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN CHAR16* String);
using EFI_TEXT_TEST_STRING = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN CHAR16* String);
using EFI_TEXT_QUERY_MODE = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN ModeNumber,
                                                OUT UINTN* Columns, OUT UINTN* Rows);
using EFI_TEXT_SET_MODE = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, IN UINTN ModeNumber);
using EFI_TEXT_SET_ATTRIBUTE = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   IN UINTN Attribute);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                         IN UINTN Column, IN UINTN Row);
using EFI_TEXT_ENABLE_CURSOR = EFI_STATUS(EFIAPI*)(IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                   IN BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    // Gives the size of a mode without switching to it, so a caller can look through the modes
    // before calling SetMode.
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    // Owned by the protocol's producer. Callers read it and change the state through the functions
    // above, which keep it up to date.
    EFI_SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

// ---------------------------------------------------------------------------------------------------------
// System table.

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    // Ends at offset 36, so 4 bytes of padding follow before the 8-byte aligned ConsoleInHandle at
    // 40.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // No longer valid after ExitBootServices succeeds, while RuntimeServices remains usable.
    EFI_BOOT_SERVICES* BootServices;
    // Length of the ConfigurationTable array, which has no terminating entry.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The entry point of every UEFI image.
using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE* SystemTable);
