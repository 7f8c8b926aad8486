// MpInitLibInitialize on the boot processor: lays out the processor data, counts the APs with a broadcast
// start-up, sorts the processors by APIC ID and publishes the hand-off HOBs.
#include "MpInit.h"

#include "ApPark.h"
#include "MpBuildSettings.h"
#include "SevGuestFlags.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MicrocodeLib.h"
#include "Library/PeiHobLib.h"

namespace {
// Builds the processor record in a buffer from MpBufferAllocate and fills it in one of three ways:
// from the hand-off HOBs of an earlier phase, by waking and counting the APs, or with the boot
// processor alone. Processor data sits in two parallel arrays, reached through MpCpuInfo and
// MpApData, that share one index, so code that reorders one must reorder the other. InitFlag and
// FinishedCount track the APs while they are brought in. Microcode and MTRRs follow unless the APs
// were taken over, and the HOBs carry the APIC IDs, health and wake-up addresses from which a
// later phase can do the same hand-off.
constexpr UINT32 kDebugInfo = 0x00000040;
// 0xFFF8 is the largest multiple of 8 that a 16-bit HOB length can hold. Less 24 bytes of GUID HOB
// header and 8 of MP_HAND_OFF, 65,496 bytes remain, exactly 2,729 records of 24 bytes.
constexpr UINTN kHandOffRecordsPerHob = (0xFFF8 - 24 - 8) / 24;
static_assert(kHandOffRecordsPerHob == 2729);

// A selection sort with at most one swap per position: APIC IDs 0, 4, 2 need a single swap, of
// entries 1 and 2. The APs must be waiting, since their entries move in memory while it runs.
VOID SortApicId(CPU_MP_DATA* CpuMpData) {
    const UINT32 Count = CpuMpData->CpuCount;
    for (UINT32 Index = 0; Index + 1 < Count; ++Index) {
        UINT32 Smallest = Index;
        for (UINT32 Other = Index + 1; Other < Count; ++Other) {
            if (MpCpuInfo(CpuMpData, Other)->ApicId < MpCpuInfo(CpuMpData, Smallest)->ApicId) {
                Smallest = Other;
            }
        }
        if (Smallest != Index) {
            CPU_INFO_IN_HOB Info;
            CopyMem(&Info, MpCpuInfo(CpuMpData, Index), sizeof(Info));
            CopyMem(MpCpuInfo(CpuMpData, Index), MpCpuInfo(CpuMpData, Smallest), sizeof(Info));
            CopyMem(MpCpuInfo(CpuMpData, Smallest), &Info, sizeof(Info));
            // Each AP keeps its signal word (the entry carries its address): one that waits in its loop
            // since counting watches the word it took then.
            CPU_AP_DATA* A = MpApData(CpuMpData, Index);
            CPU_AP_DATA* B = MpApData(CpuMpData, Smallest);
            CPU_AP_DATA Data;
            CopyMem(&Data, A, sizeof(Data));
            CopyMem(A, B, sizeof(Data));
            CopyMem(B, &Data, sizeof(Data));
        }
    }
    // The sort may have moved the boot processor away from entry 0, so its number is looked up
    // again by APIC ID.
    const UINT32 BspApicId = GetInitialApicId();
    for (UINT32 Index = 0; Index < Count; ++Index) {
        if (MpCpuInfo(CpuMpData, Index)->ApicId == BspApicId) {
            CpuMpData->BspNumber = Index;
        }
    }
}
// Each processor's patch as an offset into the region (all ones without one).
VOID MicrocodePatchHobBuild(CPU_MP_DATA* CpuMpData) {
    // The payload starts with the region's address and size (8 bytes each), the processor count
    // (4) and 4 bytes left zero, which puts the 8-byte offsets at 24. Three processors take 48
    // bytes.
    const UINTN Size = 24 + sizeof(UINT64) * CpuMpData->CpuCount;
    auto* Data = static_cast<UINT8*>(GuidHobBuild(&gMicrocodePatchHobGuid, Size));
    if (Data == NULL) {
        ASSERT(Data != NULL);
        return;
    }
    ZeroMem(Data, Size);
    CopyMem(Data, &CpuMpData->MicrocodePatchAddress, sizeof(UINT64));
    CopyMem(Data + 8, &CpuMpData->MicrocodePatchRegionSize, sizeof(UINT64));
    CopyMem(Data + 16, &CpuMpData->CpuCount, sizeof(UINT32));
    for (UINT32 Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        const UINT64 Patch = MpApData(CpuMpData, Index)->MicrocodeEntryAddr;
        // Offset 0 is a valid answer, for a patch at the very start of the region, so "no patch"
        // needs a value of its own.
        const UINT64 Offset = Patch == 0 ? MAX_UINT64 : Patch - CpuMpData->MicrocodePatchAddress;
        CopyMem(Data + 24 + sizeof(UINT64) * Index, &Offset, sizeof(Offset));
    }
}
VOID EFIAPI ApFuncEnableX2Apic(IN OUT VOID* Buffer) {
    (void)Buffer;
    SetApicMode(LOCAL_APIC_MODE_X2APIC);
}

// An xAPIC addresses at most APIC ID 254 (255 is the broadcast) and 255 processors: beyond that every
// processor goes to x2APIC mode before the sort.
VOID X2ApicForceWhenNeeded(CPU_MP_DATA* CpuMpData) {
    // A boot processor that did not start in xAPIC mode needs no forced switch. The mode was saved
    // in the record before the APs were started.
    if (CpuMpData->InitialBspApicMode != LOCAL_APIC_MODE_XAPIC) {
        return;
    }
    // Either condition is enough: 256 processors force the switch whatever their IDs, and so does
    // a single ID of 300 among ten processors.
    bool Force = CpuMpData->CpuCount > 255;
    for (UINT32 Index = 0; Index < CpuMpData->CpuCount && !Force; ++Index) {
        Force = MpCpuInfo(CpuMpData, Index)->InitialApicId > 254;
    }
    if (!Force) {
        return;
    }
    DEBUG((kDebugInfo, "Force x2APIC mode!\n"));
    // The order matters: the APs are woken while the boot processor is still in xAPIC mode, and it
    // changes its own mode only after waiting for them. CpuCount - 1 leaves the boot processor out
    // of the number to wait for.
    WakeProcessors(CpuMpData, TRUE, 0, ApFuncEnableX2Apic, NULL, TRUE);
    TimedWaitForApFinish(CpuMpData, CpuMpData->CpuCount - 1, 0);
    SetApicMode(LOCAL_APIC_MODE_X2APIC);
    // The wake-up changed the processors' states; they go back to idle so that later wake-ups
    // start from a known state.
    for (UINT32 Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        SetProcessorState(MpApData(CpuMpData, Index), CpuStateIdle);
    }
}

// The records of an MpHandOff HOB that lie inside it: a count beyond the HOB's length is cut to what it
// holds.
UINT32 HandOffRecordCount(CONST VOID* Hob) {
    const UINTN Length = static_cast<CONST EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength;
    // CpuCount may only be read once the HOB is known to contain the MP_HAND_OFF header.
    if (Length < sizeof(EFI_HOB_GUID_TYPE) + sizeof(MP_HAND_OFF)) {
        return 0;
    }
    const auto* HandOff =
        reinterpret_cast<CONST MP_HAND_OFF*>(static_cast<CONST UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE));
    // A HOB of 128 bytes leaves 128 - 24 - 8 = 96 bytes, or 4 records; a CpuCount of 10 is then
    // cut to 4.
    const UINTN Fit = (Length - sizeof(EFI_HOB_GUID_TYPE) - sizeof(MP_HAND_OFF)) / sizeof(PROCESSOR_HAND_OFF);
    return HandOff->CpuCount < Fit ? HandOff->CpuCount : static_cast<UINT32>(Fit);
}

