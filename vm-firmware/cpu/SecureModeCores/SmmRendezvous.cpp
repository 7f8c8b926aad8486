// The SMI rendezvous: every processor calls SmiArrival with its index in every SMI; one becomes this SMI's
// BSP and calls the SMM core, the others wait as APs and run what the BSP hands them; then all leave.
#include "SmmRendezvous.h"
#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Platform/CpuInstructions.h"
#include "SmmPaging.h"

// Carries one SMI through its phases over a shared block, mSmmMpSyncData. SmiArrival counts a
// processor in and sends it to BspHandler or ApHandler. The two meet in matched pairs: a
// SyncSignalBsp answers to the BSP's SyncAwaitAps, and a ReleaseAllAps to an AP's SyncAwaitBsp, so
// adding or dropping one side leaves the other waiting. InsideSmm tells APs that a BSP is at work,
// and AllCpusInSync holds processors back until the BSP has reset the block.
// InitializeSmmCpuSemaphores has to run before InitializeMpSyncDataAllocation, which points the
// block at the flags and locks it laid out.
MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL mSmmCpuRendezvous = {MervoSmmWaitForAllApArrival};

namespace {

// Stands for "no BSP yet" in BspIndex. SmiArrival's range check on CpuIndex keeps a real index
// from matching it.
constexpr UINT32 kInvalidIndex = 0xFFFFFFFF;
constexpr UINT32 kMsrMcgCap = 0x179, kMsrMcgStatus = 0x17A, kMsrFeatureControl = 0x3A, kMsrMcgExtCtl = 0x4D0;
constexpr UINT32 kMsrMiscEnable = 0x1A0;
constexpr UINT64 kApicBaseBsp = 1ull << 8;

UINT64 SyncTimerStart() {
    return AcpiTimerCounterRead();
}

// Copes with one wrap of the counter. With a mask of 0xFFFFFF, a Start of 0xFFFFF0 and a Now of
// 0x10, the sum is 0x10 + 0x1000000 - 0xFFFFF0 = 0x20 ticks. Elapsed cannot exceed the mask, so a
// Limit above it would never expire; callers must also poll often enough not to miss the span
// between the limit and the next full turn.
BOOLEAN SyncTimerExpired(UINT64 Start, UINT64 Limit) {
    const UINT64 Now = AcpiTimerCounterRead();
    const UINT64 Elapsed = Now >= Start ? Now - Start : Now + (ACPI_TIMER_COUNT_MASK + 1ull) - Start;
    return Elapsed >= Limit ? TRUE : FALSE;
}

// Recognises the BSP by CurrentlyExecutingCpu, so the answer is right only after BspHandler has
// stored its own index there for this SMI.
BOOLEAN IsPresentAp(UINTN CpuIndex) {
    return CpuIndex != gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu &&
                   *mSmmMpSyncData->CpuData[CpuIndex].Present
               ? TRUE
               : FALSE;
}

// The tests go from general to specific because each guards the next register read: the
// machine-check capability register needs machine-check support, and the extended control register
// exists only where the capability is reported and enabled. Reading an absent MSR raises a
// general-protection fault.
BOOLEAN IsLmceOsEnabled() {
    if (!mMachineCheckSupported) {
        return FALSE;
    }
    const UINT64 Cap = CpuReadMsr(kMsrMcgCap);
    if ((Cap & (1ull << 27)) == 0) {
        return FALSE;
    }
    if ((CpuReadMsr(kMsrFeatureControl) & (1ull << 20)) == 0) {
        return FALSE;
    }
    return (CpuReadMsr(kMsrMcgExtCtl) & 1) != 0 ? TRUE : FALSE;
}

// SmmWaitForApArrival asks IsLmceOsEnabled first, which keeps this status register from being read
// on a processor without machine-check support.
BOOLEAN IsLmceSignaled() {
    return (CpuReadMsr(kMsrMcgStatus) & (1ull << 3)) != 0 ? TRUE : FALSE;
}

BOOLEAN AllProcessorsArrived() {
    const UINTN Arrived = SmmCpuSyncGetArrivedCpuCount(mSmmMpSyncData->SyncContext);
    if (!(Arrived <= mNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__,
                     "SmmCpuSyncGetArrivedCpuCount (mSmmMpSyncData->SyncContext) <= mNumberOfCpus");
    }
    if (Arrived == mNumberOfCpus) {
        return TRUE;
    }
    // Delayed and blocked processors: none on this platform; the first-thread table is kept up to date.
    if (mPackageFirstThreadIndex == NULL) {
        ReportAssert(__FILE__, __LINE__, "mPackageFirstThreadIndex != ((void *) 0)");
    }
    // With both terms zero, the sum below is just the arrival count: 3 arrived of 4 gives FALSE,
    // and the caller keeps polling.
    const UINTN Delayed = 0;
    const UINTN Blocked = 0;
    return Arrived + Delayed + Blocked >= mNumberOfCpus ? TRUE : FALSE;
}

// Counts the BSP too, since BspHandler sets its own Present flag; comparisons with an AP count
// have to allow for that one extra.
UINTN PresentCount() {
    UINTN Count = 0;
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (*mSmmMpSyncData->CpuData[Index].Present) {
            ++Count;
        }
    }
    return Count;
}

