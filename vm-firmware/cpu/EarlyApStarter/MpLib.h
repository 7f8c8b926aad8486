// The multiprocessor start-up library of EarlyApStarter's SEV build: the processor data (one allocation,
// MpBuffer, sized for the maximum processor count), the start-up code that every AP runs from the wake-up
// buffer with its exchange record, the common AP entry and the wake-up of APs.
#pragma once

#include "Library/SynchronizationLib.h"
#include "Pi/PiHob.h"
#include "Platform/CpuInstructions.h"

// What the boot processor learned of each processor, handed to later phases.
#pragma pack(push, 1)
struct CPU_INFO_IN_HOB {
    UINT32 InitialApicId; // from CPUID
    UINT32 ApicId;
    UINT32 Health; // built-in self-test result, 0 = healthy
    UINT64 ApTopOfStack;
};
#pragma pack(pop)
static_assert(sizeof(CPU_INFO_IN_HOB) == 20 && offsetof(CPU_INFO_IN_HOB, ApTopOfStack) == 12);

// The volatile registers every processor takes over from the boot processor.
struct CPU_VOLATILE_REGISTERS {
    UINT64 Cr0;
    UINT64 Cr3;
    UINT64 Cr4;
    UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    IA32_DESCRIPTOR Gdtr;
    IA32_DESCRIPTOR Idtr;
    UINT16 Tr;
};

enum CPU_STATE : UINT32 {
    CpuStateIdle = 0,
    CpuStateReady = 1,
    CpuStateBusy = 2,
    CpuStateFinished = 3,
    CpuStateDisabled = 4
};

using EFI_AP_PROCEDURE = VOID(EFIAPI*)(IN OUT VOID* Buffer);

// Per-processor data, in processor-number order.
struct CPU_AP_DATA {
    SPIN_LOCK ApLock;
    UINT64 StartupApSignal; // address of the processor's signal word
    UINT64 ApFunction;
    UINT64 ApFunctionArgument;
    UINT8 CpuHealthy;
    volatile UINT32 State;
    CPU_VOLATILE_REGISTERS VolatileRegisters;
    UINT8 Waiting;
    UINT64 Finished; // optional finished-flag address
    UINT64 ExpectedTime;
    UINT32 CurrentTime;
    UINT64 TotalTime;
    UINT32 ProcessorSignature;
    UINT8 PlatformId;
    UINT64 MicrocodeEntryAddr;
    UINT32 MicrocodeRevision;
    UINT64 SevEsSaveArea;
};

inline constexpr UINT32 ApInitConfig = 1;
inline constexpr UINT32 ApInitDone = 2;

inline constexpr UINT8 ApInHltLoop = 1;
inline constexpr UINT8 ApInMwaitLoop = 2;
inline constexpr UINT8 ApInRunLoop = 3;

inline constexpr UINT32 MP_HAND_OFF_SIGNAL = 0x4F48504D;   // "MPHO"
inline constexpr UINT32 MP_STARTUP_AP_SIGNAL = 0x50415453; // "STAP"
inline constexpr UINT64 MP_AP_STACK_SIZE = 0x8000;
inline constexpr UINT64 MP_NO_BUFFER = MAX_UINT64;

// Where the start-up code and its parts are.
struct MP_ASSEMBLY_ADDRESS_MAP {
    UINT64 RendezvousFunnelAddress;
    UINT64 ModeEntryOffset;
    UINT64 RendezvousFunnelSize;
    UINT64 RelocateApLoopFuncAddress;
    UINT64 RelocateApLoopFuncSize;
    UINT64 ModeTransitionOffset;
    UINT64 SwitchToRealNoNxOffset;
    UINT64 SwitchToRealPM16ModeOffset;
    UINT64 SwitchToRealPM16ModeSize;
    UINT64 SevEsRelocateApLoopFuncAddress;
    UINT64 SevEsRelocateApLoopFuncSize;
};

