// PhaseOneKernel, the PEI core: its private data (one CoreInstance per running copy of the core), the
// volume records, and the routines its parts share. Every service finds the CoreInstance one 64-bit word
// before the PeiServices value it receives and checks its signature.
#pragma once

#include "IndustryStandard/PeImage.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "Pi/PiHob.h"
#include "Pi/PiPeiCis.h"
#include "Ppi/DelayedDispatch.h"
#include "Ppi/FirmwareVolume.h"
#include "Ppi/LoadFile.h"
#include "Ppi/Security2.h"

#include <cstddef>

inline constexpr UINTN PEI_CORE_INSTANCE_SIGNATURE = 0x43696550; // 'PeiC'
inline constexpr UINTN PEI_FV_PPI_INSTANCE_SIGNATURE = 0x56574650; // 'PFWV'

// The core's own file GUID: the caller ID of every status code it reports.
inline constexpr EFI_GUID gPhaseOneKernelFileGuid = {
    0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};

// PEIM states, one byte per PEIM of a volume; a state only grows, one step at a time.
inline constexpr UINT8 PEIM_STATE_NOT_DISPATCHED = 0;
inline constexpr UINT8 PEIM_STATE_DISPATCHED = 1;
inline constexpr UINT8 PEIM_STATE_REGISTER_FOR_SHADOW = 2;
inline constexpr UINT8 PEIM_STATE_DONE = 3;

// The search type of the dispatcher: PEIMs, combined PEIM/drivers and volume images.
inline constexpr EFI_FV_FILETYPE PEI_DISPATCH_SEARCH_TYPE = 0xFF;

inline constexpr UINTN FV_RECORD_GROWTH = 8;
inline constexpr UINTN PPI_TABLE_GROWTH = 64;
inline constexpr UINTN CALLBACK_NOTIFY_TABLE_GROWTH = 32;
inline constexpr UINTN DISPATCH_NOTIFY_TABLE_GROWTH = 8;
inline constexpr UINTN FILE_HANDLE_GROWTH = 32;
inline constexpr UINTN DECODED_SECTION_CACHE_SIZE = 16;
inline constexpr UINTN HOLE_RANGE_COUNT = 3;
// How deep encapsulation sections may nest before the search leaves the deeper ones out: the search runs
// on the small temporary stack, and each level decodes into a buffer of its own.
inline constexpr UINTN SECTION_NESTING_LIMIT = 8;

// An entry of the PPI and notification tables: a pointer to a descriptor owned by whoever installed it.
union PpiTableEntry {
    EFI_PEI_PPI_DESCRIPTOR* Ppi;
    EFI_PEI_NOTIFY_DESCRIPTOR* Notify;
    VOID* Raw;
};
static_assert(sizeof(PpiTableEntry) == 8);

struct PpiTableState {
    UINTN Count;
    UINTN Capacity;
    UINTN NotifiedCount; // PPIs already offered to the dispatch notifications
    PpiTableEntry* Entries;
};

struct CallbackNotifyTableState {
    UINTN Count;
    UINTN Capacity;
    PpiTableEntry* Entries;
};

struct DispatchNotifyTableState {
    UINTN Count;
    UINTN Capacity;
    UINTN NotifiedCount; // notifications already offered every PPI up to PpiTable.NotifiedCount
    PpiTableEntry* Entries;
};

// One known firmware volume.
struct FvRecord {
    EFI_FIRMWARE_VOLUME_HEADER* VolumeHeader;
    EFI_PEI_FIRMWARE_VOLUME_PPI* VolumePpi; // the PPI that processed it
    EFI_PEI_FV_HANDLE FvHandle;
    UINTN PeimCount;
    UINT8* PeimState;
    EFI_PEI_FILE_HANDLE* FvFileHandles; // in dispatch order
    BOOLEAN Scanned;
    UINT32 AuthenticationStatus;
};

// A volume announced in a format whose FV PPI is not installed yet, with the notification that waits for it.
struct PendingFvRecord {
    EFI_GUID FvFormat;
    VOID* FvInfo;
    UINT32 FvInfoSize;
    UINT32 AuthenticationStatus;
    EFI_PEI_NOTIFY_DESCRIPTOR NotifyDescriptor;
};

struct PendingFvTableState {
    PendingFvRecord* Entries;
    UINTN Capacity;
    UINTN Count;
};

// A range of temporary RAM and how far the migration moved it.
struct MigratedRange {
    UINT64 Base;
    UINTN Size;
    UINTN Shift;
    BOOLEAN ShiftUp;
};