// Runs once per processor before it joins a rendezvous. The lookup changes nothing; it asserts
// that the APIC ID of the running processor is among the first mNumberOfCpus entries.
VOID FirstSmiSetup(UINTN CpuIndex) {
    if (!(mNumberOfCpus <= mMaxNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "mNumberOfCpus <= mMaxNumberOfCpus");
    }
    const UINT32 ApicId = ReadApicId();
    BOOLEAN Found = FALSE;
    for (UINTN Index = 0; Index < mNumberOfCpus; ++Index) {
        if (static_cast<UINT32>(gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId) == ApicId) {
            Found = TRUE;
            break;
        }
    }
    if (!Found) {
        ReportAssert(__FILE__, __LINE__, "Index < mNumberOfCpus");
    }
    if (!mSmmS3ResumeState) {
        if (mBtsSupported) {
            CPUID_REGISTERS Leaf1{};
            CpuCpuid(1, 0, &Leaf1);
            if ((Leaf1.Edx & (1u << 21)) != 0 && (CpuReadMsr(kMsrMiscEnable) & (1ull << 11)) != 0) {
                // The flag is shared, so one processor that reports the feature but has it marked
                // unavailable switches it off for the others as well.
                mBtsSupported = FALSE;
            }
        }
        mSmmCodeAccessCheckEnable = FALSE; // the platform has no SMM feature-control register
    } else if (ApicId == mBspApicId) {
        // Left to the one processor whose APIC ID is mBspApicId, because this clears the shared
        // block and replaces the sync context; a repeat by another processor would wipe state
        // already in use.
        InitializeMpSyncData();
    }
    // From the next SMI on, SmiArrival lets this processor take part in the rendezvous.
    mSmmInitialized[CpuIndex] = TRUE;
}

