// SecureModeCores: the SMM processor driver. Module-wide state and the routines its parts share.
#pragma once

#include "Library/BaseLib.h"
#include "Library/SmmCpuSyncLib.h"
#include "Library/SynchronizationLib.h"
#include "Pi/PiSmmCis.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/MmMp.h"
#include "Protocol/SmmConfiguration.h"
#include "Protocol/SmmCpu.h"
#include "SmiEntryTemplate.h"
#include "Uefi/UefiSpec.h"

// Build-setting tokens of the reference build.
inline constexpr UINTN PCD_S3_ENABLE = 1;
// The driver start keeps only bits 30 to 51 of this setting when it fills mAddressEncMask.
inline constexpr UINTN PCD_ENCRYPTION_MASK = 5;
inline constexpr UINTN PCD_MAX_CPUS = 17;
// When true, SmmCpuFeaturesSmmRelocationComplete keeps the default save-state page and does not
// return it to the boot services.
inline constexpr UINTN PCD_SMRAM_COVERS_DEFAULT_SMBASE = 27;
// Receives the address of mCpuHotPlugData during the driver start, so that object must stay in
// place afterwards.
inline constexpr UINTN PCD_HOT_PLUG_DATA_ADDRESS = 53;
inline constexpr UINTN PCD_AP_SYNC_TIMEOUT = 55;
inline constexpr UINTN PCD_AP_SYNC_TIMEOUT2 = 56;
inline constexpr UINTN PCD_SYNC_MODE = 57;
inline constexpr UINTN PCD_HOT_EJECT_DATA_ADDRESS = 58;

// Marks a ProcessorInfo slot that holds no processor; CheckDispatchToAp refuses to dispatch to
// such a slot.
inline constexpr UINT64 INVALID_APIC_ID = 0xFFFFFFFFFFFFFFFFull;
// While this CR0 bit is set, supervisor code also faults on writes to read-only pages.
inline constexpr UINTN CR0_WP = 1ull << 16;
inline constexpr UINTN SMM_STACK_SIZE = 0x6000;
inline constexpr UINTN SMRAM_SAVE_STATE_MAP_SIZE = 0x400;
inline constexpr UINT32 SMM_CPU_PRIVATE_SIGNATURE = SIGNATURE_32('s', 'c', 'p', 'u');
inline constexpr UINT32 PROCEDURE_TOKEN_SIGNATURE = SIGNATURE_32('P', 'R', 'T', 'S');

// Pending hot-plug operations.
enum SMM_CPU_OPERATION : UINT32 { SmmCpuNone = 0, SmmCpuAdd = 1, SmmCpuRemove = 2, SmmCpuSwitchBsp = 3 };

// Synchronisation modes.
inline constexpr UINT32 SmmCpuSyncModeTradition = 0;
// In this mode an absent AP is not logged as an error when a dispatch names it; the call is still
// refused.
inline constexpr UINT32 SmmCpuSyncModeRelaxedAp = 1;

// Carries an EFI_AP_PROCEDURE, which returns nothing, through the dispatch path, which expects an
// EFI_AP_PROCEDURE2 returning a status. ApWrapperFunc holds one per processor.
struct PROCEDURE_WRAPPER {
    EFI_AP_PROCEDURE Procedure;
    VOID* ProcedureArgument;
};
static_assert(sizeof(PROCEDURE_WRAPPER) == 16);

// Completion record of a non-blocking call. The address of SpinLock is the token handed to the
// caller, and the lock stays held until RunningApCount falls to zero.
struct PROCEDURE_TOKEN {
    UINTN Signature;
    ListLink Link;
    SPIN_LOCK* SpinLock;
    volatile UINT32 RunningApCount;
};
// 8 for the signature, 16 for the link, 8 for the pointer, 4 for the count and 4 of padding.
static_assert(sizeof(PROCEDURE_TOKEN) == 40);

struct SMM_CPU_PRIVATE_DATA {
    UINTN Signature;
    EFI_HANDLE SmmCpuHandle;
    EFI_PROCESSOR_INFORMATION* ProcessorInfo;
    SMM_CPU_OPERATION* Operation;
    UINTN* CpuSaveStateSize;
    VOID** CpuSaveState;
    EFI_SMM_RESERVED_SMRAM_REGION SmmReservedSmramRegion[1];
    EFI_SMM_ENTRY_CONTEXT SmmCoreEntryContext;
    EFI_SMM_ENTRY_POINT SmmCoreEntry;
    EFI_SMM_CONFIGURATION_PROTOCOL SmmConfiguration;
    PROCEDURE_WRAPPER* ApWrapperFunc;
    // Records before FirstFreeToken are in use and those from it onward are free. FirstFreeToken
    // equal to the address of this list head means that none is left.
    ListLink TokenList;
    ListLink* FirstFreeToken;
};

// The processor hot-plug data shared with the hot-plug handler through build setting 53.
struct CPU_HOT_PLUG_DATA {
    UINT32 Revision;
    UINT32 ArrayLength; // EntryCount
    UINT64* ApicId;
    UINT64* SmBase;
    UINT32 Reserved;
    UINT32 SmrrBase; // SmramRangeBase
    UINT32 SmrrSize; // SmramRangeSize
};
// The hot-plug handler gets this structure as a bare address, so both sides must agree on the
// offsets. These checks stop the build if a field moves.
static_assert(offsetof(CPU_HOT_PLUG_DATA, ArrayLength) == 4 && offsetof(CPU_HOT_PLUG_DATA, ApicId) == 8);
static_assert(offsetof(CPU_HOT_PLUG_DATA, SmBase) == 16 && offsetof(CPU_HOT_PLUG_DATA, Reserved) == 24);
static_assert(offsetof(CPU_HOT_PLUG_DATA, SmrrBase) == 28 && offsetof(CPU_HOT_PLUG_DATA, SmrrSize) == 32);