CONST MP_HAND_OFF* HandOffData(CONST VOID* Hob) {
    return reinterpret_cast<CONST MP_HAND_OFF*>(static_cast<CONST UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE));
}

VOID* NextHandOff(VOID* Hob) {
    // The search resumes at the end of this HOB, found through its own length; starting at Hob
    // itself would return the same one again.
    return NextGuidHobFind(&gMpHandOffGuid,
                           static_cast<UINT8*>(Hob) + static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength);
}

// The processors the MpHandOff HOBs hand over, in HOB-list order; 0 without such HOBs. FALSE when a HOB does
// not continue the numbering of the one before.
BOOLEAN HandOffProcessorCount(UINT32* Count) {
    UINT32 MaxLogicalProcessorNumber = 0;
    for (VOID* Hob = FirstGuidHobFind(&gMpHandOffGuid); Hob != NULL; Hob = NextHandOff(Hob)) {
        const UINT32 Records = HandOffRecordCount(Hob);
        DEBUG((kDebugInfo, "%a: ProcessorIndex=%u CpuCount=%u\n", "MpInitLibInitialize",
               HandOffData(Hob)->ProcessorIndex, Records));
        // HOBs at indexes 0 and 2729 with 2,729 and 100 records add up to 2,829 processors; in the
        // reverse order the first one already fails. Since the sum uses the cut record counts, a
        // truncated HOB makes the next one fail here as well.
        if (MaxLogicalProcessorNumber != HandOffData(Hob)->ProcessorIndex) {
            ReportAssert(__FILE__, __LINE__, "MaxLogicalProcessorNumber == MpHandOff->ProcessorIndex");
            return FALSE;
        }
        MaxLogicalProcessorNumber += Records;
    }
    *Count = MaxLogicalProcessorNumber;
    return TRUE;
}

