// The start-up code every AP runs after its start-up IPI: the 16-bit part in the wake-up buffer (the
// exchange record right behind it), the 32- and 64-bit part in the high code buffer. The copies hold the
// module's own code (ApStartupCode.S) at the sizes later phases rely on; the module also carries the code's
// steps in C++, and announces each copy with them, so that a simulated processor started at a copy runs
// those steps.
#include "MpLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/PeiServicesLib.h"
#include "SevEsApPark.h"
#include "Uefi/UefiSpec.h"

// The copies, assembled from ApStartupCode.S.
extern "C" const UINT8 gMpStartupCode[MP_STARTUP_CODE_SIZE];
extern "C" const UINT8 gMpRelocateApLoop[MP_RELOCATE_AP_LOOP_SIZE];
extern "C" const UINT8 gMpSevEsRelocateApLoop[MP_SEV_ES_RELOCATE_AP_LOOP_SIZE];

namespace {
constexpr UINT64 kEferNxe = 1ull << 11;
constexpr UINT64 kEferLme = 1ull << 8;
constexpr UINT64 kCr4Pae = 1ull << 5;
constexpr UINT64 kCr4La57 = 1ull << 12;
constexpr UINT64 kCr0PeMp = 0x3;
constexpr UINT64 kCr0Pg = 1ull << 31;
constexpr UINT32 kMsrEfer = 0xC0000080;

constexpr UINTN kSwitchToRealNoNxOffset = 661;
constexpr UINTN kSwitchToRealPm16Offset = 839;
constexpr UINTN kSwitchToRealSize = 31;
// The 64-bit entry of the start-up code reads these fields of CPU_MP_DATA at fixed offsets.
static_assert(offsetof(CPU_MP_DATA, CpuCount) == 8 &&
              offsetof(CPU_MP_DATA, MaxLogicalProcessorNumber) == 1064);

[[noreturn]] VOID HaltForever() {
    CpuInterruptsDisable();
    for (;;) {
        CpuHalt();
    }
}

VOID EFIAPI ApEntryOnStack(VOID* Context1, VOID* Context2) {
    ApCommonEntry(static_cast<CPU_MP_DATA*>(Context1), reinterpret_cast<UINTN>(Context2));
}

// The steps of the start-up code, from the 16-bit entry to the call of ApCommonEntry.
VOID EFIAPI StartupCodeSteps(UINT64 BufferStart, UINT32 Bist) {
    auto* Info = reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(BufferStart + MP_STARTUP_CODE_16BIT_SIZE);
    // 16-bit: the GDT image, protection on.
    IA32_DESCRIPTOR Gdtr{};
    CopyMem(&Gdtr, &Info->GdtrProfile, sizeof(Gdtr));
    CpuWriteGdtr(&Gdtr);
    CpuWriteCr0(CpuReadCr0() | kCr0PeMp);
    // 32-bit: execute-disable, PAE (and LA57), CR3, long mode, paging.
    if (Info->EnableExecuteDisable != 0) {
        CpuWriteMsr(kMsrEfer, CpuReadMsr(kMsrEfer) | kEferNxe);
    }
    CpuWriteCr4(CpuReadCr4() | kCr4Pae | (Info->Enable5LevelPaging != 0 ? kCr4La57 : 0));
    CpuWriteCr3(Info->Cr3);
    CpuWriteMsr(kMsrEfer, CpuReadMsr(kMsrEfer) | kEferLme);
    CpuWriteCr0(CpuReadCr0() | kCr0Pg);
    // 64-bit.
    IA32_DESCRIPTOR Idtr{};
    CopyMem(&Idtr, &Info->IdtrProfile, sizeof(Idtr));
    CpuWriteIdtr(&Idtr);
    auto* CpuMpData = reinterpret_cast<CPU_MP_DATA*>(Info->CpuMpData);
    UINT64 Number = 0;
    UINT64 StackTop = 0;
    if (Info->InitFlag == ApInitConfig) {
        InterlockedIncrement64(&Info->NumApsExecuting);
        Number = InterlockedIncrement64(&Info->ApIndex);
        // An AP beyond the processors the buffer was sized for has no stack and no record: it is not
        // counted and touches nothing of the buffer.
        if (Number >= CpuMpData->MaxLogicalProcessorNumber) {
            InterlockedDecrement64(&Info->NumApsExecuting);
            HaltForever();
        }
        StackTop = Info->StackStart + (Number + 1) * Info->StackSize;
        if (Info->SevEsIsEnabled != 0) {
            SevEsApGhcbSetUp(Info, Number);
        }
    } else {
        const UINT32 ApicId = Info->SevEsIsEnabled != 0 ? SevEsApicIdGet() : GetInitialApicId();
        auto* CpuInfo = reinterpret_cast<CPU_INFO_IN_HOB*>(Info->CpuInfo);
        UINT64 Index = 0;
        while (Index < CpuMpData->CpuCount && CpuInfo[Index].InitialApicId != ApicId) {
            ++Index;
        }
        if (Index == CpuMpData->CpuCount) {
            HaltForever();
        }
        Number = Index;
        StackTop = CpuInfo[Index].ApTopOfStack;
    }
    *reinterpret_cast<UINT32*>(StackTop - 16) = Bist;
    if (Info->InitializeFloatingPointUnits != 0) {
        reinterpret_cast<VOID(EFIAPI*)()>(Info->InitializeFloatingPointUnits)();
    }
    CpuStackSwitch(ApEntryOnStack, CpuMpData, reinterpret_cast<VOID*>(Number),
                   reinterpret_cast<VOID*>(StackTop - 16));
}
} // namespace

