// The one way the boot processor starts code on APs: by INIT-SIPI-SIPI through the wake-up buffer (while
// the processors are counted, and whenever the APs wait in HLT), or by their signal words alone.
#include "MpLib.h"

#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "MpTimeout.h"
#include "SevApJumpTable.h"
#include "SevEsApPark.h"
#include "SevSnpApCreation.h"

namespace {
// ACPI timer ticks per second, used to turn elapsed ticks into microseconds for the debug message.
constexpr UINT32 kTimerFrequency = 3579545;

// False when there is no low memory to start APs in: the start-up code would be copied to all ones.
bool WakeupBufferPrepare(CPU_MP_DATA* CpuMpData) {
    // The search runs until it succeeds once; later starts reuse the address. A failure leaves
    // WakeupBuffer at MP_NO_BUFFER, so the next call tries again.
    if (CpuMpData->WakeupBuffer == MP_NO_BUFFER) {
        // Parked SEV-ES APs come back through the wake-up buffer on a reset stack right below it.
        UINT64 SevEsLimit = MAX_UINT64;
        UINT64* Limit = CpuMpData->UseSevEsAPMethod ? &SevEsLimit : NULL;
        const UINT64 Buffer = FindWakeBuffer(CpuMpData->BackupBufferSize, Limit);
        if (Buffer == MP_NO_BUFFER) {
            DEBUG((0x80000000, "%a: no wake-up buffer below 1 MiB, the APs are not started\n",
                   "WakeProcessors"));
            return false;
        }
        if (Limit != NULL) {
            const UINTN StackSize = CpuMpData->MaxLogicalProcessorNumber * SEV_ES_AP_RESET_STACK_SIZE;
            // The first search lowered the limit to Buffer, so this one looks only beneath it. The
            // area holds one reset stack for each possible processor.
            const UINT64 Stacks = FindWakeBuffer(StackSize, Limit);
            if (Stacks == MP_NO_BUFFER || Stacks + StackSize > Buffer) {
                DEBUG((0x80000000, "SEV-ES AP reset stack is not below wakeup buffer\n"));
                ReportAssert(__FILE__, __LINE__, "FALSE");
                return false;
            }
            // Stacks grow downwards, so the field holds the end of the area: stacks at 0x9B000
            // with a size of 0x1800 give 0x9D000.
            CpuMpData->SevEsAPResetStackStart = Stacks + ALIGN_VALUE(StackSize, EFI_PAGE_SIZE);
        }
        CpuMpData->WakeupBuffer = Buffer;
        CpuMpData->MpCpuExchangeInfo = CpuMpData->WakeupBuffer + MP_STARTUP_CODE_16BIT_SIZE;
        DEBUG((0x00000040, "AP Vector: 16-bit = %p/%x, ExchangeInfo = %p/%x\n",
               reinterpret_cast<VOID*>(CpuMpData->WakeupBuffer),
               static_cast<UINT32>(MP_STARTUP_CODE_16BIT_SIZE),
               reinterpret_cast<VOID*>(CpuMpData->MpCpuExchangeInfo),
               static_cast<UINT32>(sizeof(MP_CPU_EXCHANGE_INFO))));
    }
    // The borrowed memory is saved on each reset-vector start, not just the first, because its
    // owner may have changed it since. It must happen before the start-up code is placed over it.
    CopyMem(reinterpret_cast<VOID*>(CpuMpData->BackupBuffer),
            reinterpret_cast<VOID*>(CpuMpData->WakeupBuffer), CpuMpData->BackupBufferSize);
    if (CpuMpData->SevEsAPBuffer == MP_NO_BUFFER) {
        CpuMpData->SevEsAPBuffer = 0;
    }
    StartupCodeLowPlace(CpuMpData);
    return true;
}

// The boot processor is never woken by this path, and a disabled AP only on request. Signalling
// and waiting share this test, so the wait covers the APs that were signalled.
bool ApWakeable(CPU_MP_DATA* CpuMpData, UINTN Index, BOOLEAN WakeUpDisabledAps) {
    return Index != CpuMpData->BspNumber &&
           (WakeUpDisabledAps || MpApData(CpuMpData, Index)->State != CpuStateDisabled);
}

// Under SEV-SNP the APs are created from VMSAs: always once counted, and while counting when the SEV-SNP
// APIC ID HOB names them (without it they go through INIT-SIPI-SIPI).
bool SevSnpCreatesAps(CPU_MP_DATA* CpuMpData) {
    if (CpuMpData->SevSnpIsEnabled == 0) {
        return false;
    }
    UINT32 Count = 0;
    return CpuMpData->InitFlag == ApInitDone || SevSnpApicIds(&Count) != NULL;
}

// A reset-vector start of one AP (ApicId) or of all but the boot processor (ProcessorNumber MAX_UINTN).
VOID ResetVectorStartAps(CPU_MP_DATA* CpuMpData, UINTN ProcessorNumber) {
    if (SevSnpCreatesAps(CpuMpData)) {
        SevSnpStartAps(CpuMpData, ProcessorNumber);
        return;
    }
    // The jump table has to point at the buffer before the IPIs go out, since an AP may start as
    // soon as they arrive.
    if (CpuMpData->SevEsIsEnabled) {
        PointApJumpTable(CpuMpData->WakeupBuffer);
    }
    const UINT32 StartupRoutine = static_cast<UINT32>(CpuMpData->WakeupBuffer);
    if (ProcessorNumber == MAX_UINTN) {
        SendInitSipiSipiAllExcludingSelf(StartupRoutine);
    } else {
        SendInitSipiSipi(MpCpuInfo(CpuMpData, ProcessorNumber)->ApicId, StartupRoutine);
    }
}

// Exchanging the signal value for itself never changes the word, so this is an atomic read. The
// loop ends when the AP replaces the value to show that it has woken, not when its procedure is
// done.
VOID WaitApWakeup(volatile UINT32* Signal) {
    while (InterlockedCompareExchange32(Signal, MP_STARTUP_AP_SIGNAL, MP_STARTUP_AP_SIGNAL) ==
           MP_STARTUP_AP_SIGNAL) {
        CpuPause();
    }
}
} // namespace

