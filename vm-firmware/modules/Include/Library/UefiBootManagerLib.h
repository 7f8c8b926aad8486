// The boot-manager library of FrontMenu: load options and their variables, boot option enumeration and
// descriptions, booting a load option, connecting devices and consoles, hot keys and driver health.
#pragma once

#include "Library/BaseLib.h"
#include "Library/TplLock.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DriverHealth.h"
#include "Protocol/SimpleTextInEx.h"
#include "Uefi/UefiSpec.h"

// ---------------------------------------------------------------------------------------------------------
// Load options

enum LOAD_OPTION_TYPE : UINT32 {
    LoadOptionTypeDriver = 0,
    LoadOptionTypeSysPrep = 1,
    LoadOptionTypeBoot = 2,
    LoadOptionTypePlatformRecovery = 3,
    LoadOptionTypeMax = 4
};

// The record's number field when no number is assigned; never written to a variable.
inline constexpr UINTN LOAD_OPTION_NUMBER_UNASSIGNED = 0x10000;

// Attribute bits of a load option (UEFI specification).
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

// Attributes of the variables: load options and orders are non-volatile, platform-recovery options not.
inline constexpr UINT32 LOAD_OPTION_VARIABLE_ATTRIBUTES = 0x07;
inline constexpr UINT32 PLATFORM_RECOVERY_VARIABLE_ATTRIBUTES = 0x06;

// The fixed part of a load-option variable (EFI_LOAD_OPTION): description, path and optional data follow.
inline constexpr UINTN LOAD_OPTION_HEADER_SIZE = 6;

struct LoadOptionRecord {
    UINTN OptionNumber;
    LOAD_OPTION_TYPE OptionType;
    UINT32 Attributes;
    CHAR16* Description;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    UINT8* OptionalData;
    UINT32 OptionalDataSize;
    EFI_GUID VendorGuid;
    EFI_STATUS Status;
    CHAR16* ExitData;
    UINTN ExitDataSize;
};

EFI_STATUS EFIAPI LoadOptionInit(OUT LoadOptionRecord* Option, IN UINTN OptionNumber,
                                 IN LOAD_OPTION_TYPE OptionType, IN UINT32 Attributes,
                                 IN CONST CHAR16* Description, IN CONST EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                 IN CONST UINT8* OptionalData OPTIONAL, IN UINT32 OptionalDataSize);
EFI_STATUS EFIAPI LoadOptionFree(IN LoadOptionRecord* Option);
EFI_STATUS EFIAPI LoadOptionArrayFree(IN LoadOptionRecord* Array, IN UINTN Count);
BOOLEAN EFIAPI LoadOptionNameParse(IN CONST CHAR16* Name, OUT LOAD_OPTION_TYPE* Type OPTIONAL,
                                   OUT UINT16* Number OPTIONAL);
EFI_STATUS EFIAPI LoadOptionVariableRead(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* VendorGuid,
                                         OUT LoadOptionRecord* Option);
EFI_STATUS EFIAPI LoadOptionVariableWrite(IN CONST LoadOptionRecord* Option);
EFI_STATUS EFIAPI LoadOptionVariableAdd(IN OUT LoadOptionRecord* Option);
EFI_STATUS EFIAPI LoadOptionVariableDelete(IN UINTN OptionNumber, IN LOAD_OPTION_TYPE OptionType);
INTN EFIAPI LoadOptionIndexFind(IN CONST LoadOptionRecord* Key, IN CONST LoadOptionRecord* Array,
                                IN UINTN Count);
LoadOptionRecord* EFIAPI BootOptionsGet(OUT UINTN* Count);
EFI_STATUS EFIAPI LoadOptionFreeNumberFind(IN LOAD_OPTION_TYPE OptionType, OUT UINT16* Number);
// The lowest number whose option variable does not exist and is not in the order; 0x10000 when every number
// is taken.
UINTN EFIAPI FreeOptionNumberGet(IN CONST CHAR16* TypeName);

// Load-option variable names of a type ("Boot0001") and order names ("BootOrder").
VOID EFIAPI LoadOptionVariableName(IN LOAD_OPTION_TYPE OptionType, IN UINTN OptionNumber, OUT CHAR16* Name,
                                   IN UINTN NameSize);

// ---------------------------------------------------------------------------------------------------------
// Device paths of the library

// TRUE when Path is a device path within MaxSize bytes: every node at least its 4-byte header, the nodes
// up to and including the end-of-path node inside MaxSize.
BOOLEAN EFIAPI BmDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path, IN UINTN MaxSize);
// The new multi-instance path of the instances of Multi that differ from Single, NULL when none is left.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI PathInstancesRemove(IN EFI_DEVICE_PATH_PROTOCOL* Multi,
                                                     IN EFI_DEVICE_PATH_PROTOCOL* Single);