// Expects that SmiArrival has already counted this processor in and stored its index in BspIndex.
// The numbered steps depend on their order: APs must be gathered before they are released, idle
// before they are dismissed, and gone before the shared state is reset.
VOID BspHandler(UINTN CpuIndex, UINT32 SyncMode) {
    if (!(CpuIndex == mSmmMpSyncData->BspIndex)) {
        ReportAssert(__FILE__, __LINE__, "CpuIndex == mSmmMpSyncData->BspIndex");
    }
    SMM_CPU_SYNC_CONTEXT* Context = mSmmMpSyncData->SyncContext;
    // 1.
    *mSmmMpSyncData->InsideSmm = TRUE;
    *mSmmMpSyncData->CpuData[CpuIndex].Present = TRUE;
    // Must come before the first ReleaseAllAps or WaitForAllAPsNotBusy, which both leave out the
    // processor named here.
    gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu = CpuIndex;
    UINTN ApCount = 0;
    // 2. All processors in step: gather them, close the door, hear every AP, release them.
    if (SyncMode == SmmCpuSyncModeTradition) {
        SmmWaitForApArrival();
        *mSmmMpSyncData->AllCpusInSync = TRUE;
        // AllCpusInSync is raised before the door closes because a processor refused by SyncArrive
        // spins on it. In the opposite order it could find FALSE and leave while this SMI is still
        // running.
        SyncCloseDoor(Context, CpuIndex, &ApCount);
        // The count includes the BSP, which does not signal itself: 4 arrived means 3 signals to
        // wait for.
        ApCount = ApCount - 1;
        // Pairs with the first SyncSignalBsp in ApHandler. Since an AP sets Present before that
        // signal, ReleaseAllAps then finds every gathered AP.
        SyncAwaitAps(Context, ApCount, CpuIndex);
        ReleaseAllAps();
    }
    // 3.
    SpinLockAcquire(mSmmMpSyncData->CpuData[CpuIndex].Busy);
    // 4. After an S3 resume, once.
    if (mRestoreSmmConfigurationInS3) {
        // The SMM system table is refreshed from the entry context before the core is called, so
        // the core sees this SMI's processor number and save-state pointers after the resume.
        gSmst->SmmStartupThisAp = gSmmCpuPrivate->SmmCoreEntryContext.SmmStartupThisAp;
        gSmst->CurrentlyExecutingCpu = gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu;
        gSmst->NumberOfCpus = gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus;
        gSmst->CpuSaveStateSize = gSmmCpuPrivate->SmmCoreEntryContext.CpuSaveStateSize;
        gSmst->CpuSaveState = gSmmCpuPrivate->SmmCoreEntryContext.CpuSaveState;
        ConfigSmmCodeAccessCheck();
        mRestoreSmmConfigurationInS3 = FALSE;
    }
    // 5. The SMM core.
    if (gSmmCpuPrivate->SmmCoreEntry != NULL) {
        // Without a registered core the call is skipped, but the later steps still run so that
        // waiting APs are let go.
        gSmmCpuPrivate->SmmCoreEntry(&gSmmCpuPrivate->SmmCoreEntryContext);
    }
    // 6.
    WaitForAllAPsNotBusy(TRUE);
    // 7.
    if (mSmmReadyToLock) {
        // Comes after the busy wait, when the APs that were present have finished the procedures
        // handed to them.
        PerformRemainingTasks();
    }
    // 8. Relaxed mode: close the door now and wait until every arrived AP is present.
    if (SyncMode != SmmCpuSyncModeTradition) {
        *mSmmMpSyncData->AllCpusInSync = TRUE;
        SyncCloseDoor(Context, CpuIndex, &ApCount);
        ApCount = ApCount - 1;
        // PresentCount includes the BSP and ApCount does not, so with ApCount 3 the loop ends at
        // 4. ReleaseAllAps skips an AP whose Present is still FALSE; that AP would then sleep in
        // SyncAwaitBsp while the BSP waited for its final signal.
        while (PresentCount() <= ApCount) {
            CpuPause();
        }
    }
    // 9. The APs leave their loop.
    *mSmmMpSyncData->InsideSmm = FALSE;
    // InsideSmm is already FALSE here, which is how a woken AP tells dismissal from work. Were it
    // still TRUE, the AP would go on to call Block.Procedure.
    ReleaseAllAps();
    // 10. Hot-plug bookkeeping: switches first, then adds, then removes.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->Operation[Index] == SmmCpuSwitchBsp) {
            gSmmCpuPrivate->Operation[Index] = SmmCpuNone;
            // Takes effect in the next SMI, when SmiArrival limits the election to the marked
            // candidates.
            mSmmMpSyncData->SwitchBsp = TRUE;
            mSmmMpSyncData->CandidateBsp[Index] = TRUE;
        }
    }
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->Operation[Index] == SmmCpuAdd) {
            gSmmCpuPrivate->Operation[Index] = SmmCpuNone;
            // The count changes only after this SMI's arrivals were compared with it, so the next
            // SMI is the first to expect the new number. Starting from 4, one add and two removes
            // give 5 and then 3.
            ++mNumberOfCpus;
        }
    }
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->Operation[Index] == SmmCpuRemove) {
            gSmmCpuPrivate->Operation[Index] = SmmCpuNone;
            --mNumberOfCpus;
        }
    }
    // 11. Every AP rings once more when it leaves.
    *mSmmMpSyncData->CpuData[CpuIndex].Present = FALSE;
    // The context may not be reset until the last AP has rung, since each still uses it for that
    // signal.
    SyncAwaitAps(Context, ApCount, CpuIndex);
    // 12, 13.
    ResetTokens();
    mSmmMpSyncData->BspIndex = kInvalidIndex;
    // Reset before AllCpusInSync falls: that flag frees the processors spinning in SmiArrival, and
    // one that came straight back in a new SMI would otherwise meet the old count and a closed
    // door.
    SyncReset(Context);
    *mSmmMpSyncData->AllCpusInSync = FALSE;
    mSmmMpSyncData->AllApArrivedWithException = FALSE;
}

