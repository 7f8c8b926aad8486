// The first SMI of every processor: the boot processor sends an SMI to itself and to all others and waits
// until each has run its first-SMI set-up. The wait is bounded by both sync time-outs: a processor that
// the list counts but that never takes its SMI stops initialisation at an assertion naming it, instead
// of hanging the boot.
#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Platform/CpuInstructions.h"
#include "SmmRendezvous.h"

namespace {

BOOLEAN AllInitialized(UINTN* Missing) {
    for (UINTN Index = 0; Index < mNumberOfCpus; ++Index) {
        if (!mSmmInitialized[Index]) {
            *Missing = Index;
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

VOID TriggerFirstSmi() {
    if (mSmmInitialized == NULL) {
        mSmmInitialized = static_cast<volatile BOOLEAN*>(PoolAllocate(sizeof(BOOLEAN) * mMaxNumberOfCpus));
    }
    if (mSmmInitialized == NULL) {
        ReportAssert(__FILE__, __LINE__, "mSmmInitialized != ((void *) 0)");
        return;
    }
    ZeroMem(const_cast<BOOLEAN*>(mSmmInitialized), sizeof(BOOLEAN) * mMaxNumberOfCpus);
    SpinLockInit(mSmmCpuSemaphores.CodeAccessCheckLock);
    mBspApicId = ReadApicId();
    LocalApicIpiSend(mBspApicId, ICR_LOW_SMI);
    LocalApicIpiSend(mBspApicId, ICR_LOW_SMI_ALL_EXCLUDING_SELF);

    const UINT64 Limit = mTimeoutTicker + mTimeoutTicker2;
    const UINT64 Start = AcpiTimerCounterRead();
    UINT64 Elapsed = 0;
    UINT64 Previous = Start;
    UINTN Missing = 0;
    while (!AllInitialized(&Missing)) {
        if (Elapsed >= Limit) {
            DEBUG((DEBUG_ERROR, "TriggerFirstSmi: CPU[%03x] did not take its first SMI\n", (UINT32)Missing));
            ReportAssert(__FILE__, __LINE__, "mSmmInitialized[Index]");
            return;
        }
        CpuPause();
        const UINT64 Now = AcpiTimerCounterRead();
        Elapsed += Now >= Previous ? Now - Previous : Now + ACPI_TIMER_COUNT_MASK + 1 - Previous;
        Previous = Now;
    }
}