BOOLEAN EFIAPI PathInstanceContained(IN EFI_DEVICE_PATH_PROTOCOL* Multi, IN EFI_DEVICE_PATH_PROTOCOL* Single);
VOID EFIAPI DevicePathDebugPrint(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path);

// ---------------------------------------------------------------------------------------------------------
// Connecting devices and consoles

enum CONSOLE_TYPE : UINT32 { ConsoleTypeIn = 0, ConsoleTypeOut = 1, ConsoleTypeErrOut = 2 };

VOID EFIAPI AllControllersConnect();
EFI_STATUS EFIAPI DevicePathConnect(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    OUT EFI_HANDLE* MatchingHandle OPTIONAL);
EFI_STATUS EFIAPI UsbShortFormConnect(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath);
EFI_STATUS EFIAPI ConsoleVariableConnect(IN CONSOLE_TYPE ConsoleType);
EFI_STATUS EFIAPI DefaultConsolesConnect();
BOOLEAN EFIAPI SystemTableConsoleUpdate(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* ProtocolGuid,
                                        IN OUT EFI_HANDLE* ConsoleHandle, IN OUT VOID** Interface);

// ---------------------------------------------------------------------------------------------------------
// Boot option enumeration and descriptions

// The optional data that marks an option the enumeration made.
inline constexpr EFI_GUID gBootManagerAutoCreatedGuid = {
    0x8108AC4E, 0x9F11, 0x4D59, {0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2}};

VOID EFIAPI BootOptionsRefresh();
CHAR16* EFIAPI BootDescriptionGet(IN EFI_HANDLE Handle);
UINTN EFIAPI DescriptionSpacesCollapse(IN OUT CHAR16* String);
CHAR16* EFIAPI UsbDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI DiskInfoDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI NetworkDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI LoadFileDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI NvmeDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI GenericDescription(IN EFI_HANDLE Handle);
CHAR16* EFIAPI SdMmcDescriptionFormat(IN CONST CHAR16* ManufacturerName, IN UINT8* ProductBytes,
                                      IN UINTN ProductLength, IN CONST UINT8* SerialBytes,
                                      IN CONST CHAR16* KindName);

// A handler that may replace the description of a handle; the list is empty in FrontMenu.
using BOOT_DESCRIPTION_HANDLER = CHAR16*(EFIAPI*)(IN EFI_HANDLE Handle, IN CONST CHAR16* DefaultDescription);
inline constexpr UINT32 BOOT_DESCRIPTION_ENTRY_SIGNATURE = SIGNATURE_32('b', 'm', 'd', 'h');
struct BOOT_DESCRIPTION_ENTRY {
    UINT32 Signature;
    ListLink Link;
    BOOT_DESCRIPTION_HANDLER Handler;
};
extern ListLink mBootDescriptionHandlers;

// ---------------------------------------------------------------------------------------------------------
// Booting a load option

// The boot manager menu: FrontMenu's own firmware-volume file.
inline constexpr EFI_GUID gBootManagerMenuFileGuid = {
    0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};
inline constexpr EFI_GUID gEfiMemoryTypeInformationGuid = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};
inline constexpr EFI_GUID gPartitionPathCacheGuid = {
    0xFAB7E9E1, 0x39DD, 0x4F2B, {0x84, 0x08, 0xE2, 0x0E, 0x90, 0x6C, 0xB6, 0xDE}};
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
inline constexpr EFI_GUID gEfiEventAfterReadyToBootGuid = {
    0x3A2A00AD, 0x98B9, 0x4CDF, {0xA4, 0x78, 0x70, 0x27, 0x77, 0xF1, 0xC1, 0x0B}};
inline constexpr EFI_GUID gStatusCodeVariableWriteDataGuid = {
    0xF6EE6DBB, 0xD67F, 0x4EA0, {0x8B, 0x96, 0x6A, 0x71, 0xB1, 0x9D, 0x84, 0xAD}};

// One entry of the memory type information: pages of one memory type.
struct EFI_MEMORY_TYPE_INFORMATION {
    UINT32 Type;
    UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);