// Every exit settles the arrival made in SmiArrival: by SyncDepart when no BSP appears, or by the
// last SyncSignalBsp, which the BSP counts. Present is set only after InsideSmm has been seen.
VOID ApHandler(UINTN CpuIndex, BOOLEAN ValidSmi, UINT32 SyncMode) {
    SMM_CPU_SYNC_CONTEXT* Context = mSmmMpSyncData->SyncContext;
    // 1, 2. Wait for a BSP; nudge an elected one that has not shown up; leave without one.
    UINT64 Timer = SyncTimerStart();
    while (!SyncTimerExpired(Timer, mTimeoutTicker) && !*mSmmMpSyncData->InsideSmm) {
        CpuPause();
    }
    if (!*mSmmMpSyncData->InsideSmm) {
        if (mSmmMpSyncData->BspIndex == kInvalidIndex) {
            // No processor was elected, so there is nobody to nudge. Withdrawing the arrival keeps
            // a later BSP from counting a processor that has gone.
            SyncDepart(Context, CpuIndex);
            return;
        }
        if (!(CpuIndex != mSmmMpSyncData->BspIndex)) {
            ReportAssert(__FILE__, __LINE__, "CpuIndex != mSmmMpSyncData->BspIndex");
        }
        LocalApicIpiSend(
            static_cast<UINT32>(gSmmCpuPrivate->ProcessorInfo[mSmmMpSyncData->BspIndex].ProcessorId),
            ICR_LOW_SMI);
        // The second wait has its own limit, mTimeoutTicker2, and starts afresh so that the time
        // already spent does not shorten it.
        Timer = SyncTimerStart();
        while (!SyncTimerExpired(Timer, mTimeoutTicker2) && !*mSmmMpSyncData->InsideSmm) {
            CpuPause();
        }
        if (!*mSmmMpSyncData->InsideSmm) {
            SyncDepart(Context, CpuIndex);
            return;
        }
    }
    (void)ValidSmi;
    // Read once InsideSmm is up: BspIndex is set before BspHandler raises that flag, so the
    // election is settled by now.
    const UINTN BspIndex = mSmmMpSyncData->BspIndex;
    // 3.
    if (!(CpuIndex != BspIndex)) {
        ReportAssert(__FILE__, __LINE__, "CpuIndex != mSmmMpSyncData->BspIndex");
    }
    *mSmmMpSyncData->CpuData[CpuIndex].Present = TRUE;
    // 4. All in step: announce, then wait for the BSP's release.
    if (SyncMode == SmmCpuSyncModeTradition) {
        // The signal answers the BSP's SyncAwaitAps, and the wait after it is ended by the first
        // ReleaseAllAps. Relaxed mode skips both here and in BspHandler; changing one side alone
        // would leave the signals unbalanced.
        SyncSignalBsp(Context, CpuIndex, BspIndex);
        SyncAwaitBsp(Context, CpuIndex, BspIndex);
    }
    // 5. Run what the BSP hands over until it leaves.
    for (;;) {
        // One wake-up stands for one procedure or for the dismissal, told apart by InsideSmm.
        SyncAwaitBsp(Context, CpuIndex, BspIndex);
        if (!*mSmmMpSyncData->InsideSmm) {
            break;
        }
        SMM_CPU_DATA_BLOCK& Block = mSmmMpSyncData->CpuData[CpuIndex];
        // Whoever hands over work must already hold this AP's Busy lock and have filled in
        // Procedure. Trying to take the lock is therefore expected to fail; success means the AP
        // was woken without a proper hand-over.
        if (!(!AcquireSpinLockOrFail(Block.Busy))) {
            ReportAssert(__FILE__, __LINE__,
                         "!AcquireSpinLockOrFail (mSmmMpSyncData->CpuData[CpuIndex].Busy)");
        }
        const EFI_STATUS ProcedureStatus = Block.Procedure(const_cast<VOID*>(Block.Parameter));
        if (Block.Status != NULL) {
            *Block.Status = ProcedureStatus;
        }
        // Status and token are dealt with while Busy is still held. Once it is released, the block
        // may be filled for the next procedure, and a waiter on Busy may take the results as
        // complete.
        if (Block.Token != NULL) {
            ReleaseToken(CpuIndex);
        }
        SpinLockRelease(Block.Busy);
    }
    // 6.
    *mSmmMpSyncData->CpuData[CpuIndex].Present = FALSE;
    // Answers the BSP's last SyncAwaitAps. Present is cleared first, so no AP still looks present
    // when the BSP resets the block.
    SyncSignalBsp(Context, CpuIndex, BspIndex);
}

} // namespace