struct DecodedSectionCacheState {
    EFI_COMMON_SECTION_HEADER* Section[DECODED_SECTION_CACHE_SIZE];
    VOID* Output[DECODED_SECTION_CACHE_SIZE];
    UINTN OutputSize[DECODED_SECTION_CACHE_SIZE];
    UINT32 AuthenticationStatus[DECODED_SECTION_CACHE_SIZE];
    UINTN Count; // at most DECODED_SECTION_CACHE_SIZE
    UINTN NextSlot;
};

// The 24-bit ACPI timer extended to 64 bits: the count last read and the ticks counted so far. It travels
// with the instance, so the shadow copy of the core continues the same time base.
struct TimerExtensionState {
    UINT64 Ticks;
    UINT32 LastCount;
    BOOLEAN Started;
};

struct CoreInstance;
using PHASE_ONE_KERNEL_MAIN = VOID(EFIAPI*)(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                                            IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList, IN VOID* OldInstance);

struct CoreInstance {
    UINTN Signature;
    EFI_PEI_SERVICES* ServicesPointer; // its address is the PeiServices value
    PpiTableState PpiTable;
    CallbackNotifyTableState CallbackNotifyTable;
    DispatchNotifyTableState DispatchNotifyTable;
    UINTN FvCount;
    UINTN FvCapacity;
    FvRecord* Fv;
    PendingFvTableState PendingFvTable;
    EFI_PEI_FILE_HANDLE* CurrentFvFiles;
    UINTN AprioriPeimCount;
    UINTN CurrentFvIndex;
    UINTN CurrentPeimIndex;
    EFI_PEI_FILE_HANDLE CurrentPeimFile;
    BOOLEAN WaitingPeimSeen;
    BOOLEAN PeimRanThisPass;
    BOOLEAN ResumeDispatch;
    EFI_HOB_HANDOFF_INFO_TABLE* HobList;
    BOOLEAN MemoryMigrationPending;
    BOOLEAN PeiMemoryInstalled;
    EFI_PEI_CPU_IO_PPI** CpuIoPointer;
    EFI_PEI_SECURITY2_PPI* SecurityPpi;
    EFI_PEI_SERVICES ServicesTable;
    EFI_PEI_PPI_DESCRIPTOR* LoadFileDescriptor;
    UINT64 PhysicalMemoryBegin;
    UINT64 PhysicalMemorySize;
    UINT64 FreePhysicalMemoryTop;
    UINTN HeapShift;
    BOOLEAN HeapShiftUp;
    UINTN StackShift;
    BOOLEAN StackShiftUp;
    MigratedRange MemoryPages;
    PHASE_ONE_KERNEL_MAIN RelocatedEntry;
    DecodedSectionCacheState DecodedSectionCache;
    UINTN FileHandleCapacity;
    EFI_PEI_FILE_HANDLE* TempFileHandles;
    EFI_GUID* TempFileGuid;
    MigratedRange HoleRanges[HOLE_RANGE_COUNT];
    VOID* DelayedDispatchTable;
    TimerExtensionState TimerExtension;
};
static_assert(offsetof(CoreInstance, ServicesPointer) == 8);

// The record found back from a PeiServices value; the expansion names the calling service's file.
#define CORE_INSTANCE_FROM_SERVICES(PeiServices)                                                             \
    CR(const_cast<EFI_PEI_SERVICES**>(PeiServices), CoreInstance, ServicesPointer, PEI_CORE_INSTANCE_SIGNATURE)

// The instance of the running core, through the PEI services pointer below the IDT.
#define CORE_INSTANCE_FROM_SERVICES_POINTER() CORE_INSTANCE_FROM_SERVICES(PeiServicesPointerGet())

// ---------------------------------------------------------------------------------------------------------
// Entry and services table (PhaseOneKernelMain.cpp, ServicesTable.cpp)