using CPU_HOT_EJECT_HANDLER = VOID(EFIAPI*)(IN UINTN ProcessorNum);
struct CPU_HOT_EJECT_DATA {
    volatile UINT64* QemuSelectorMap;       // SelectorMap
    volatile CPU_HOT_EJECT_HANDLER Handler; // EjectHandler
    UINT32 ArrayLength;                     // EntryCount
};
static_assert(offsetof(CPU_HOT_EJECT_DATA, Handler) == 8 && offsetof(CPU_HOT_EJECT_DATA, ArrayLength) == 16);

// Per processor: the rendezvous' view of it.
struct SMM_CPU_DATA_BLOCK {
    // Held from the dispatch until the AP has finished its procedure; taking it is therefore also
    // how a caller waits for the AP.
    SPIN_LOCK* Busy;
    volatile EFI_AP_PROCEDURE2 Procedure;
    volatile VOID* Parameter;
    volatile BOOLEAN* Present;
    // Set only for calls that report completion through a record; ReleaseToken clears it again.
    PROCEDURE_TOKEN* Token;
    // May be NULL when the caller wants no per-processor status.
    EFI_STATUS* Status;
};
static_assert(sizeof(SMM_CPU_DATA_BLOCK) == 48);

struct SMM_DISPATCHER_MP_SYNC_DATA {
    SMM_CPU_DATA_BLOCK* CpuData;
    volatile UINT32 BspIndex;
    volatile BOOLEAN* InsideSmm;
    volatile BOOLEAN* AllCpusInSync;
    volatile UINT32 EffectiveSyncMode;
    volatile BOOLEAN SwitchBsp;
    volatile BOOLEAN* CandidateBsp;
    volatile BOOLEAN AllApArrivedWithException;
    // Set with its argument by MmMpSetStartupProcedure; NULL means no procedure is registered.
    EFI_AP_PROCEDURE StartupProcedure;
    VOID* StartupProcArgs;
    SMM_CPU_SYNC_CONTEXT* SyncContext;
};

// The global semaphores, each in its own cache line of the semaphore block.
struct SMM_CPU_SEMAPHORES {
    volatile BOOLEAN* InsideSmm;
    volatile BOOLEAN* AllCpusInSync;
    SPIN_LOCK* PFLock;
    SPIN_LOCK* CodeAccessCheckLock;
    SPIN_LOCK* Busy; // first of mMaxNumberOfCpus, one per cache line
    volatile BOOLEAN* Present;
};

extern SMM_CPU_PRIVATE_DATA* gSmmCpuPrivate;
extern CPU_HOT_PLUG_DATA mCpuHotPlugData;
extern CPU_HOT_EJECT_DATA* mCpuHotEjectData;
// Bounds the per-processor loops of a broadcast and sizes ApWrapperFunc, so it must be final
// before InitializeMpProcedures runs.
extern UINTN mMaxNumberOfCpus;
extern UINTN mNumberOfCpus;
extern EFI_SMRAM_DESCRIPTOR* mSmmCpuSmramRanges;
extern UINTN mSmmCpuSmramRangeCount;
extern UINTN mSmmStackSize;
extern UINTN mSmmStackArrayBase; // Stacks
extern IA32_DESCRIPTOR gcSmiIdtr;
// The SMI entry template holds the address of this flag as well as a patched immediate.
extern BOOLEAN mXdSupported;
extern BOOLEAN mSmmCodeAccessCheckEnable;
extern BOOLEAN mBtsSupported;
extern BOOLEAN mSmmS3Flag;
extern BOOLEAN mSmmProfileEnabled;
extern UINT64 mTimeoutTicker;
extern UINT64 mTimeoutTicker2;
extern UINT64 mAddressEncMask;
extern volatile BOOLEAN* mSmmInitialized;
// NULL until it has been set up; MmMpSetStartupProcedure and SmmCpuFlushTlbAll test for that.
extern SMM_DISPATCHER_MP_SYNC_DATA* mSmmMpSyncData;
extern SMM_CPU_SEMAPHORES mSmmCpuSemaphores;
extern UINTN mSemaphoreSize;
extern UINT32 mBspApicId;
extern BOOLEAN mMachineCheckSupported;
extern BOOLEAN mSmmS3ResumeState; // the S3 resume flag
extern BOOLEAN mRestoreSmmConfigurationInS3;
extern UINT32* mPackageFirstThreadIndex;

// The entry template (SmiEntry.S).
extern "C" UINT8 gcSmiHandlerTemplate[];
extern "C" const UINT16 gcSmiHandlerSize;
// Compared with SMI_ENTRY_LAYOUT before the template is patched.
extern "C" const UINT32 gcSmiEntryLayout[];

// Must come before the configuration protocol is installed, because the protocol and its handle
// live in gSmmCpuPrivate.
EFI_STATUS SmmCpuCommonInit();
EFI_STATUS EFIAPI RegisterSmmEntry(IN CONST EFI_SMM_CONFIGURATION_PROTOCOL* This,
                                   IN EFI_SMM_ENTRY_POINT SmmEntryPoint);