// Gives each flag and lock a slot of mSemaphoreSize bytes, so that processors spinning on
// different ones do not contend for the same slot. With 4 processors and a slot size of 64, Count
// is 16 and TotalSize 1024; the shared items take slots 0 to 3, Busy starts at byte 256 and
// Present at byte 512.
VOID InitializeSmmCpuSemaphores() {
    mSemaphoreSize = SpinLockProperties();
    const UINTN Count = 3 * mMaxNumberOfCpus + 4;
    const UINTN TotalSize = Count * mSemaphoreSize;
    DEBUG((DEBUG_INFO, "One Semaphore Size    = 0x%x\n", mSemaphoreSize));
    DEBUG((DEBUG_INFO, "Total Semaphores Size = 0x%x\n", TotalSize));
    auto* SemaphoreBlock =
        static_cast<UINT8*>(PagesAllocate((TotalSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE));
    if (SemaphoreBlock == NULL) {
        ReportAssert(__FILE__, __LINE__, "SemaphoreBlock != ((void *) 0)");
        return;
    }
    ZeroMem(SemaphoreBlock, TotalSize);
    mSmmCpuSemaphores.InsideSmm = reinterpret_cast<volatile BOOLEAN*>(SemaphoreBlock);
    mSmmCpuSemaphores.AllCpusInSync = reinterpret_cast<volatile BOOLEAN*>(SemaphoreBlock + mSemaphoreSize);
    mSmmCpuSemaphores.PFLock = reinterpret_cast<SPIN_LOCK*>(SemaphoreBlock + 2 * mSemaphoreSize);
    mSmmCpuSemaphores.CodeAccessCheckLock = reinterpret_cast<SPIN_LOCK*>(SemaphoreBlock + 3 * mSemaphoreSize);
    mSmmCpuSemaphores.Busy = reinterpret_cast<SPIN_LOCK*>(SemaphoreBlock + 4 * mSemaphoreSize);
    mSmmCpuSemaphores.Present =
        reinterpret_cast<volatile BOOLEAN*>(SemaphoreBlock + (4 + mMaxNumberOfCpus) * mSemaphoreSize);
    SpinLockInit(mSmmCpuSemaphores.PFLock);
    SpinLockInit(mSmmCpuSemaphores.CodeAccessCheckLock);
}

// One allocation holds the header, then a data block per processor, then the CandidateBsp flags.
// It is sized for mMaxNumberOfCpus so that hot-added processors need no new memory.
VOID InitializeMpSyncDataAllocation() {
    const UINTN Size = sizeof(SMM_DISPATCHER_MP_SYNC_DATA) +
                       (sizeof(SMM_CPU_DATA_BLOCK) + sizeof(BOOLEAN)) * mMaxNumberOfCpus;
    mSmmMpSyncData =
        static_cast<SMM_DISPATCHER_MP_SYNC_DATA*>(PagesAllocate((Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE));
    if (mSmmMpSyncData == NULL) {
        ReportAssert(__FILE__, __LINE__, "mSmmMpSyncData != ((void *) 0)");
        return;
    }
    InitializeMpSyncData();
}

VOID InitializeMpSyncData() {
    if (mSmmMpSyncData == NULL) {
        return;
    }
    // A context from before (the first SMI after an S3 resume makes a new one) goes back first.
    SMM_CPU_SYNC_CONTEXT* Previous = mSmmMpSyncData->SyncContext;
    // Must stay the same sum as in InitializeMpSyncDataAllocation, or the clearing would overrun
    // the allocation or leave part of it stale.
    const UINTN Size = sizeof(SMM_DISPATCHER_MP_SYNC_DATA) +
                       (sizeof(SMM_CPU_DATA_BLOCK) + sizeof(BOOLEAN)) * mMaxNumberOfCpus;
    ZeroMem(mSmmMpSyncData, Size);
    if (Previous != NULL) {
        SmmCpuSyncContextDeinit(Previous);
    }
    // Adding 1 steps over the whole header, which puts the array directly behind it; CandidateBsp
    // follows after mMaxNumberOfCpus blocks.
    mSmmMpSyncData->CpuData = reinterpret_cast<SMM_CPU_DATA_BLOCK*>(mSmmMpSyncData + 1);
    mSmmMpSyncData->CandidateBsp = reinterpret_cast<BOOLEAN*>(mSmmMpSyncData->CpuData + mMaxNumberOfCpus);
    mSmmMpSyncData->BspIndex = kInvalidIndex;
    // A setting of 1 selects the relaxed mode, and any other value the traditional one. It is read
    // again whenever the block is rebuilt, including after an S3 resume.
    mSmmMpSyncData->EffectiveSyncMode =
        PcdServiceLocate()->Get8(PCD_SYNC_MODE) == 1 ? SmmCpuSyncModeRelaxedAp : SmmCpuSyncModeTradition;
    const RETURN_STATUS Status = SmmCpuSyncContextInit(mMaxNumberOfCpus, &mSmmMpSyncData->SyncContext);
    if (RETURN_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "InitializeMpSyncData: SmmCpuSyncContextInit return error %r!\n", Status));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        // No rendezvous can work without a sync context, so the processor stops here instead of
        // going on.
        PauseLoopForever();
    }
    if (mSmmMpSyncData->SyncContext == NULL) {
        ReportAssert(__FILE__, __LINE__, "mSmmMpSyncData->SyncContext != ((void *) 0)");
    }
    // These pointers live in the semaphore block and were lost when the sync data was cleared, so
    // they are copied again on each rebuild.
    mSmmMpSyncData->InsideSmm = mSmmCpuSemaphores.InsideSmm;
    mSmmMpSyncData->AllCpusInSync = mSmmCpuSemaphores.AllCpusInSync;
    if (!(mSmmMpSyncData->InsideSmm != NULL && mSmmMpSyncData->AllCpusInSync != NULL)) {
        ReportAssert(
            __FILE__, __LINE__,
            "mSmmMpSyncData->InsideSmm != ((void *) 0) && mSmmMpSyncData->AllCpusInSync != ((void *) 0)");
    }
    *mSmmMpSyncData->InsideSmm = FALSE;
    *mSmmMpSyncData->AllCpusInSync = FALSE;
    mSmmMpSyncData->AllApArrivedWithException = FALSE;
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        // The step is mSemaphoreSize bytes and not sizeof(SPIN_LOCK), hence the arithmetic on a
        // byte pointer. With a slot size of 64, processor 2's lock lies 128 bytes after the first.
        mSmmMpSyncData->CpuData[Index].Busy = reinterpret_cast<SPIN_LOCK*>(
            reinterpret_cast<volatile UINT8*>(mSmmCpuSemaphores.Busy) + mSemaphoreSize * Index);
        mSmmMpSyncData->CpuData[Index].Present = reinterpret_cast<volatile BOOLEAN*>(
            reinterpret_cast<volatile UINT8*>(mSmmCpuSemaphores.Present) + mSemaphoreSize * Index);
        *mSmmMpSyncData->CpuData[Index].Busy = 0;
        *mSmmMpSyncData->CpuData[Index].Present = FALSE;
    }
}