// The exchange record the start-up code reads at fixed offsets, right behind its 16-bit part.
#pragma pack(push, 1)
struct MP_CPU_EXCHANGE_INFO {
    UINT64 StackStart;
    UINT64 StackSize;
    UINT64 CFunction;
    IA32_DESCRIPTOR GdtrProfile;
    IA32_DESCRIPTOR IdtrProfile;
    UINT64 BufferStart;
    UINT64 ModeOffset;
    UINT64 ApIndex;
    UINT64 CodeSegment;
    UINT64 DataSegment;
    UINT64 EnableExecuteDisable;
    UINT64 Cr3;
    UINT64 InitFlag;
    UINT64 CpuInfo;
    UINT64 NumApsExecuting;
    UINT64 CpuMpData;
    UINT64 InitializeFloatingPointUnits;
    UINT32 ModeTransitionMemory;
    UINT16 ModeTransitionSegment;
    UINT32 ModeHighMemory;
    UINT16 ModeHighSegment;
    UINT8 Enable5LevelPaging;
    UINT8 SevEsIsEnabled;
    UINT8 SevSnpIsEnabled;
    UINT64 GhcbBase;
    UINT8 ExtTopoAvail;
};
#pragma pack(pop)
static_assert(sizeof(MP_CPU_EXCHANGE_INFO) == 164);
static_assert(offsetof(MP_CPU_EXCHANGE_INFO, BufferStart) == 44 &&
              offsetof(MP_CPU_EXCHANGE_INFO, ApIndex) == 60);
static_assert(offsetof(MP_CPU_EXCHANGE_INFO, ModeTransitionMemory) == 140 &&
              offsetof(MP_CPU_EXCHANGE_INFO, GhcbBase) == 155);

// The MTRR table the boot processor copies to every AP (608 bytes).
struct MTRR_SETTINGS {
    UINT64 Fixed[11];
    struct {
        UINT64 Base;
        UINT64 Mask;
    } Variables[32];
    UINT64 MtrrDefType;
};
static_assert(sizeof(MTRR_SETTINGS) == 608);

struct CPU_MP_DATA {
    UINT64 CpuInfoInHob;
    UINT32 CpuCount;
    UINT32 BspNumber;
    SPIN_LOCK MpLock;
    UINT64 Buffer; // AP stack area
    UINT64 InitialBspApicMode;
    UINT64 CpuApStackSize;
    MP_ASSEMBLY_ADDRESS_MAP AddressMap;
    UINT64 WakeupBuffer;
    UINT64 WakeupBufferHigh;
    UINT64 BackupBuffer;
    UINT64 BackupBufferSize;
    volatile UINT32 FinishedCount;
    UINT32 RunningCount;
    UINT8 SingleThread;
    UINT64 Procedure;
    UINT64 ProcArguments;
    UINT64 ExpectedTime;
    UINT32 CurrentTime;
    UINT64 TotalTime;
    UINT64 FailedCpuList;
    UINT8 EnableExecuteDisableForSwitchContext;
    volatile UINT32 InitFlag;
    UINT8 SwitchBspFlag;
    UINT64 NewBspNumber;
    CPU_VOLATILE_REGISTERS BSPInfo;
    MTRR_SETTINGS MtrrTable;
    UINT8 ApLoopMode;
    UINT8 ApTargetCState;
    UINT16 PmCodeSegment;
    UINT16 Pm16CodeSegment;
    UINT64 CpuData; // CPU_AP_DATA array
    UINT64 MpCpuExchangeInfo;
    UINT32 CurrentTimerCount;
    UINT64 DivideValue;
    UINT8 Vector;
    UINT8 PeriodicMode;
    UINT8 TimerInterruptState;
    UINT64 MicrocodePatchAddress;
    UINT64 MicrocodePatchRegionSize;
    UINT8 WakeUpByInitSipiSipi;
    UINT8 SevEsIsEnabled;
    UINT8 SevSnpIsEnabled;
    UINT8 UseSevEsAPMethod;
    UINT64 SevEsAPBuffer;
    UINT64 SevEsAPResetStackStart;
    UINT64 NewCpuMpData;
    UINT64 GhcbBase;
    // Bookkeeping of this build: the maximum processor count the buffer was sized for.
    UINT32 MaxLogicalProcessorNumber;
};

// --- MpBuffer ---
// Allocates and lays out MpBuffer for MaxLogicalProcessorNumber processors (stacks, signal words, backup
// area, IDT copy, CPU_MP_DATA, per-processor data, CPU_INFO_IN_HOB array); NULL when the pages cannot be had.
CPU_MP_DATA* EFIAPI MpBufferAllocate(IN UINT32 MaxLogicalProcessorNumber, IN UINT16 IdtLimit);
// Processor Number's per-processor data and CPU_INFO_IN_HOB entry.
CPU_AP_DATA* EFIAPI MpApData(IN CPU_MP_DATA* CpuMpData, IN UINTN Number);
CPU_INFO_IN_HOB* EFIAPI MpCpuInfo(IN CPU_MP_DATA* CpuMpData, IN UINTN Number);
// The stack top of processor Number: area + (Number + 1) x 0x8000.
UINT64 EFIAPI MpStackTop(IN CONST CPU_MP_DATA* CpuMpData, IN UINTN Number);