// The default file of removable media.
inline constexpr CHAR16 EFI_REMOVABLE_MEDIA_FILE_NAME[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

VOID EFIAPI LoadOptionBoot(IN LoadOptionRecord* Option);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI NextFullDevicePath(IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                                    IN EFI_DEVICE_PATH_PROTOCOL* PreviousFullPath OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI MediaPathExpand(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                 IN EFI_DEVICE_PATH_PROTOCOL* PreviousFullPath OPTIONAL);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI BmExpandLoadFile(IN EFI_HANDLE LoadFileHandle,
                                                  IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI FvFilePathAdjust(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
EFI_STATUS EFIAPI VariableSetReported(IN CONST CHAR16* Name, IN CONST EFI_GUID* Guid, IN UINT32 Attributes,
                                      IN UINTN DataSize, IN CONST VOID* Data);
VOID EFIAPI LoadFailureReport(IN UINT32 ErrorCode, IN EFI_STATUS FailureStatus);
BOOLEAN EFIAPI BootManagerMenuPathCheck(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
EFI_DEVICE_PATH_PROTOCOL* EFIAPI RamDiskPathGet(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
VOID EFIAPI RamDiskDestroy(IN EFI_DEVICE_PATH_PROTOCOL* RamDiskPath);
VOID EFIAPI PartitionPathCacheUpdate(IN OUT EFI_DEVICE_PATH_PROTOCOL** Cache,
                                     IN EFI_DEVICE_PATH_PROTOCOL* BlockIoPath);
BOOLEAN EFIAPI HardDriveNodeMatch(IN CONST EFI_DEVICE_PATH_PROTOCOL* HardDriveNode,
                                  IN EFI_DEVICE_PATH_PROTOCOL* Path);
// The whole file a full device path names, in new pool memory (boot policy TRUE); NULL when it cannot be
// read.
VOID* EFIAPI BootFileRead(IN EFI_DEVICE_PATH_PROTOCOL* FullPath, OUT UINTN* FileSize);
// TRUE when the data is a PE32 or PE32+ image of an EFI application.
BOOLEAN EFIAPI BootImageCheck(IN CONST VOID* Image, IN UINTN Size);
// Adapts the saved memory type information to what this boot needed (step 5 of booting an option).
VOID EFIAPI MemoryTypeInformationUpdate(IN UINT32 OptionAttributes);

// ---------------------------------------------------------------------------------------------------------
// Hot keys

inline constexpr UINT32 BM_HOTKEY_SIGNATURE = SIGNATURE_32('b', 'm', 'h', 'k');
inline constexpr UINTN BM_HOTKEY_MAX_KEYS = 3;

struct BM_HOTKEY {
    UINT32 Signature;
    ListLink Link;
    BOOLEAN ContinueKey;
    UINT16 OptionNumber;
    UINT8 KeyCount;
    UINT8 WaitingKey;
    EFI_KEY_DATA KeyData[BM_HOTKEY_MAX_KEYS];
};

// The library's hot-key state: the list and its lock, the option a sequence chose and the event signalled
// when a sequence completes. FrontMenu adds no sequence, so the list stays empty there.
extern ListLink mBmHotkeyList;
extern TplLock mBmHotkeyLock;
extern LoadOptionRecord mBmHotkeyBootOption;
extern EFI_EVENT mBmHotkeyTriggered;

EFI_STATUS EFIAPI BmHotkeyCallback(IN EFI_KEY_DATA* KeyData);
VOID EFIAPI HotkeyServiceStop();

// ---------------------------------------------------------------------------------------------------------
// Driver health

struct DriverHealthInfo {
    EFI_DRIVER_HEALTH_PROTOCOL* DriverHealth;
    EFI_HANDLE DriverHealthHandle;
    EFI_HANDLE ControllerHandle;
    EFI_HANDLE ChildHandle;
    EFI_DRIVER_HEALTH_HII_MESSAGE* MessageList;
    EFI_HII_HANDLE HiiHandle;
    EFI_DRIVER_HEALTH_STATUS HealthStatus;
};

inline constexpr UINTN BM_REPAIR_RETRY_LIMIT = 10;

EFI_STATUS EFIAPI BmDriverHealthInfoAppend(IN EFI_HANDLE ControllerHandle OPTIONAL,
                                           IN EFI_HANDLE DriverHealthHandle,
                                           IN EFI_HANDLE ChildHandle OPTIONAL, IN OUT UINTN* Count,
                                           IN OUT DriverHealthInfo** Array);
DriverHealthInfo* EFIAPI DriverHealthInfoGetAll(OUT UINTN* Count);
VOID EFIAPI DriverHealthInfoFree(IN DriverHealthInfo* Array, IN UINTN Count);
VOID EFIAPI BmRepairAllControllers(IN UINTN RetryCount);
EFI_STATUS EFIAPI RepairNotify(IN UINTN Value, IN UINTN Limit);
VOID EFIAPI HealthMessagesShow(IN CONST DriverHealthInfo* Info);
CHAR16* EFIAPI ControllerNameText(IN CONST DriverHealthInfo* Info);