VOID InitPackageFirstThreadIndexInfo() {
    UINT32 PackageCount = 0;
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId == INVALID_APIC_ID) {
            continue;
        }
        const UINT32 Package = gSmmCpuPrivate->ProcessorInfo[Index].Location.Package;
        // The table is to be indexed by package number, so the highest number sets its size, not
        // how many packages exist: packages 0 and 2 need 3 entries.
        PackageCount = Package + 1 > PackageCount ? Package + 1 : PackageCount;
    }
    // At least one entry is requested even when no valid processor is found, because
    // AllProcessorsArrived asserts that the pointer is not NULL.
    mPackageFirstThreadIndex =
        static_cast<UINT32*>(PoolAllocate(sizeof(UINT32) * (PackageCount == 0 ? 1 : PackageCount)));
    if (mPackageFirstThreadIndex == NULL) {
        ReportAssert(__FILE__, __LINE__, "mPackageFirstThreadIndex != ((void *) 0)");
        return;
    }
    // Filling with 0xFF bytes makes each 32-bit entry 0xFFFFFFFF, the same value as kInvalidIndex.
    SetMem(mPackageFirstThreadIndex, sizeof(UINT32) * (PackageCount == 0 ? 1 : PackageCount), 0xFF);
}

// Waits in two rounds, the second after an SMI to the processors still missing. Running out of
// time is not an error: the caller goes on with those that came, and AllApArrivedWithException
// tells whether that was everyone.
VOID SmmWaitForApArrival() {
    if (!(SmmCpuSyncGetArrivedCpuCount(mSmmMpSyncData->SyncContext) <= mNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__,
                     "SmmCpuSyncGetArrivedCpuCount (mSmmMpSyncData->SyncContext) <= mNumberOfCpus");
    }
    const BOOLEAN LmceEn = IsLmceOsEnabled();
    UINT64 Timer = SyncTimerStart();
    while (!SyncTimerExpired(Timer, mTimeoutTicker)) {
        // A local machine check is delivered to one processor alone, so the others may have no
        // reason to arrive, and waiting out the first round would only delay its handling.
        if (LmceEn && IsLmceSignaled()) {
            break;
        }
        mSmmMpSyncData->AllApArrivedWithException = AllProcessorsArrived();
        if (mSmmMpSyncData->AllApArrivedWithException) {
            break;
        }
        CpuPause();
    }
    if (SmmCpuSyncGetArrivedCpuCount(mSmmMpSyncData->SyncContext) < mNumberOfCpus) {
        // Send an SMI to every processor that has not arrived and then wait again.
        for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
            // Goes by the Present flag, not the arrival count, so a processor that has counted in
            // but not yet set Present is sent one too. Entries without a valid APIC ID are passed
            // over.
            if (!*mSmmMpSyncData->CpuData[Index].Present &&
                gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId != INVALID_APIC_ID) {
                LocalApicIpiSend(static_cast<UINT32>(gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId),
                                 ICR_LOW_SMI);
            }
        }
        Timer = SyncTimerStart();
        while (!SyncTimerExpired(Timer, mTimeoutTicker2)) {
            mSmmMpSyncData->AllApArrivedWithException = AllProcessorsArrived();
            if (mSmmMpSyncData->AllApArrivedWithException) {
                break;
            }
            CpuPause();
        }
    }
    if (!mSmmMpSyncData->AllApArrivedWithException) {
        DEBUG((DEBUG_INFO, "SmmWaitForApArrival: Delayed AP Count = %d, Blocked AP Count = %d\n", 0, 0));
    }
}