// A limit of 0 waits without end. Otherwise the wait may give up silently: no status is returned,
// so a caller who needs to know must compare FinishedCount itself.
VOID EFIAPI TimedWaitForApFinish(IN CPU_MP_DATA* CpuMpData, IN UINT32 FinishedApLimit, IN UINT32 TimeLimit) {
    if (TimeLimit == 0) {
        while (CpuMpData->FinishedCount < FinishedApLimit) {
            CpuPause();
        }
        return;
    }
    UINT32 Last = 0;
    // TimeoutElapsed adds the ticks since Last to Total on each poll, so the polling loop has to
    // keep calling it.
    const UINT64 Expected = StartTimeout(TimeLimit, &Last);
    UINT64 Total = 0;
    while (CpuMpData->FinishedCount < FinishedApLimit && !TimeoutElapsed(Expected, &Total, &Last)) {
        CpuPause();
    }
    if (CpuMpData->FinishedCount >= FinishedApLimit) {
        DEBUG((0x00400000, "%a: reached FinishedApLimit=%u in %Lu microseconds\n", "TimedWaitForApFinish",
               FinishedApLimit, Total * 1000000 / kTimerFrequency));
    }
}

VOID EFIAPI WakeProcessors(IN CPU_MP_DATA* CpuMpData, IN BOOLEAN Broadcast, IN UINTN ProcessorNumber,
                           IN EFI_AP_PROCEDURE Procedure OPTIONAL, IN VOID* ProcedureArgument OPTIONAL,
                           IN BOOLEAN WakeUpDisabledAps) {
    // Cleared before any AP is started, so that a count left by the previous wake-up cannot
    // satisfy the next wait.
    CpuMpData->FinishedCount = 0;
    const bool ResetVectorStart = CpuMpData->WakeUpByInitSipiSipi != 0 || CpuMpData->InitFlag == ApInitConfig;
    // On failure no AP has been given work or a signal, and the caller gets no status.
    if (ResetVectorStart && !WakeupBufferPrepare(CpuMpData)) {
        return;
    }
    if (CpuMpData->ApLoopMode == ApInMwaitLoop) {
        CpuMpData->ApTargetCState = 0;
    }
    // Read only after WakeupBufferPrepare, which sets this address on the first start.
    auto* Info = reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(CpuMpData->MpCpuExchangeInfo);
    if (Broadcast) {
        for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
            if (!ApWakeable(CpuMpData, Index, WakeUpDisabledAps)) {
                continue;
            }
            CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
            // The procedure and argument are stored before the signal, because the AP may act on
            // them as soon as it sees the signal word.
            ApData->ApFunction = reinterpret_cast<UINTN>(Procedure);
            ApData->ApFunctionArgument = reinterpret_cast<UINTN>(ProcedureArgument);
            SetProcessorState(ApData, CpuStateReady);
            // While the processors are being counted no signal is written; the APs arrive through
            // the reset vector alone.
            if (CpuMpData->InitFlag == ApInitDone) {
                *reinterpret_cast<volatile UINT32*>(ApData->StartupApSignal) = MP_STARTUP_AP_SIGNAL;
            }
        }
        if (ResetVectorStart) {
            ResetVectorStartAps(CpuMpData, MAX_UINTN);
        }
        if (CpuMpData->InitFlag == ApInitConfig) {
            // The boot processor does not count itself: with a maximum of 4 the wait ends early at
            // 3 finished APs, otherwise after 50,000 microseconds. The loop after it has no time
            // limit and lets APs that already started leave the start-up code before the buffer is
            // restored.
            TimedWaitForApFinish(CpuMpData, CpuMpData->MaxLogicalProcessorNumber - 1, 50000);
            while (Info->NumApsExecuting != 0) {
                CpuPause();
            }
        } else {
            for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
                if (ApWakeable(CpuMpData, Index, WakeUpDisabledAps)) {
                    WaitApWakeup(
                        reinterpret_cast<volatile UINT32*>(MpApData(CpuMpData, Index)->StartupApSignal));
                }
            }
        }
    } else {
        CPU_AP_DATA* ApData = MpApData(CpuMpData, ProcessorNumber);
        ApData->ApFunction = reinterpret_cast<UINTN>(Procedure);
        ApData->ApFunctionArgument = reinterpret_cast<UINTN>(ProcedureArgument);
        SetProcessorState(ApData, CpuStateReady);
        // Starting a single AP relies on its signal word, which is only used once counting is
        // done.
        ASSERT(CpuMpData->InitFlag == ApInitDone);
        auto* Signal = reinterpret_cast<volatile UINT32*>(ApData->StartupApSignal);
        *Signal = MP_STARTUP_AP_SIGNAL;
        // The signal is set before the IPI, so an AP coming through the reset vector finds it
        // already waiting.
        if (ResetVectorStart) {
            ResetVectorStartAps(CpuMpData, ProcessorNumber);
        }
        WaitApWakeup(Signal);
    }
    // The old contents go back only after the waits above, or an AP could still be executing from
    // the buffer. With the SEV-ES method the buffer stays in place, because parked APs return
    // through it.
    if (ResetVectorStart && !CpuMpData->UseSevEsAPMethod) {
        CopyMem(reinterpret_cast<VOID*>(CpuMpData->WakeupBuffer),
                reinterpret_cast<VOID*>(CpuMpData->BackupBuffer), CpuMpData->BackupBufferSize);
    }
    // APs halted in HLT do not poll their signal words, so the next wake-up must use
    // INIT-SIPI-SIPI; in the other loop modes the signal alone is enough.
    CpuMpData->WakeUpByInitSipiSipi = CpuMpData->ApLoopMode == ApInHltLoop ? 1 : 0;
}