// The handed-over processors become the record's: each one's APIC ID, health and stack top. *TakeOver is
// set when they wait in 64-bit code for the record to take them over.
BOOLEAN HandOffTake(CPU_MP_DATA* CpuMpData, BOOLEAN* TakeOver) {
    *TakeOver = FALSE;
    if (CpuMpData->UseSevEsAPMethod) {
        // APs parked in the reset hold by the earlier instance come back to this record when woken.
        CPU_MP_DATA* Previous = GetCpuMpDataAddress();
        if (Previous == NULL) {
            DEBUG((0x80000000, "%a: the parked SEV-ES APs' record is not found\n", "MpInitLibInitialize"));
            ReportAssert(__FILE__, __LINE__, "CpuMpData != ((void *) 0)");
            return FALSE;
        }
        // Done before PublishCpuMpDataHobs adds a HOB with the address of the new record, and
        // before any AP is woken.
        Previous->NewCpuMpData = reinterpret_cast<UINTN>(CpuMpData);
    }
    // The processors are already known from the HOBs, so the counting state ApInitConfig is never
    // entered on this path.
    CpuMpData->InitFlag = ApInitDone;
    UINT32 Number = 0;
    for (VOID* Hob = FirstGuidHobFind(&gMpHandOffGuid); Hob != NULL; Hob = NextHandOff(Hob)) {
        const UINT32 Records = HandOffRecordCount(Hob);
        const auto* Record = reinterpret_cast<CONST PROCESSOR_HAND_OFF*>(HandOffData(Hob) + 1);
        // The second bound protects the arrays, which were allocated for exactly the number of
        // processors that HandOffProcessorCount returned.
        for (UINT32 Index = 0; Index < Records && Number < CpuMpData->MaxLogicalProcessorNumber;
             ++Index, ++Number) {
            CPU_INFO_IN_HOB* Info = MpCpuInfo(CpuMpData, Number);
            Info->InitialApicId = Record[Index].ApicId;
            Info->ApicId = Record[Index].ApicId;
            Info->Health = Record[Index].Health;
            // The stack belongs to this record's buffer, not to the earlier phase: with 32 KiB
            // stacks, processor 2 gets the top at Buffer + 0x18000.
            Info->ApTopOfStack = MpStackTop(CpuMpData, Number);
            CPU_AP_DATA* ApData = MpApData(CpuMpData, Number);
            ApData->CpuHealthy = Record[Index].Health == 0 ? TRUE : FALSE;
            ApData->ApFunction = 0;
            // The hand-off order is kept and not sorted again, so the boot processor's number is
            // picked up while copying.
            if (Record[Index].ApicId == GetInitialApicId()) {
                CpuMpData->BspNumber = Number;
            }
        }
    }
    CpuMpData->CpuCount = Number;
    VOID* ConfigHob = FirstGuidHobFind(&gMpHandOffConfigGuid);
    if (ConfigHob == NULL || static_cast<EFI_HOB_GENERIC_HEADER*>(ConfigHob)->HobLength <
                                 sizeof(EFI_HOB_GUID_TYPE) + sizeof(MP_HAND_OFF_CONFIG)) {
        DEBUG((0x80000000, "%a: at least one MpHandOff HOB, but no MpHandOffConfig HOB\n",
               "MpInitLibInitialize"));
        ReportAssert(__FILE__, __LINE__, "MpHandOffConfig != ((void *) 0)");
        return FALSE;
    }
    const auto* Config = reinterpret_cast<CONST MP_HAND_OFF_CONFIG*>(static_cast<UINT8*>(ConfigHob) +
                                                                     sizeof(EFI_HOB_GUID_TYPE));
    DEBUG((kDebugInfo, "FirstMpHandOff->WaitLoopExecutionMode: %04d, sizeof (VOID *): %04d\n",
           Config->WaitLoopExecutionMode, static_cast<UINT32>(sizeof(VOID*))));
    // The mode is the pointer size of the code in which the APs wait. A value of 8 means they can
    // jump straight to a 64-bit procedure; another value, such as the 0 published for halted APs,
    // leads to the INIT-SIPI-SIPI path below.
    if (Config->WaitLoopExecutionMode == sizeof(VOID*)) {
        // Taken over, the APs wait in this build's loop: it must be one they leave by their signal words.
        if (CpuMpData->ApLoopMode == ApInHltLoop) {
            ReportAssert(__FILE__, __LINE__, "CpuMpData->ApLoopMode != ApInHltLoop");
            return FALSE;
        }
        *TakeOver = TRUE;
        return TRUE;
    }
    // The APs stay where the earlier phase left them, so the next wake-up has to restart them
    // through the reset vector rather than signal them, even if this build's loop is not HLT.
    CpuMpData->WakeUpByInitSipiSipi = 1;
    return TRUE;
}