// Sends one signal to each present AP, so each call must be matched by one SyncAwaitBsp on the
// AP's side.
VOID ReleaseAllAps() {
    const UINTN BspIndex = gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu;
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (IsPresentAp(Index)) {
            SyncSignalAp(mSmmMpSyncData->SyncContext, Index, BspIndex);
        }
    }
}

VOID WaitForAllAPsNotBusy(IN BOOLEAN BlockingMode) {
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (!IsPresentAp(Index)) {
            continue;
        }
        if (BlockingMode) {
            // The lock can be taken only after the AP has released it at the end of its procedure;
            // giving it straight back leaves it free for the next hand-over.
            SpinLockAcquire(mSmmMpSyncData->CpuData[Index].Busy);
            SpinLockRelease(mSmmMpSyncData->CpuData[Index].Busy);
        }
    }
}

EFI_STATUS EFIAPI MervoSmmWaitForAllApArrival(IN MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL*,
                                              IN BOOLEAN BlockingMode) {
    // Either sign is enough: the flag from an earlier complete wait, or a live count that has
    // since reached mNumberOfCpus.
    if (mSmmMpSyncData->AllApArrivedWithException ||
        SmmCpuSyncGetArrivedCpuCount(mSmmMpSyncData->SyncContext) >= mNumberOfCpus) {
        return EFI_SUCCESS;
    }
    // In traditional mode BspHandler has already waited before calling the SMM core, so another
    // wait is made only in relaxed mode. Other callers get EFI_TIMEOUT at once if processors are
    // missing.
    if (BlockingMode && mSmmMpSyncData->EffectiveSyncMode == SmmCpuSyncModeRelaxedAp) {
        SmmWaitForApArrival();
        if (mSmmMpSyncData->AllApArrivedWithException) {
            return EFI_SUCCESS;
        }
    }
    DEBUG((DEBUG_INFO, "MervoSmmWaitForAllApArrival: Timeout to wait all APs arrival\n"));
    return EFI_TIMEOUT;
}