VOID EFIAPI AsmGetAddressMap(OUT MP_ASSEMBLY_ADDRESS_MAP* AddressMap) {
    AddressMap->RendezvousFunnelAddress = reinterpret_cast<UINTN>(gMpStartupCode);
    AddressMap->ModeEntryOffset = MP_STARTUP_CODE_MODE_ENTRY;
    AddressMap->RendezvousFunnelSize = MP_STARTUP_CODE_SIZE;
    AddressMap->RelocateApLoopFuncAddress = reinterpret_cast<UINTN>(gMpRelocateApLoop);
    AddressMap->RelocateApLoopFuncSize = MP_RELOCATE_AP_LOOP_SIZE;
    AddressMap->ModeTransitionOffset = MP_STARTUP_CODE_16BIT_SIZE;
    AddressMap->SwitchToRealNoNxOffset = kSwitchToRealNoNxOffset;
    AddressMap->SwitchToRealPM16ModeOffset = kSwitchToRealPm16Offset;
    AddressMap->SwitchToRealPM16ModeSize = kSwitchToRealSize;
    AddressMap->SevEsRelocateApLoopFuncAddress = reinterpret_cast<UINTN>(gMpSevEsRelocateApLoop);
    AddressMap->SevEsRelocateApLoopFuncSize = MP_SEV_ES_RELOCATE_AP_LOOP_SIZE;
}

EFI_STATUS EFIAPI CopyStartupCodeHigh(IN OUT CPU_MP_DATA* CpuMpData) {
    const UINTN Size = MP_STARTUP_CODE_SIZE - MP_STARTUP_CODE_16BIT_SIZE;
    EFI_PHYSICAL_ADDRESS High = 0;
    const EFI_STATUS Status = PeiPagesAllocate(EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &High);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    CopyMem(reinterpret_cast<VOID*>(High), gMpStartupCode + MP_STARTUP_CODE_16BIT_SIZE, Size);
    CpuMpData->WakeupBufferHigh = High;
    DEBUG((0x00000040, "AP Vector: non-16-bit = %p/%x\n", reinterpret_cast<VOID*>(High),
           static_cast<UINT32>(Size)));
    return EFI_SUCCESS;
}

// Copies the 16-bit part into the wake-up buffer, announces it, and fills the exchange record behind it.
VOID EFIAPI StartupCodeLowPlace(IN OUT CPU_MP_DATA* CpuMpData) {
    const UINT64 Buffer = CpuMpData->WakeupBuffer;
    CopyMem(reinterpret_cast<VOID*>(Buffer), gMpStartupCode, MP_STARTUP_CODE_16BIT_SIZE);
    CpuAnnounceCode(Buffer, MP_STARTUP_CODE_16BIT_SIZE, StartupCodeSteps);

    auto* Info = reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(CpuMpData->MpCpuExchangeInfo);
    Info->StackStart = CpuMpData->Buffer;
    Info->StackSize = CpuMpData->CpuApStackSize;
    Info->CFunction = reinterpret_cast<UINTN>(ApCommonEntry);
    IA32_DESCRIPTOR Gdtr{};
    IA32_DESCRIPTOR Idtr{};
    CpuReadGdtr(&Gdtr);
    CpuReadIdtr(&Idtr);
    CopyMem(&Info->GdtrProfile, &Gdtr, sizeof(Gdtr));
    CopyMem(&Info->IdtrProfile, &Idtr, sizeof(Idtr));
    Info->BufferStart = Buffer;
    Info->ModeOffset = MP_STARTUP_CODE_MODE_ENTRY;
    Info->ApIndex = 0;
    // The selectors of the boot processor's GDT: its 64-bit code segment, its data segment and the first
    // code segment that is not a long-mode one (the 32-bit step runs there).
    Info->CodeSegment = GdtSelectorFind(Gdtr, TRUE, TRUE, 0x38);
    Info->DataSegment = GdtSelectorFind(Gdtr, FALSE, FALSE, 0x18);
    Info->EnableExecuteDisable = (CpuReadMsr(kMsrEfer) & kEferNxe) != 0 ? 1 : 0;
    Info->Cr3 = CpuReadCr3();
    Info->InitFlag = CpuMpData->InitFlag;
    Info->CpuInfo = CpuMpData->CpuInfoInHob;
    Info->NumApsExecuting = 0;
    Info->CpuMpData = reinterpret_cast<UINTN>(CpuMpData);
    Info->InitializeFloatingPointUnits = 0;
    Info->ModeTransitionMemory = static_cast<UINT32>(CpuMpData->WakeupBufferHigh);
    Info->ModeTransitionSegment = GdtSelectorFind(Gdtr, TRUE, FALSE, 0x10);
    Info->ModeHighMemory = static_cast<UINT32>(CpuMpData->WakeupBufferHigh +
                                               (MP_STARTUP_CODE_MODE_ENTRY - MP_STARTUP_CODE_16BIT_SIZE));
    Info->ModeHighSegment = static_cast<UINT16>(Info->CodeSegment);
    Info->Enable5LevelPaging = (CpuReadCr4() & kCr4La57) != 0 ? 1 : 0;
    Info->SevEsIsEnabled = CpuMpData->SevEsIsEnabled;
    Info->SevSnpIsEnabled = CpuMpData->SevSnpIsEnabled;
    Info->GhcbBase = CpuMpData->GhcbBase;
    Info->ExtTopoAvail = 0;
}