// The APs an earlier phase left in its 64-bit wait loop join this record: each one's procedure becomes
// ApTakeOverEntry and its signal word the configured start-up signal; it switches to its stack here and
// waits in this build's loop.
VOID ApsTakeOver(CPU_MP_DATA* CpuMpData) {
    // Cleared before an AP is signalled, because the last wait below compares it with the number
    // of APs.
    CpuMpData->FinishedCount = 0;
    constexpr UINT32 kMsrEfer = 0xC0000080;
    constexpr UINT64 kEferNxe = 1ull << 11;
    // Records whether the boot processor runs with EFER.NXE set (bit 11), so the setting is in the
    // record before the APs switch over.
    CpuMpData->EnableExecuteDisableForSwitchContext = (CpuReadMsr(kMsrEfer) & kEferNxe) != 0 ? 1 : 0;
    // The earlier phase's records, read before this record's HOBs join them.
    VOID* First = FirstGuidHobFind(&gMpHandOffGuid);
    const auto* Config = reinterpret_cast<CONST MP_HAND_OFF_CONFIG*>(
        static_cast<UINT8*>(FirstGuidHobFind(&gMpHandOffConfigGuid)) + sizeof(EFI_HOB_GUID_TYPE));
    const UINT32 Signal = Config->StartupSignalValue;
    // Preparation and publication both finish before the first signal is written, since an AP may
    // start running ApTakeOverEntry the moment it sees its word.
    ApTakeOverPrepare(CpuMpData);
    PublishCpuMpDataHobs(CpuMpData);
    UINT32 Number = 0;
    // PublishCpuMpDataHobs has just added HOBs with the same GUID, and NextHandOff would walk on
    // into them. The limit of CpuCount ends the walk after the earlier phase's records.
    for (VOID* Hob = First; Hob != NULL && Number < CpuMpData->CpuCount; Hob = NextHandOff(Hob)) {
        const UINT32 Records = HandOffRecordCount(Hob);
        const auto* Record = reinterpret_cast<CONST PROCESSOR_HAND_OFF*>(HandOffData(Hob) + 1);
        for (UINT32 Index = 0; Index < Records && Number < CpuMpData->CpuCount; ++Index, ++Number) {
            // The boot processor is running this code and waits for no signal, but its record
            // still uses up a number. For the others the procedure is stored before the signal,
            // because an AP acts on the signal and must then find the new procedure; the volatile
            // writes keep the compiler from swapping them.
            if (Number == CpuMpData->BspNumber) {
                continue;
            }
            *reinterpret_cast<volatile UINT64*>(Record[Index].StartupProcedureAddress) =
                reinterpret_cast<UINTN>(ApTakeOverEntry);
            *reinterpret_cast<volatile UINT32*>(Record[Index].StartupSignalAddress) = Signal;
        }
    }
    Number = 0;
    for (VOID* Hob = First; Hob != NULL && Number < CpuMpData->CpuCount; Hob = NextHandOff(Hob)) {
        const UINT32 Records = HandOffRecordCount(Hob);
        const auto* Record = reinterpret_cast<CONST PROCESSOR_HAND_OFF*>(HandOffData(Hob) + 1);
        for (UINT32 Index = 0; Index < Records && Number < CpuMpData->CpuCount; ++Index, ++Number) {
            auto* Word = reinterpret_cast<volatile UINT32*>(Record[Index].StartupSignalAddress);
            // A word that has returned to 0 shows that the signal was consumed. This pass checks
            // the earlier phase's words, while the next wait counts arrivals in this record.
            while (Number != CpuMpData->BspNumber && *Word != 0) {
                CpuPause();
            }
        }
    }
    while (CpuMpData->FinishedCount < CpuMpData->CpuCount - 1) {
        CpuPause();
    }
    for (UINT32 Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        SetProcessorState(MpApData(CpuMpData, Index), CpuStateIdle);
    }
}