extern "C" __attribute__((visibility("default"))) VOID EFIAPI
PhaseOneKernelEntry(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
VOID EFIAPI PhaseOneKernelMain(IN CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList,
                               IN VOID* OldInstance);
VOID EFIAPI PhaseOneKernelResume(IN VOID* SecCoreData, IN VOID* Instance);
// The read-only template copied into every ServicesTable.
extern const EFI_PEI_SERVICES gServicesTemplate;
// Sets up the fresh instance of a first entry: signature, services table, services pointer, constructors.
VOID CoreInstanceStart(CoreInstance* Instance);
// Step 2 of the first entry, also run by the second and third: the PEI services pointer below the IDT and
// the library constructors.
VOID CoreServicesPointerPublish(CoreInstance* Instance);
EFI_STATUS PeiInstallSecHobData(CoreInstance* Instance, CONST EFI_HOB_GENERIC_HEADER* SecHobList);
// Steps of the first entry after the instance is set up: the HOB list, the core's PPIs and notifications,
// the boot volume, the SEC PPIs and HOBs.
VOID FirstEntryServicesStart(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData,
                             CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
// The dead loop the core ends in when it cannot go on.
VOID CoreDeadLoop();

// ---------------------------------------------------------------------------------------------------------
// PPI database (Ppi.cpp)

EFI_STATUS EFIAPI PeiInstallPpi(IN CONST EFI_PEI_SERVICES** PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS EFIAPI PeiReInstallPpi(IN CONST EFI_PEI_SERVICES** PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                  IN CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
EFI_STATUS EFIAPI PeiLocatePpi(IN CONST EFI_PEI_SERVICES** PeiServices, IN CONST EFI_GUID* Guid, IN UINTN Instance,
                               IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, IN OUT VOID** Ppi);
EFI_STATUS EFIAPI PeiNotifyPpi(IN CONST EFI_PEI_SERVICES** PeiServices,
                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
// The single-descriptor forms (the SEC list is installed one descriptor at a time).
EFI_STATUS PpiInstallList(CoreInstance* Instance, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList, BOOLEAN Single);
EFI_STATUS PpiNotifyList(CoreInstance* Instance, CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList, BOOLEAN Single);
VOID DispatchNotifyPass(CoreInstance* Instance);
// Converts every descriptor, GUID and interface pointer of the tables that points into temporary RAM.
VOID PpiPointersConvert(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData);
BOOLEAN PpiGuidEqual(CONST EFI_GUID* A, CONST EFI_GUID* B);

// ---------------------------------------------------------------------------------------------------------
// HOBs, boot mode, memory services and migration (Hob.cpp, BootMode.cpp, MemoryServices.cpp, Migration.cpp)

EFI_STATUS EFIAPI PeiGetHobList(IN CONST EFI_PEI_SERVICES** PeiServices, OUT VOID** HobList);
EFI_STATUS EFIAPI PeiCreateHob(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINT16 Type, IN UINT16 Length,
                               IN OUT VOID** Hob);
EFI_STATUS HobCreate(CoreInstance* Instance, UINT16 Type, UINT16 Length, VOID** Hob);
VOID HandOffHobCreate(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData);
EFI_STATUS EFIAPI PeiGetBootMode(IN CONST EFI_PEI_SERVICES** PeiServices, OUT EFI_BOOT_MODE* BootMode);
EFI_STATUS EFIAPI PeiSetBootMode(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_BOOT_MODE BootMode);
EFI_BOOT_MODE CoreBootMode(const CoreInstance* Instance);
EFI_STATUS EFIAPI PeiInstallPeiMemory(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PHYSICAL_ADDRESS MemoryBegin,
                                      IN UINT64 MemoryLength);
EFI_STATUS EFIAPI PeiAllocatePagesService(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_MEMORY_TYPE MemoryType,
                                          IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI PeiFreePagesService(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_PHYSICAL_ADDRESS Memory,
                                      IN UINTN Pages);
EFI_STATUS EFIAPI PeiAllocatePool(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINTN Size, OUT VOID** Buffer);
EFI_STATUS AllocationHobBuild(CoreInstance* Instance, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                              EFI_MEMORY_TYPE MemoryType, CONST EFI_GUID* Name);
VOID StackAndHeapMigrate(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData);
VOID PagesMigrate(CoreInstance* Instance, BOOLEAN HeapAlreadyMoved);
UINTN PointerConvert(const CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, UINTN Value);
// Moves Value by Shift in the direction ShiftUp gives.
inline UINTN ShiftBy(UINTN Value, UINTN Shift, BOOLEAN ShiftUp) {
    return ShiftUp ? Value + Shift : Value - Shift;
}

// ---------------------------------------------------------------------------------------------------------
// Firmware volumes, files and sections (FwVol.cpp, FvInfo.cpp, SectionSearch.cpp)

// The instance behind the core's FV PPI: the PPI lies 16 bytes into it.
struct FvPpiInstance {
    UINTN Signature;
    BOOLEAN Ffs3Volume;
    EFI_PEI_FIRMWARE_VOLUME_PPI Ppi;
};
static_assert(offsetof(FvPpiInstance, Ppi) == 16);

extern FvPpiInstance gFfs2FvPpiInstance;
extern FvPpiInstance gFfs3FvPpiInstance;
// The descriptors this copy of the core installs its FV PPIs with.
extern EFI_PEI_PPI_DESCRIPTOR gFfs2FvPpiDescriptor;
extern EFI_PEI_PPI_DESCRIPTOR gFfs3FvPpiDescriptor;

EFI_STATUS EFIAPI ProcessVolume(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN VOID* Buffer, IN UINTN BufferSize,
                                OUT EFI_PEI_FV_HANDLE* FvHandle);
EFI_STATUS EFIAPI FindFileByType(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_FV_FILETYPE SearchType,
                                 IN EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI FindFileByName(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN CONST EFI_GUID* FileName,
                                 IN EFI_PEI_FV_HANDLE* VolumeHandle, OUT EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI GetFileInfo(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FILE_HANDLE FileHandle,
                              OUT EFI_FV_FILE_INFO* FileInfo);
EFI_STATUS EFIAPI GetFileInfo2(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FILE_HANDLE FileHandle,
                               OUT EFI_FV_FILE_INFO2* FileInfo);
EFI_STATUS EFIAPI GetVolumeInfo(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FV_HANDLE FvHandle,
                                OUT EFI_FV_INFO* VolumeInfo);
EFI_STATUS EFIAPI FindSectionByType(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_SECTION_TYPE SearchType,
                                    IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData);
EFI_STATUS EFIAPI FindSectionByType2(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_SECTION_TYPE SearchType,
                                     IN UINTN SearchInstance, IN EFI_PEI_FILE_HANDLE FileHandle,
                                     OUT VOID** SectionData, OUT UINT32* AuthenticationStatus);

// The volume header checks of ProcessVolume: signature, header, extended header and length inside Size.
BOOLEAN VolumeHeaderValid(CONST VOID* Buffer, UINTN Size);
EFI_STATUS VolumeFileSearch(CONST EFI_FIRMWARE_VOLUME_HEADER* FvHeader, CONST EFI_GUID* FileName,
                            EFI_FV_FILETYPE SearchType, EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS SectionSearch(CoreInstance* Instance, EFI_SECTION_TYPE SectionType, UINTN* SectionInstance,
                         CONST VOID* Start, UINTN Size, VOID** SectionData, UINT32* AuthenticationStatus,
                         BOOLEAN Ffs3Volume, UINTN Depth);
// The length of a section's data, from the header that stands before the data (either form).
UINTN SectionDataLength(CONST VOID* SectionData, EFI_SECTION_TYPE SectionType);
FvRecord* FvOwnerOfHandle(CoreInstance* Instance, EFI_PEI_FV_HANDLE FvHandle);
FvRecord* FvOwnerOfFile(CoreInstance* Instance, EFI_PEI_FILE_HANDLE FileHandle);
// The length of a file (header included) as its header gives it, large form included.
UINT32 FfsFileLength(CONST EFI_FFS_FILE_HEADER* File);
UINT32 FfsFileHeaderLength(CONST EFI_FFS_FILE_HEADER* File);

EFI_STATUS EFIAPI PeiFfsFindNextVolume(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINTN Instance,
                                       OUT EFI_PEI_FV_HANDLE* VolumeHandle);
EFI_STATUS EFIAPI PeiFfsFindNextFile(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_FV_FILETYPE SearchType,
                                     IN CONST EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI PeiFfsFindSectionData(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_SECTION_TYPE SectionType,
                                        IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData);
EFI_STATUS EFIAPI PeiFfsFindSectionData3(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_SECTION_TYPE SectionType,
                                         IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle,
                                         OUT VOID** SectionData, OUT UINT32* AuthenticationStatus);
EFI_STATUS EFIAPI PeiFfsFindFileByName(IN CONST EFI_GUID* FileName, IN EFI_PEI_FV_HANDLE VolumeHandle,
                                       OUT EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI PeiFfsGetFileInfo(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO* FileInfo);
EFI_STATUS EFIAPI PeiFfsGetFileInfo2(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2* FileInfo);
EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO* VolumeInfo);

// The boot volume as record 0 (first entry), then the FV info notifications.
VOID BootFvInstall(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData);
FvRecord* FvRecordAppend(CoreInstance* Instance);
EFI_STATUS EFIAPI FvInfoArrival(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                IN VOID* Ppi);
EFI_STATUS EFIAPI FvFormatArrival(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                  IN VOID* Ppi);
// Announces the volumes inside an FV image file of volume ParentIndex (FV info PPIs and FV HOBs).
EFI_STATUS ProcessFvFile(CoreInstance* Instance, UINTN ParentIndex, EFI_PEI_FILE_HANDLE FvFileHandle);
extern const EFI_PEI_NOTIFY_DESCRIPTOR gFvInfoNotifyList[2];

// ---------------------------------------------------------------------------------------------------------
// Dependency expressions and verification (Depex.cpp, Security.cpp)

struct DepexOperand {
    BOOLEAN Result;
    CONST EFI_GUID* Guid; // looked up when its value is needed; NULL once the value is known
};
inline constexpr UINTN DEPEX_STACK_SIZE = 64;
BOOLEAN DepexEvaluate(CoreInstance* Instance, CONST VOID* Expression, UINTN Length);
BOOLEAN DepexOperandValue(CoreInstance* Instance, const DepexOperand* Operand);
EFI_STATUS PeimVerify(CoreInstance* Instance, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE FileHandle,
                      UINT32 AuthenticationStatus);
EFI_STATUS EFIAPI SecurityPpiArrival(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                     IN VOID* Ppi);
extern const EFI_PEI_NOTIFY_DESCRIPTOR gSecurityNotifyDescriptor;

// ---------------------------------------------------------------------------------------------------------
// Dispatch, shadowing, status codes and reset (Dispatcher.cpp, DelayedDispatch.cpp, StatusCode.cpp, Reset.cpp)

VOID PeiDispatcher(CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, CoreInstance* Instance);
VOID DiscoverPeimsAndOrderWithApriori(CoreInstance* Instance, UINTN FvIndex);
EFI_STATUS EFIAPI PeiRegisterForShadow(IN EFI_PEI_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI PeiReportStatusCode(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_STATUS_CODE_TYPE Type,
                                      IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                      IN CONST EFI_GUID* CallerId, IN CONST EFI_STATUS_CODE_DATA* Data);
EFI_STATUS EFIAPI PeiResetSystem(IN CONST EFI_PEI_SERVICES** PeiServices);
VOID EFIAPI PeiResetSystem2(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                            IN VOID* ResetData);

// The delayed-dispatch table: the data of its GUID HOB.
#pragma pack(push, 1)
struct DelayedCallRecord {
    EFI_GUID DelayedGroupId;
    UINT64 Context;
    EFI_DELAYED_DISPATCH_FUNCTION Function;
    UINT64 TriggerTime;
    UINT32 RequestedDelay;
};
#pragma pack(pop)
static_assert(sizeof(DelayedCallRecord) == 44);
inline constexpr UINTN DELAYED_DISPATCH_MAX_ENTRIES = 8;
inline constexpr UINTN DELAYED_DISPATCH_SLOTS = 15;
struct DelayedDispatchTableData {
    UINT32 Count;
    UINT32 DispatchCount;
    DelayedCallRecord Entries[DELAYED_DISPATCH_SLOTS];
};
static_assert(sizeof(DelayedDispatchTableData) == 668);
inline constexpr EFI_GUID gDelayedDispatchTableGuid = {
    0x4B733449, 0x8EFF, 0x488C, {0x92, 0x1A, 0x15, 0x4A, 0xDA, 0x25, 0x18, 0x07}};
inline constexpr UINT32 DELAYED_DISPATCH_MAX_DELAY = 5000000;    // microseconds
inline constexpr UINT64 DELAYED_DISPATCH_COMPLETION_TIMEOUT = 10000000; // microseconds

VOID DelayedDispatchSetup(CoreInstance* Instance);
BOOLEAN DelayedDispatchDispatcher(CoreInstance* Instance, DelayedDispatchTableData* Table,
                                  CONST EFI_GUID* DelayedGroupId);
EFI_STATUS EFIAPI PeiDelayedDispatchRegister(IN EFI_DELAYED_DISPATCH_PPI* This,
                                             IN EFI_DELAYED_DISPATCH_FUNCTION Function, IN UINT64 Context,
                                             IN EFI_GUID* DelayedGroupId, IN UINT32 Delay);
EFI_STATUS EFIAPI PeiDelayedDispatchWaitOnEvent(IN EFI_DELAYED_DISPATCH_PPI* This, IN EFI_GUID DelayedGroupId);
EFI_STATUS EFIAPI PeiDelayedDispatchOnEndOfPei(IN EFI_PEI_SERVICES** PeiServices,
                                               IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, IN VOID* Ppi);
// The time base of delayed dispatch: the ACPI timer in microseconds, truncated to 32 bits.
UINT64 DelayedDispatchNow(CoreInstance* Instance);

// ---------------------------------------------------------------------------------------------------------
// Image loading (Image.cpp, PeCoffLoader.cpp)

EFI_STATUS PeimImageLoad(CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_FILE_HANDLE FileHandle, UINT8 PeimState,
                         EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationState);
EFI_STATUS EFIAPI PeimLoadFileEntry(IN CONST EFI_PEI_LOAD_FILE_PPI* This, IN EFI_PEI_FILE_HANDLE FileHandle,
                                    OUT EFI_PHYSICAL_ADDRESS* ImageAddress, OUT UINT64* ImageSize,
                                    OUT EFI_PHYSICAL_ADDRESS* EntryPoint, OUT UINT32* AuthenticationState);
extern const EFI_PEI_PPI_DESCRIPTOR gLoadFilePpiDescriptor;

// LoadFailure values of the image loader.
enum ImageLoadFailure : UINT32 {
    IMAGE_ERROR_SUCCESS = 0,
    IMAGE_ERROR_IMAGE_READ = 1,
    IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE = 3,
    IMAGE_ERROR_INVALID_SUBSYSTEM = 4,
    IMAGE_ERROR_INVALID_IMAGE_ADDRESS = 5,
    IMAGE_ERROR_INVALID_IMAGE_SIZE = 6,
    IMAGE_ERROR_INVALID_SECTION_ALIGNMENT = 7,
    IMAGE_ERROR_SECTION_NOT_LOADED = 8,
    IMAGE_ERROR_FAILED_RELOCATION = 9,
    IMAGE_ERROR_UNSUPPORTED = 11,
};

// Reads Size bytes at Offset of the image into Buffer; *Size becomes what could be read.
using IMAGE_READ_FUNCTION = EFI_STATUS (*)(VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer);

// The image as the volume holds it: the read callback's handle, bounded by the section that holds it.
struct ImageSource {
    CONST UINT8* Data;
    UINTN Size;
};

struct ImageLoaderRecord {
    EFI_PHYSICAL_ADDRESS ImageAddress;
    UINT64 ImageSize;
    EFI_PHYSICAL_ADDRESS DestinationAddress;
    EFI_PHYSICAL_ADDRESS EntryPoint;
    IMAGE_READ_FUNCTION ImageRead;
    VOID* Handle;
    VOID* FixupData;
    UINTN FixupDataSize;
    UINT32 SectionAlignment;
    UINT32 PeCoffHeaderOffset;
    UINT32 DebugDirectoryEntryRva;
    VOID* CodeView;
    CHAR8* PdbPointer;
    UINTN SizeOfHeaders;
    UINT32 LoadFailure;
    UINT16 Machine;
    UINT16 ImageType; // the subsystem
    BOOLEAN RelocationsStripped;
    BOOLEAN IsTeImage;
    UINT64 LinkAddress;   // ImageBase of the headers (TE: of the image the TE header stands for)
    UINT32 StrippedSize;  // TE only
    UINTN PdbNameLimit;   // bytes of the code-view record from the name on
};

// The read callback over an ImageSource; copies only when source and destination differ.
EFI_STATUS ImageReadFromSource(VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer);
RETURN_STATUS ImageInfoRead(ImageLoaderRecord* Record);
RETURN_STATUS ImageSectionsLoad(ImageLoaderRecord* Record);
RETURN_STATUS ImageRelocate(ImageLoaderRecord* Record);
UINT16 PeCoffLoaderGetMachineType(CONST VOID* Image);
// The file name of the image's code-view record, found through its debug directory inside ImageSize bytes;
// *NameLimit receives how many bytes of the record follow the name's start.
CHAR8* ImagePdbPointer(CONST VOID* Image, UINT64 ImageSize, UINTN* NameLimit);
// The distance from a TE image's header to the place the full image would start (StrippedSize - 40).
inline UINT64 TeAdjust(const ImageLoaderRecord* Record) {
    return Record->IsTeImage ? Record->StrippedSize - sizeof(EFI_TE_IMAGE_HEADER) : 0;
}