// Searches up to mMaxNumberOfCpus and compares the low 32 bits of the ID. The second test rejects
// unused entries by their full value, in case the shortened one equals a real ID. On FALSE,
// *CpuIndex is left untouched.
BOOLEAN CpuIndexOfCaller(OUT UINTN* CpuIndex) {
    const UINT32 ApicId = ReadApicId();
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (static_cast<UINT32>(gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId) == ApicId &&
            gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId != INVALID_APIC_ID) {
            *CpuIndex = Index;
            return TRUE;
        }
    }
    return FALSE;
}

VOID EFIAPI SmiArrival(IN UINTN CpuIndex) {
    if (!(CpuIndex < mMaxNumberOfCpus)) {
        ReportAssert(__FILE__, __LINE__, "CpuIndex < mMaxNumberOfCpus");
        return;
    }
    if (mSmmInitialized == NULL) {
        ReportAssert(__FILE__, __LINE__, "mSmmInitialized != ((void *) 0)");
        return;
    }
    // The first SMI of this processor only sets it up.
    if (!mSmmInitialized[CpuIndex]) {
        FirstSmiSetup(CpuIndex);
        return;
    }
    // Runs before the arrival is counted, so a processor that turns out to be too late has
    // executed it as well.
    if (mSmmMpSyncData->StartupProcedure != NULL) {
        mSmmMpSyncData->StartupProcedure(mSmmMpSyncData->StartupProcArgs);
    }
    // Sampled before arriving: TRUE means a BSP is already at work, so this processor goes
    // straight to ApHandler and takes no part in the election.
    const BOOLEAN ValidSmi = *mSmmMpSyncData->InsideSmm;
    if (RETURN_ERROR(SyncArrive(mSmmMpSyncData->SyncContext, CpuIndex))) {
        // Too late: the BSP has gathered its processors. Wait for the end of the SMI and leave.
        while (*mSmmMpSyncData->AllCpusInSync) {
            CpuPause();
        }
    } else {
        // Starts each SMI with a free lock, whatever the last one left; BspHandler takes its own
        // Busy lock and does not release it.
        SpinLockInit(mSmmMpSyncData->CpuData[CpuIndex].Busy);
        const UINT32 SyncMode = mSmmMpSyncData->EffectiveSyncMode;
        if (ValidSmi) {
            ApHandler(CpuIndex, ValidSmi, SyncMode);
        } else {
            // Normally the processor whose APIC base register carries the BSP flag elects itself.
            // During a switch it must also be a candidate: if only CandidateBsp[2] is set,
            // processor 0 is passed over even with the flag. If nobody qualifies, BspIndex stays
            // invalid and the waiting processors time out and leave.
            if ((!mSmmMpSyncData->SwitchBsp || mSmmMpSyncData->CandidateBsp[CpuIndex]) &&
                (CpuReadMsr(MSR_IA32_APIC_BASE) & kApicBaseBsp) != 0) {
                mSmmMpSyncData->BspIndex = static_cast<UINT32>(CpuIndex);
            }
            if (mSmmMpSyncData->BspIndex == CpuIndex) {
                if (mSmmMpSyncData->SwitchBsp) {
                    // The request is used up before BspHandler runs, because its hot-plug step may
                    // record a new one that must last until the next SMI.
                    mSmmMpSyncData->SwitchBsp = FALSE;
                    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
                        mSmmMpSyncData->CandidateBsp[Index] = FALSE;
                    }
                }
                BspHandler(CpuIndex, SyncMode);
            } else {
                ApHandler(CpuIndex, ValidSmi, SyncMode);
            }
        }
        // Holds finished APs until the BSP has reset the shared state; without this, one could
        // return for another SMI and arrive in the old context.
        while (*mSmmMpSyncData->AllCpusInSync) {
            CpuPause();
        }
    }
    // Reached by punctual and late processors alike, after their part in the rendezvous is over,
    // so a handler that does not return holds up nobody still waiting for this processor.
    if (mCpuHotEjectData != NULL && mCpuHotEjectData->Handler != NULL) {
        mCpuHotEjectData->Handler(CpuIndex);
    }
}