// Microcode on every processor and the boot processor's MTRRs on every AP, and what each processor runs.
VOID MicrocodeAndMtrrsLoad(CPU_MP_DATA* CpuMpData) {
    // The patch region must be known before the processors are synchronised. The loop afterwards
    // only reports: a mismatch between running and expected revision is logged, not acted on.
    GetMicrocodePatchInfoFromHob(CpuMpData);
    SyncMicrocodeAndMtrrs(CpuMpData);
    for (UINT32 Index = 0; Index < CpuMpData->CpuCount; ++Index) {
        const CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
        const UINT32 Expected =
            ApData->MicrocodeEntryAddr == 0
                ? 0
                : reinterpret_cast<const CPU_MICROCODE_HEADER*>(ApData->MicrocodeEntryAddr)->UpdateRevision;
        DEBUG((kDebugInfo, "CPU[%04d]: Microcode revision = %08x, expected = %08x\n", Index,
               ApData->MicrocodeRevision, Expected));
    }
}
} // namespace

VOID EFIAPI PublishCpuMpDataHobs(IN CPU_MP_DATA* CpuMpData) {
    // A halted AP does not watch memory, so its signal and procedure addresses are published as 0
    // and the mode as 0, which HandOffTake answers with INIT-SIPI-SIPI.
    const bool Halting = CpuMpData->ApLoopMode == ApInHltLoop;
    // 3,000 processors give two HOBs, 2,729 records at index 0 and 271 at index 2729, which is the
    // continuity HandOffProcessorCount checks.
    for (UINT32 First = 0; First < CpuMpData->CpuCount; First += kHandOffRecordsPerHob) {
        const UINT32 Count = CpuMpData->CpuCount - First < kHandOffRecordsPerHob
                                 ? CpuMpData->CpuCount - First
                                 : static_cast<UINT32>(kHandOffRecordsPerHob);
        auto* HandOff = static_cast<MP_HAND_OFF*>(
            GuidHobBuild(&gMpHandOffGuid, sizeof(MP_HAND_OFF) + sizeof(PROCESSOR_HAND_OFF) * Count));
        if (HandOff == NULL) {
            ASSERT(HandOff != NULL);
            return;
        }
        HandOff->ProcessorIndex = First;
        HandOff->CpuCount = Count;
        auto* Records = reinterpret_cast<PROCESSOR_HAND_OFF*>(HandOff + 1);
        for (UINT32 Index = 0; Index < Count; ++Index) {
            const CPU_INFO_IN_HOB* Info = MpCpuInfo(CpuMpData, First + Index);
            CPU_AP_DATA* ApData = MpApData(CpuMpData, First + Index);
            Records[Index].ApicId = Info->ApicId;
            Records[Index].Health = Info->Health;
            Records[Index].StartupSignalAddress = Halting ? 0 : ApData->StartupApSignal;
            // This is the address of the field, not its content: the next phase stores its own
            // procedure there, just as ApsTakeOver does with the records it receives.
            Records[Index].StartupProcedureAddress =
                Halting ? 0 : reinterpret_cast<UINTN>(&ApData->ApFunction);
        }
    }
    auto* Config =
        static_cast<MP_HAND_OFF_CONFIG*>(GuidHobBuild(&gMpHandOffConfigGuid, sizeof(MP_HAND_OFF_CONFIG)));
    if (Config != NULL) {
        // Mode and signal value must match the wait loop the APs are really in, since the next
        // phase writes this value into their signal words.
        Config->WaitLoopExecutionMode = Halting ? 0 : sizeof(VOID*);
        Config->StartupSignalValue = Halting ? 0 : MP_HAND_OFF_SIGNAL;
    }
    auto* Address = static_cast<UINT64*>(GuidHobBuild(&gMpInitLibCpuMpDataHobGuid, sizeof(UINT64)));
    if (Address != NULL) {
        *Address = reinterpret_cast<UINTN>(CpuMpData);
    }
}