// --- Start-up code ---
inline constexpr UINTN MP_STARTUP_CODE_SIZE = 1155;
inline constexpr UINTN MP_STARTUP_CODE_16BIT_SIZE = 57;
inline constexpr UINTN MP_STARTUP_CODE_MODE_ENTRY = 159;
inline constexpr UINTN MP_RELOCATE_AP_LOOP_SIZE = 54;
inline constexpr UINTN MP_SEV_ES_RELOCATE_AP_LOOP_SIZE = 285;
// The start-up code map, and the copy of its high part into boot-services code pages.
VOID EFIAPI AsmGetAddressMap(OUT MP_ASSEMBLY_ADDRESS_MAP* AddressMap);
EFI_STATUS EFIAPI CopyStartupCodeHigh(IN OUT CPU_MP_DATA* CpuMpData);
// The first descriptor of the GDT that is present, a code or data segment, executable (Code) or not, and
// for code whose long-mode bit is LongMode: its selector, or Fallback when there is none.
UINT16 EFIAPI GdtSelectorFind(IN CONST IA32_DESCRIPTOR& Gdtr, IN BOOLEAN Code, IN BOOLEAN LongMode,
                              IN UINT16 Fallback);
// The first code descriptor of the GDT that is not a long-mode one and whose default size is 32-bit
// (DefaultSize32) or 16-bit: its selector, 0 when there is none.
UINT16 EFIAPI GdtLegacyCodeSelectorFind(IN CONST IA32_DESCRIPTOR& Gdtr, IN BOOLEAN DefaultSize32);
// The 16-bit part copied into the wake-up buffer and announced, and the exchange record behind it filled.
VOID EFIAPI StartupCodeLowPlace(IN OUT CPU_MP_DATA* CpuMpData);

// --- Wake-up ---
// A low-memory buffer of Size bytes (rounded up to 4 KiB) below 1 MiB that no allocation HOB covers, from
// the top of system memory down; all ones when there is none.
UINT64 EFIAPI FindWakeBuffer(IN UINTN Size, IN OUT UINT64* SevEsLimit OPTIONAL);
// Starts Procedure on the APs (Broadcast) or on processor ProcessorNumber, and returns once every woken AP
// has picked up its job.
VOID EFIAPI WakeProcessors(IN CPU_MP_DATA* CpuMpData, IN BOOLEAN Broadcast, IN UINTN ProcessorNumber,
                           IN EFI_AP_PROCEDURE Procedure OPTIONAL, IN VOID* ProcedureArgument OPTIONAL,
                           IN BOOLEAN WakeUpDisabledAps);
// Spins until the finished count reaches FinishedApLimit or TimeLimit microseconds pass (0: no limit).
VOID EFIAPI TimedWaitForApFinish(IN CPU_MP_DATA* CpuMpData, IN UINT32 FinishedApLimit, IN UINT32 TimeLimit);

// --- AP side ---
// The common entry of every AP, called by the start-up code; never returns.
VOID EFIAPI ApCommonEntry(IN CPU_MP_DATA* CpuMpData, IN UINTN ApIndex);
// The wait loop of the MWAIT and run modes: ends when the signal word holds STAP or MPHO.
VOID EFIAPI ApWaitForSignal(IN CPU_MP_DATA* CpuMpData, IN volatile UINT32* Signal);
// The take-over of APs an earlier phase left waiting in 64-bit code: the record they join (set on the
// boot processor before they are signalled), and the procedure the earlier phase's loop calls on each.
VOID EFIAPI ApTakeOverPrepare(IN CPU_MP_DATA* CpuMpData);
VOID EFIAPI ApTakeOverEntry(IN OUT VOID* Buffer);
// On the boot processor the record of the latest CPU MP data HOB (a later instance's, when one took the
// processors over); on an AP the word below its stack top.
CPU_MP_DATA* EFIAPI GetCpuMpDataAddress();
EFI_STATUS EFIAPI GetProcessorNumberByApicId(IN CPU_MP_DATA* CpuMpData, OUT UINTN* ProcessorNumber);
VOID EFIAPI SetProcessorState(IN CPU_AP_DATA* ApData, IN UINT32 State);
VOID EFIAPI SaveProcessorRegisters(OUT CPU_VOLATILE_REGISTERS* Registers);
VOID EFIAPI RestoreProcessorRegisters(IN CONST CPU_VOLATILE_REGISTERS* Registers);

// The CPU MP data HOB: the address of CPU_MP_DATA.
inline constexpr EFI_GUID gMpInitLibCpuMpDataHobGuid = {
    0x58EB6A19, 0x3699, 0x4C68, {0xA8, 0x36, 0xDA, 0xCD, 0x8E, 0xDC, 0xAD, 0x4A}};
