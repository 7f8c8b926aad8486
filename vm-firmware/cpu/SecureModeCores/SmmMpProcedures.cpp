// Procedures on APs inside an SMI: SmmStartupThisAp of the SMM system table and the MM MP protocol, with
// the token records that report the completion of non-blocking calls, and the TLB flush broadcast.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Platform/CpuInstructions.h"
#include "SmmRendezvous.h"

namespace {

// Runs procedures on the other processors during an SMI. A dispatch takes the target's Busy lock,
// fills its data block and signals it; a blocking caller then waits for the lock to become free
// again. Non-blocking callers get a token, the address of a spin lock that stays held until the
// last AP has called ReleaseToken. Token records are allocated in chunks, kept on one list and
// reused after ResetTokens. InitializeMpProcedures must run before the first dispatch.
constexpr UINTN kTokenCountPerChunk = 64;
// The token that means: do not wait, attach no record.
MM_COMPLETION mSmmStartupThisApToken = NULL;

// Runs on the AP. Buffer is that processor's slot in ApWrapperFunc, which SmmStartupThisAp fills
// while it holds the Busy lock. The wrapped procedure has no result, so success is reported.
EFI_STATUS EFIAPI ProcedureWrapper(IN VOID* Buffer) {
    auto* Wrapper = static_cast<PROCEDURE_WRAPPER*>(Buffer);
    Wrapper->Procedure(Wrapper->ProcedureArgument);
    return EFI_SUCCESS;
}

PROCEDURE_TOKEN* TokenOf(ListLink* Link) {
    return CR(Link, PROCEDURE_TOKEN, Link, PROCEDURE_TOKEN_SIGNATURE);
}

// Returns the link of the first new record, or NULL with the list unchanged if either allocation
// fails.
ListLink* AddTokenChunk() {
    const UINTN SpinLockSize = SpinLockProperties();
    DEBUG((DEBUG_INFO, "CpuSmm: SpinLock Size = 0x%x, PcdCpuSmmMpTokenCountPerChunk = 0x%x\n", SpinLockSize,
           kTokenCountPerChunk));
    // The locks live in their own buffer, spaced by the size SpinLockProperties reports, so they
    // are not packed together inside the records.
    auto* SpinLockBuffer = static_cast<UINT8*>(PoolAllocate(SpinLockSize * kTokenCountPerChunk));
    if (SpinLockBuffer == NULL) {
        ReportAssert(__FILE__, __LINE__, "SpinLockBuffer != ((void *) 0)");
        return NULL;
    }
    auto* ProcTokens =
        static_cast<PROCEDURE_TOKEN*>(PoolAllocate(sizeof(PROCEDURE_TOKEN) * kTokenCountPerChunk));
    if (ProcTokens == NULL) {
        ReportAssert(__FILE__, __LINE__, "ProcTokens != ((void *) 0)");
        PoolFree(SpinLockBuffer);
        return NULL;
    }
    for (UINTN Index = 0; Index < kTokenCountPerChunk; ++Index) {
        SPIN_LOCK* Lock = reinterpret_cast<SPIN_LOCK*>(SpinLockBuffer + SpinLockSize * Index);
        SpinLockInit(Lock);
        ProcTokens[Index].Signature = PROCEDURE_TOKEN_SIGNATURE;
        ProcTokens[Index].SpinLock = Lock;
        ProcTokens[Index].RunningApCount = 0;
        // Adding at the tail keeps the records in use ahead of the free ones, which is the order
        // FirstFreeToken depends on.
        ListInsertTail(&gSmmCpuPrivate->TokenList, &ProcTokens[Index].Link);
    }
    return &ProcTokens[0].Link;
}

PROCEDURE_TOKEN* TakeFreeToken(UINT32 RunningApsCount) {
    // The list head stands for "no free record". With 64 records per chunk, the 65th token taken
    // since the last reset finds the head here and adds a second chunk.
    if (gSmmCpuPrivate->FirstFreeToken == &gSmmCpuPrivate->TokenList) {
        gSmmCpuPrivate->FirstFreeToken = AddTokenChunk();
        if (gSmmCpuPrivate->FirstFreeToken == NULL) {
            return NULL;
        }
    }
    PROCEDURE_TOKEN* Token = TokenOf(gSmmCpuPrivate->FirstFreeToken);
    gSmmCpuPrivate->FirstFreeToken = ListNextNode(&gSmmCpuPrivate->TokenList, gSmmCpuPrivate->FirstFreeToken);
    Token->RunningApCount = RunningApsCount;
    // Taken on behalf of the APs, before the caller learns the token, so a check made at once
    // already sees the call as unfinished.
    SpinLockAcquire(Token->SpinLock);
    return Token;
}

EFI_STATUS CheckTokenStatus(SPIN_LOCK* Lock) {
    // Getting the lock proves the last AP has released it. It is given back straight away so that
    // the same token can be checked again.
    if (AcquireSpinLockOrFail(Lock)) {
        SpinLockRelease(Lock);
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

BOOLEAN IsPresentAp(UINTN CpuIndex) {
    return CpuIndex != gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu &&
                   *mSmmMpSyncData->CpuData[CpuIndex].Present
               ? TRUE
               : FALSE;
}

// The checks of a dispatch to one AP, in the order the MP protocol gives them.
EFI_STATUS CheckDispatchToAp(EFI_AP_PROCEDURE2 Procedure, UINTN CpuIndex, UINTN TimeoutInMicroseconds) {
    if (CpuIndex >= gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus) {
        DEBUG((DEBUG_ERROR, "CpuIndex(%d) >= gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus(%d)\n",
               (INT32)CpuIndex, (INT32)gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus));
        return EFI_INVALID_PARAMETER;
    }
    // No index-dependent access before the bound is known to hold.
    SpeculationBarrier();
    if (CpuIndex == gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu) {
        DEBUG((DEBUG_ERROR, "CpuIndex(%d) == gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu\n",
               (INT32)CpuIndex));
        return EFI_INVALID_PARAMETER;
    }
    // The slot lies within the count but has no processor behind it.
    if (gSmmCpuPrivate->ProcessorInfo[CpuIndex].ProcessorId == INVALID_APIC_ID) {
        return EFI_INVALID_PARAMETER;
    }
    if (!*mSmmMpSyncData->CpuData[CpuIndex].Present) {
        if (mSmmMpSyncData->EffectiveSyncMode == SmmCpuSyncModeTradition) {
            DEBUG((DEBUG_ERROR, "!mSmmMpSyncData->CpuData[%d].Present\n", (INT32)CpuIndex));
        }
        return EFI_INVALID_PARAMETER;
    }
    if (gSmmCpuPrivate->Operation[CpuIndex] == SmmCpuRemove) {
        return EFI_INVALID_PARAMETER;
    }
    // mSmmMp is built with Attributes 0, so any non-zero timeout is refused at present.
    if (TimeoutInMicroseconds != 0 && (mSmmMp.Attributes & EFI_MM_MP_TIMEOUT_SUPPORTED) == 0) {
        return EFI_INVALID_PARAMETER;
    }
    if (Procedure == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

// Hands the procedure to the AP whose Busy lock the caller holds, and lets it start.
VOID StartProcedureOnAp(EFI_AP_PROCEDURE2 Procedure, UINTN CpuIndex, VOID* ProcArguments,
                        MM_COMPLETION* Token, EFI_STATUS* CpuStatus) {
    SMM_CPU_DATA_BLOCK& Block = mSmmMpSyncData->CpuData[CpuIndex];
    Block.Procedure = Procedure;
    Block.Parameter = ProcArguments;
    // Without a record there are two cases: NULL, where DispatchToAp waits itself, and the private
    // marker, where nobody waits.
    if (Token != NULL && Token != &mSmmStartupThisApToken) {
        PROCEDURE_TOKEN* ProcToken = TakeFreeToken(1);
        Block.Token = ProcToken;
        *Token = reinterpret_cast<MM_COMPLETION>(const_cast<UINTN*>(ProcToken->SpinLock));
    }
    Block.Status = CpuStatus;
    // Has to precede the signal, or it could overwrite the result the AP stores.
    if (CpuStatus != NULL) {
        *CpuStatus = EFI_NOT_READY;
    }
    // Comes last because the AP may read the data block as soon as it is signalled.
    SyncSignalAp(mSmmMpSyncData->SyncContext, CpuIndex,
                 gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu);
}

EFI_STATUS DispatchToAp(EFI_AP_PROCEDURE2 Procedure, UINTN CpuIndex, VOID* ProcArguments,
                        MM_COMPLETION* Token, UINTN TimeoutInMicroseconds, EFI_STATUS* CpuStatus) {
    const EFI_STATUS Status = CheckDispatchToAp(Procedure, CpuIndex, TimeoutInMicroseconds);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // If the AP is still busy with an earlier procedure, this waits for it to finish.
    SpinLockAcquire(mSmmMpSyncData->CpuData[CpuIndex].Busy);
    StartProcedureOnAp(Procedure, CpuIndex, ProcArguments, Token, CpuStatus);
    if (Token == NULL) {
        // The lock is already held from the first acquire, so this second one succeeds only after
        // the AP has released it. The release below then leaves the AP idle.
        SpinLockAcquire(mSmmMpSyncData->CpuData[CpuIndex].Busy);
        SpinLockRelease(mSmmMpSyncData->CpuData[CpuIndex].Busy);
    }
    return EFI_SUCCESS;
}

// Starts one procedure on every present AP. When CPUStatus is given it must have mMaxNumberOfCpus
// entries, because absent processors and the calling one get an entry too.
EFI_STATUS DispatchToAllAps(EFI_AP_PROCEDURE2 Procedure, VOID* ProcArguments, MM_COMPLETION* Token,
                            EFI_STATUS* CPUStatus) {
    // This first pass only checks. One AP marked for removal or still busy refuses the whole
    // broadcast before any block or token has been touched.
    UINTN CpuCount = 0;
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (!IsPresentAp(Index)) {
            continue;
        }
        if (gSmmCpuPrivate->Operation[Index] == SmmCpuRemove) {
            return EFI_INVALID_PARAMETER;
        }
        if (!AcquireSpinLockOrFail(mSmmMpSyncData->CpuData[Index].Busy)) {
            return EFI_NOT_READY;
        }
        SpinLockRelease(mSmmMpSyncData->CpuData[Index].Busy);
        ++CpuCount;
    }
    if (CpuCount == 0) {
        return EFI_NOT_STARTED;
    }
    PROCEDURE_TOKEN* ProcToken = NULL;
    if (Token != NULL) {
        // The count starts at the maximum and is lowered below for each processor that takes no
        // part. With a maximum of 8 and 5 present APs, the caller and two absent slots take it
        // from 8 to 5, and each AP then removes one.
        ProcToken = TakeFreeToken(static_cast<UINT32>(mMaxNumberOfCpus));
        *Token = reinterpret_cast<MM_COMPLETION>(const_cast<UINTN*>(ProcToken->SpinLock));
    }
    // All the locks are taken before any block is filled, so the APs can be released together.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (IsPresentAp(Index)) {
            SpinLockAcquire(mSmmMpSyncData->CpuData[Index].Busy);
        }
    }
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        SMM_CPU_DATA_BLOCK& Block = mSmmMpSyncData->CpuData[Index];
        if (IsPresentAp(Index)) {
            Block.Procedure = Procedure;
            Block.Parameter = ProcArguments;
            Block.Token = ProcToken;
            Block.Status = CPUStatus != NULL ? &CPUStatus[Index] : NULL;
            if (CPUStatus != NULL) {
                CPUStatus[Index] = EFI_NOT_READY;
            }
        } else {
            if (CPUStatus != NULL) {
                CPUStatus[Index] = EFI_NOT_STARTED;
            }
            if (ProcToken != NULL) {
                // Done before ReleaseAllAps, so the count already equals the number of
                // participating APs when the first one finishes.
                InterlockedDecrement32(&ProcToken->RunningApCount);
            }
        }
    }
    ReleaseAllAps();
    // Without a token the caller has no way to check later, so the call returns only after the APs
    // are idle again.
    if (Token == NULL) {
        WaitForAllAPsNotBusy(TRUE);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmMpGetNumberOfProcessors(IN CONST EFI_MM_MP_PROTOCOL*, OUT UINTN* NumberOfProcessors) {
    if (NumberOfProcessors == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *NumberOfProcessors = gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmMpDispatchProcedure(IN CONST EFI_MM_MP_PROTOCOL*, IN EFI_AP_PROCEDURE2 Procedure,
                                        IN UINTN CpuNumber, IN UINTN TimeoutInMicroseconds,
                                        IN OUT VOID* ProcedureArguments, IN OUT MM_COMPLETION* Token,
                                        IN OUT EFI_STATUS* CPUStatus) {
    return DispatchToAp(Procedure, CpuNumber, ProcedureArguments, Token, TimeoutInMicroseconds, CPUStatus);
}

EFI_STATUS EFIAPI MmMpBroadcastProcedure(IN CONST EFI_MM_MP_PROTOCOL*, IN EFI_AP_PROCEDURE2 Procedure,
                                         IN UINTN TimeoutInMicroseconds, IN OUT VOID* ProcedureArguments,
                                         IN OUT MM_COMPLETION* Token, IN OUT EFI_STATUS* CPUStatus) {
    // DispatchToAllAps does not check the procedure or the timeout, so it is done here.
    if ((TimeoutInMicroseconds != 0 && (mSmmMp.Attributes & EFI_MM_MP_TIMEOUT_SUPPORTED) == 0) ||
        Procedure == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return DispatchToAllAps(Procedure, ProcedureArguments, Token, CPUStatus);
}

EFI_STATUS EFIAPI MmMpSetStartupProcedure(IN CONST EFI_MM_MP_PROTOCOL*, IN EFI_AP_PROCEDURE Procedure,
                                          IN OUT VOID* ProcedureArguments) {
    // NULL for both is allowed and clears the registration; an argument without a procedure is
    // refused.
    if (Procedure == NULL && ProcedureArguments != NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (mSmmMpSyncData == NULL) {
        return EFI_NOT_READY;
    }
    mSmmMpSyncData->StartupProcedure = Procedure;
    mSmmMpSyncData->StartupProcArgs = ProcedureArguments;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmMpCheckForProcedure(IN CONST EFI_MM_MP_PROTOCOL*, IN MM_COMPLETION Token) {
    if (Token == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // Only records in use are searched. After ResetTokens the first record is also the first free
    // one, so the loop ends at once and older tokens give EFI_NOT_FOUND. When all records are in
    // use, the walk ends at the list head.
    for (ListLink* Link = ListFirstNode(&gSmmCpuPrivate->TokenList); Link != gSmmCpuPrivate->FirstFreeToken;
         Link = ListNextNode(&gSmmCpuPrivate->TokenList, Link)) {
        PROCEDURE_TOKEN* ProcToken = TokenOf(Link);
        if (ProcToken->SpinLock == static_cast<SPIN_LOCK*>(Token)) {
            return CheckTokenStatus(ProcToken->SpinLock);
        }
    }
    return EFI_NOT_FOUND;
}

// Polls with no time limit. A NULL or unknown token ends the loop at once with its error.
EFI_STATUS EFIAPI MmMpWaitForProcedure(IN CONST EFI_MM_MP_PROTOCOL* This, IN MM_COMPLETION Token) {
    EFI_STATUS Status;
    do {
        Status = MmMpCheckForProcedure(This, Token);
    } while (Status == EFI_NOT_READY);
    return Status;
}

EFI_STATUS EFIAPI FlushTlbOnAp(IN VOID*) {
    CpuFlushTlb();
    return EFI_SUCCESS;
}

} // namespace

EFI_MM_MP_PROTOCOL mSmmMp = {EFI_MM_MP_PROTOCOL_REVISION, 0,
                             MmMpGetNumberOfProcessors,   MmMpDispatchProcedure,
                             MmMpBroadcastProcedure,      MmMpSetStartupProcedure,
                             MmMpCheckForProcedure,       MmMpWaitForProcedure};

// Returns without waiting for the AP and gives the caller no token. The private marker passed
// below tells StartProcedureOnAp to attach no record.
EFI_STATUS EFIAPI SmmStartupThisAp(IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuIndex,
                                   IN OUT VOID* ProcArguments OPTIONAL) {
    // The index is checked, and the AP's Busy lock held, before its wrapper slot is written: a bad index
    // writes nothing, and a second call to a busy AP waits until the AP has taken the first procedure
    // and finished it, so neither is lost or run twice.
    const EFI_STATUS Status = CheckDispatchToAp(ProcedureWrapper, CpuIndex, 0);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // CheckDispatchToAp was given ProcedureWrapper, so its own NULL test says nothing about this
    // pointer.
    if (Procedure == NULL) {
        return EFI_INVALID_PARAMETER; // the wrapper would call it on the AP
    }
    SpinLockAcquire(mSmmMpSyncData->CpuData[CpuIndex].Busy);
    gSmmCpuPrivate->ApWrapperFunc[CpuIndex].Procedure = Procedure;
    gSmmCpuPrivate->ApWrapperFunc[CpuIndex].ProcedureArgument = ProcArguments;
    StartProcedureOnAp(ProcedureWrapper, CpuIndex, &gSmmCpuPrivate->ApWrapperFunc[CpuIndex],
                       &mSmmStartupThisApToken, NULL);
    return EFI_SUCCESS;
}

EFI_STATUS InitializeMpProcedures() {
    gSmmCpuPrivate->ApWrapperFunc =
        static_cast<PROCEDURE_WRAPPER*>(PoolAllocate(sizeof(PROCEDURE_WRAPPER) * mMaxNumberOfCpus));
    if (gSmmCpuPrivate->ApWrapperFunc == NULL) {
        ReportAssert(__FILE__, __LINE__, "gSmmCpuPrivate->ApWrapperFunc != ((void *) 0)");
        return EFI_OUT_OF_RESOURCES;
    }
    // The list must be initialised before AddTokenChunk appends to it.
    ListHeadInit(&gSmmCpuPrivate->TokenList);
    gSmmCpuPrivate->FirstFreeToken = AddTokenChunk();
    return EFI_SUCCESS;
}

// Frees every record in one step without returning memory. No procedure with a token may still be
// running, because its record would be handed out again while its lock is held.
VOID ResetTokens() {
    gSmmCpuPrivate->FirstFreeToken = ListFirstNode(&gSmmCpuPrivate->TokenList);
}

// Called once for each AP that finishes a procedure with a record; the block's Token must not be
// NULL. Only the call that brings the count to zero releases the lock, which completes the token.
VOID ReleaseToken(UINTN CpuIndex) {
    PROCEDURE_TOKEN* Token = mSmmMpSyncData->CpuData[CpuIndex].Token;
    if (InterlockedDecrement32(&Token->RunningApCount) == 0) {
        SpinLockRelease(Token->SpinLock);
    }
    mSmmMpSyncData->CpuData[CpuIndex].Token = NULL;
}

// Flushes the calling processor first, then the present APs, and waits for them because no token
// is passed. The broadcast is skipped before the sync data exists and outside an SMI, when no AP
// is waiting for work. Having no AP present is no error here, so the status is dropped.
VOID SmmCpuFlushTlbAll() {
    CpuFlushTlb();
    if (mSmmMpSyncData != NULL && *mSmmMpSyncData->InsideSmm) {
        (void)DispatchToAllAps(FlushTlbOnAp, NULL, NULL, NULL);
    }
}
