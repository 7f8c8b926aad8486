// Removing processors: the removals the hot-plug SMI collected are handed to the processor driver and mapped
// to their selectors; at the end of the SMI every processor runs EjectCpu. A removed processor signals that
// it halts and halts for good; the boot processor ejects each removed processor only once it has signalled,
// so that none is ejected while it runs, and one that has not arrived keeps its selector (and the routine
// stays in place) until an SMI in which it has.
#include "CoreArrivalHandler.h"
#include "Library/AcpiTimerLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Platform/CpuInstructions.h"

namespace {

constexpr UINT64 kApicBaseBsp = 1ull << 8;
// How long the boot processor waits for a removed processor to signal: it arrives right behind the boot
// processor when it took part in the SMI at all.
constexpr UINT32 kHaltWaitTicks = 10000ull * 3579545 / 1000000; // 10 ms of the 3579545 Hz timer

BOOLEAN SignalledHalt(UINTN ProcessorNum) {
    const UINT32 Start = AcpiTimerCounterRead();
    for (;;) {
        if (mEjectHalting[ProcessorNum] != 0) {
            return TRUE;
        }
        if (((AcpiTimerCounterRead() - Start) & ACPI_TIMER_COUNT_MASK) >= kHaltWaitTicks) {
            return FALSE;
        }
        CpuPause();
    }
}

} // namespace

EFI_STATUS UnplugCpus(IN APIC_ID* ToUnplugApicIds, IN UINT32* ToUnplugSelectors, IN UINT32 ToUnplugCount) {
    constexpr const CHAR8* kName = "UnplugCpus";
    const UINT32 EntryCount = mCpuHotPlugData->ArrayLength;
    UINT32 EjectCount = 0;
    for (UINT32 ToUnplugIdx = 0; ToUnplugIdx < ToUnplugCount; ++ToUnplugIdx) {
        const APIC_ID RemoveApicId = ToUnplugApicIds[ToUnplugIdx];
        const UINT32 QemuSelector = ToUnplugSelectors[ToUnplugIdx];
        UINTN ProcessorNum = 0;
        while (ProcessorNum < EntryCount && mCpuHotPlugData->ApicId[ProcessorNum] != RemoveApicId) {
            ++ProcessorNum;
        }
        if (ProcessorNum == EntryCount) {
            DEBUG((DEBUG_VERBOSE, "%a: did not find APIC ID 0x%08x to unplug\n", kName, RemoveApicId));
            continue;
        }
        const EFI_STATUS Status = mMmCpuService->RemoveProcessor(mMmCpuService, ProcessorNum);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "%a: RemoveProcessor(0x%08x): %r\n", kName, RemoveApicId, Status));
            CpuHotplugFatal(__FILE__, __LINE__);
            return Status;
        }
        if (mCpuHotEjectData->QemuSelectorMap[ProcessorNum] != CPU_HOT_PLUG_NO_APIC_ID) {
            DEBUG((DEBUG_ERROR, "%a: ProcessorNum %Lu maps to QemuSelector %Lu, cannot also map to %u\n",
                   kName, static_cast<UINT64>(ProcessorNum), mCpuHotEjectData->QemuSelectorMap[ProcessorNum],
                   QemuSelector));
            CpuHotplugFatal(__FILE__, __LINE__);
            return EFI_ALREADY_STARTED;
        }
        mEjectHalting[ProcessorNum] = 0;
        mCpuHotEjectData->QemuSelectorMap[ProcessorNum] = QemuSelector;
        ++EjectCount;
        DEBUG((DEBUG_INFO, "%a: Started hot-unplug on ProcessorNum %Lu, APIC ID 0x%08x, QemuSelector %u\n",
               kName, static_cast<UINT64>(ProcessorNum), RemoveApicId, QemuSelector));
    }
    if (EjectCount != 0) {
        mCpuHotEjectData->Handler = EjectCpu;
    }
    return EFI_SUCCESS;
}

VOID EFIAPI EjectCpu(IN UINTN ProcessorNum) {
    const UINT32 EntryCount = mCpuHotEjectData->ArrayLength;
    if ((CpuReadMsr(MSR_IA32_APIC_BASE) & kApicBaseBsp) != 0) {
        BOOLEAN Kept = FALSE;
        for (UINTN Index = 0; Index < EntryCount; ++Index) {
            const UINT64 QemuSelector = mCpuHotEjectData->QemuSelectorMap[Index];
            if (QemuSelector == CPU_HOT_PLUG_NO_APIC_ID) {
                continue;
            }
            if (!SignalledHalt(Index)) {
                DEBUG((DEBUG_INFO, "%a: ProcessorNum %u has not halted, QemuSelector %Lu kept\n", "EjectCpu",
                       static_cast<UINT32>(Index), QemuSelector));
                Kept = TRUE;
                continue;
            }
            QemuCpuhpWriteCpuSelector(static_cast<UINT32>(QemuSelector));
            QemuCpuhpWriteCpuStatus(QEMU_CPUHP_STAT_EJECT);
            mCpuHotEjectData->QemuSelectorMap[Index] = CPU_HOT_PLUG_NO_APIC_ID;
            mEjectHalting[Index] = 0;
            DEBUG((DEBUG_INFO, "%a: Unplugged ProcessorNum %u, QemuSelector %Lu\n", "EjectCpu",
                   static_cast<UINT32>(Index), QemuSelector));
        }
        if (!Kept) {
            mCpuHotEjectData->Handler = NULL;
        }
        mEjectedInSmi = mSmiCount;
        return;
    }
    if (ProcessorNum < EntryCount &&
        mCpuHotEjectData->QemuSelectorMap[ProcessorNum] != CPU_HOT_PLUG_NO_APIC_ID) {
        // Being removed: tell the boot processor, then halt for good.
        mEjectHalting[ProcessorNum] = 1;
        CpuInterruptsDisable();
        for (;;) {
            CpuHalt();
        }
    }
    while (mCpuHotEjectData->Handler != NULL && mEjectedInSmi != mSmiCount) {
        CpuPause();
    }
}