EFI_STATUS EFIAPI MpInitLibInitialize(IN UINT32 MaxLogicalProcessorNumber,
                                      OUT CPU_MP_DATA** Result OPTIONAL) {
    // The hand-off HOBs are checked before anything is allocated. A count from them replaces the
    // caller's maximum, so the buffer fits the processors that are already running.
    UINT32 HandedOver = 0;
    if (!HandOffProcessorCount(&HandedOver)) {
        return EFI_INVALID_PARAMETER;
    }
    if (HandedOver != 0) {
        MaxLogicalProcessorNumber = HandedOver;
    }
    ASSERT(MaxLogicalProcessorNumber != 0);
    if (MaxLogicalProcessorNumber == 0) {
        return EFI_INVALID_PARAMETER;
    }
    IA32_DESCRIPTOR Idtr{};
    // The buffer holds a copy of the IDT, so its limit has to be known before the allocation is
    // sized.
    CpuReadIdtr(&Idtr);
    CPU_MP_DATA* CpuMpData = MpBufferAllocate(MaxLogicalProcessorNumber, Idtr.Limit);
    if (CpuMpData == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    AsmGetAddressMap(&CpuMpData->AddressMap);
    CpuMpData->WakeupBuffer = MP_NO_BUFFER;
    CpuMpData->SevEsAPBuffer = MP_NO_BUFFER;
    CpuMpData->SevEsAPResetStackStart = MP_NO_BUFFER;
    SevGuestFlagsSet(CpuMpData);
    const MP_BUILD_SETTINGS* Settings = MpBuildSettings();
    CpuMpData->GhcbBase = Settings->GhcbBase;
    if (CpuMpData->SevSnpIsEnabled != 0) {
        // SEV-SNP APs are created by the hypervisor: it must offer SEV-SNP and AP creation.
        constexpr UINT64 kSnpFeatures = 0x00000001 | 0x00000002;
        if ((Settings->GhcbHypervisorFeatures & kSnpFeatures) != kSnpFeatures) {
            ReportAssert(__FILE__, __LINE__,
                         "(LibPcdGet64(18U) & (0x00000001 | 0x00000002)) == (0x00000001 | 0x00000002)");
        }
    }
    CpuMpData->BspNumber = 0;

    // The boot processor takes entry 0 for now. The sort or the hand-off may give it another
    // number later; on the single-processor path it stays there.
    CPU_INFO_IN_HOB* Bsp = MpCpuInfo(CpuMpData, 0);
    Bsp->InitialApicId = GetInitialApicId();
    Bsp->ApicId = ReadApicId();
    Bsp->ApTopOfStack = MpStackTop(CpuMpData, 0);
    MpApData(CpuMpData, 0)->CpuHealthy = TRUE;

    CpuMpData->ApLoopMode = Settings->ApLoopMode;
    CpuMpData->ApTargetCState = Settings->ApTargetCState;
    DEBUG((kDebugInfo, "AP Loop Mode is %d\n", CpuMpData->ApLoopMode));
    // An AP in HLT cannot notice a changed signal word, so each wake-up must send it
    // INIT-SIPI-SIPI; the other loops can be left by memory alone. HandOffTake may still set this
    // to 1 later.
    CpuMpData->WakeUpByInitSipiSipi = CpuMpData->ApLoopMode == ApInHltLoop ? 1 : 0;
    // The start-up code must be in place before the first wake-up below.
    if (EFI_ERROR(CopyStartupCodeHigh(CpuMpData))) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Saved before the code below can change the mode; X2ApicForceWhenNeeded decides by this
    // value.
    CpuMpData->InitialBspApicMode = GetLocalApicMode();
    ProgramVirtualWireMode();
    CpuMpData->CurrentTimerCount = GetApicTimerInitCount();
    UINTN DivideValue = 0;
    BOOLEAN Periodic = FALSE;
    UINT8 Vector = 0;
    GetApicTimerState(&DivideValue, &Periodic, &Vector);
    CpuMpData->DivideValue = DivideValue;
    CpuMpData->PeriodicMode = Periodic;
    CpuMpData->Vector = Vector;
    CpuMpData->TimerInterruptState = GetApicTimerInterruptState();

    BOOLEAN TakeOver = FALSE;
    if (HandedOver != 0) {
        if (!HandOffTake(CpuMpData, &TakeOver)) {
            return EFI_INVALID_PARAMETER;
        }
        if (TakeOver) {
            ApsTakeOver(CpuMpData);
        }
    } else if (MaxLogicalProcessorNumber > 1) {
        CpuMpData->InitFlag = ApInitConfig;
        WakeProcessors(CpuMpData, TRUE, 0, NULL, NULL, TRUE);
        // FinishedCount covers the APs that reported in, and the boot processor is added: three
        // APs make CpuCount 4. The count is set before InitFlag leaves the counting state, and the
        // x2APIC check and the sort both depend on it.
        CpuMpData->CpuCount = CpuMpData->FinishedCount + 1;
        CpuMpData->InitFlag = ApInitDone;
        ASSERT(CpuMpData->CpuCount <= MaxLogicalProcessorNumber);
        X2ApicForceWhenNeeded(CpuMpData);
        DEBUG((kDebugInfo, "APIC MODE is %d\n", static_cast<UINT32>(GetLocalApicMode())));
        SortApicId(CpuMpData);
        DEBUG((kDebugInfo, "MpInitLib: Find %d processors in system.\n", CpuMpData->CpuCount));
    } else {
        CpuMpData->InitFlag = ApInitDone;
    }
    if (!TakeOver) {
        MicrocodeAndMtrrsLoad(CpuMpData);
    }
    // Follows the microcode step because the offsets come from the patch addresses stored for each
    // processor there.
    MicrocodePatchHobBuild(CpuMpData);
    // The take-over published the HOBs already (before the APs joined): a second set would restart the
    // processor numbering that the next reader checks for continuity.
    if (!TakeOver) {
        PublishCpuMpDataHobs(CpuMpData);
    }
    ApParkAreaReserve(CpuMpData);
    if (Result != NULL) {
        *Result = CpuMpData;
    }
    return EFI_SUCCESS;
}
