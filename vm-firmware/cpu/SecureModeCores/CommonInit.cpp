// SmmCpuCommonInit: everything the driver sets up on the boot processor before SMIs reach it, in order.
#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/SmmCpuService.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

// Module state (SecureModeCores.h).
namespace {
// Other code reaches this through gSmmCpuPrivate. As a static object it starts zeroed.
SMM_CPU_PRIVATE_DATA mSmmCpuPrivateData;
} // namespace
SMM_CPU_PRIVATE_DATA* gSmmCpuPrivate = &mSmmCpuPrivateData;
// The initial values are placeholders: SmmCpuCommonInit fills in the SMRR range, SMBASE and APIC
// ID arrays and the array length.
CPU_HOT_PLUG_DATA mCpuHotPlugData = {1, 0, NULL, NULL, 0, 0, 0};
CPU_HOT_EJECT_DATA* mCpuHotEjectData = NULL;
// The upper limit, taken from a PCD, which sizes the per-processor arrays. mNumberOfCpus below
// counts the processors actually reported.
UINTN mMaxNumberOfCpus = 1;
UINTN mNumberOfCpus = 1;
EFI_SMRAM_DESCRIPTOR* mSmmCpuSmramRanges = NULL;
UINTN mSmmCpuSmramRangeCount = 0;
UINTN mSmmStackSize = 0;
UINTN mSmmStackArrayBase = 0;
IA32_DESCRIPTOR gcSmiIdtr = {0, 0};
// Starts TRUE; step 7 of the initialisation clears it when the processor lacks execute-disable.
BOOLEAN mXdSupported = TRUE;
BOOLEAN mSmmCodeAccessCheckEnable = FALSE;
BOOLEAN mBtsSupported = TRUE;
BOOLEAN mSmmS3Flag = FALSE;
BOOLEAN mSmmProfileEnabled = FALSE;
// Held in PM-timer ticks, not microseconds; both time-outs are converted once in step 13.
UINT64 mTimeoutTicker = 0;
UINT64 mTimeoutTicker2 = 0;
UINT64 mAddressEncMask = 0;
volatile BOOLEAN* mSmmInitialized = NULL;
SMM_DISPATCHER_MP_SYNC_DATA* mSmmMpSyncData = NULL;
SMM_CPU_SEMAPHORES mSmmCpuSemaphores = {};
UINTN mSemaphoreSize = 0;
UINT32 mBspApicId = 0;
BOOLEAN mMachineCheckSupported = FALSE;
BOOLEAN mSmmS3ResumeState = FALSE;
BOOLEAN mRestoreSmmConfigurationInS3 = FALSE;
UINT32* mPackageFirstThreadIndex = NULL;
// The SMM handle that carries the driver's SMM protocols.
EFI_HANDLE mSmmCpuHandle = NULL;

VOID FindSmramInfo(OUT UINT32* SmrrBase, OUT UINT32* SmrrSize);
EFI_PROCESSOR_INFORMATION* GetMpInformation(OUT UINTN* NumberOfCpus, IN UINTN MaxNumberOfCpus);
UINT64* GetSmBase(IN UINTN MaxNumberOfCpus);
VOID InitCpuHotEjectData();
VOID InitSmmS3ResumeState();
VOID SmmCpuFeaturesSmmRelocationComplete();
extern EFI_SMM_CPU_PROTOCOL mSmmCpu;
extern EFI_SMM_CPU_SERVICE_PROTOCOL mSmmCpuService;

namespace {

constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuidLocal = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
constexpr EFI_STATUS_CODE_VALUE kSmmInitProgress = 0x00011008; // host processor, SMM initialisation
constexpr UINTN kTileDataSize = 0x1000;

EFI_STATUS_CODE_PROTOCOL* mStatusCodeProtocol = NULL;
// Records that the lookup was tried, not that it succeeded, so a missing protocol is not searched
// for again.
BOOLEAN mStatusCodeLocated = FALSE;

// Status reporting is optional: without the protocol nothing is sent and initialisation goes on.
// The lookup goes through boot services.
VOID ReportSmmInitProgress() {
    if (!mStatusCodeLocated) {
        mStatusCodeLocated = TRUE;
        if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiStatusCodeRuntimeProtocolGuidLocal),
                                          NULL, reinterpret_cast<VOID**>(&mStatusCodeProtocol)))) {
            mStatusCodeProtocol = NULL;
        }
    }
    if (mStatusCodeProtocol != NULL) {
        mStatusCodeProtocol->ReportStatusCode(EFI_PROGRESS_CODE, kSmmInitProgress, 0,
                                              const_cast<EFI_GUID*>(&gEfiCallerIdGuid), NULL);
    }
}

constexpr UINT64 kPmTimerFrequency = 3579545; // the ACPI power-management timer's rate in Hz

// Multiplies before dividing to keep precision, and rounds down: 1000 microseconds become 3579
// ticks. The product fits 64 bits up to about 59 days.
UINT64 TicksOf(UINT64 Microseconds) {
    return Microseconds * kPmTimerFrequency / 1000000;
}

} // namespace

// Runs the numbered steps in an order that matters, as later ones use globals set by earlier ones.
// EFI_NOT_FOUND, for missing processor information, is the one error it returns; failed
// allocations and protocol installations are reported as assertions.
EFI_STATUS SmmCpuCommonInit() {
    gSmmCpuPrivate->Signature = SMM_CPU_PRIVATE_SIGNATURE;
    gSmmCpuPrivate->SmmConfiguration.SmramReservedRegions = gSmmCpuPrivate->SmmReservedSmramRegion;
    gSmmCpuPrivate->SmmConfiguration.RegisterSmmEntry = RegisterSmmEntry;
    gSmmCpuPrivate->SmmCoreEntryContext.SmmStartupThisAp = SmmStartupThisAp;
    // Read before anything else is sized, since GetMpInformation, GetSmBase and the arrays of
    // steps 10 and 11 all take this limit.
    mMaxNumberOfCpus = LibPcdGet32(PCD_MAX_CPUS);
    mSmmS3Flag = PcdServiceLocate()->GetBool(PCD_S3_ENABLE);

    // 1. The addresses the entry code needs.
    PatchSmiEntryTemplateOnce();
    // 2. Progress code.
    ReportSmmInitProgress();
    // 3. The protected SMRAM range.
    FindSmramInfo(&mCpuHotPlugData.SmrrBase, &mCpuHotPlugData.SmrrSize);
    // 4. The processors.
    gSmmCpuPrivate->ProcessorInfo = GetMpInformation(&mNumberOfCpus, mMaxNumberOfCpus);
    if (gSmmCpuPrivate->ProcessorInfo == NULL) {
        return EFI_NOT_FOUND;
    }
    // 5, 6.
    mSmmCodeAccessCheckEnable = TRUE;
    DEBUG((DEBUG_INFO, "PcdCpuSmmCodeAccessCheckEnable = %d\n", 1));
    DEBUG((DEBUG_INFO, "PcdControlFlowEnforcementPropertyMask = %d\n", 0));
    // 7. Execute-disable and IA32_MISC_ENABLE.
    CPUID_REGISTERS Leaf{};
    CpuCpuid(0x80000000, 0, &Leaf);
    BOOLEAN XdUsable = FALSE;
    // Leaf 0x80000000 reports the highest extended leaf. Without this test, a processor lacking
    // leaf 0x80000001 would return unrelated bits.
    if (Leaf.Eax >= 0x80000001) {
        CpuCpuid(0x80000001, 0, &Leaf);
        // EDX bit 20 is the execute-disable feature.
        XdUsable = (Leaf.Edx & (1u << 20)) != 0 ? TRUE : FALSE;
    }
    if (!XdUsable) {
        mXdSupported = FALSE;
        PatchSmiEntryXd(FALSE);
    }
    // IA32_MISC_ENABLE is an Intel register, so the entry code is told to leave it alone on AMD
    // processors, before the first SMI in step 15.
    if (StandardSignatureIsAuthenticAMD()) {
        PatchSmiEntryMiscEnable(FALSE);
    }
    // 8. The tile size.
    const UINTN TileCodeSize = (gcSmiHandlerSize + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const UINTN TileDataSize = kTileDataSize;
    // The - 1 keeps an exact power of two from being doubled by the next line. One code page plus
    // the data page gives 0x1FFF, top bit 12, so 2 * 0x1000 = 0x2000; two code pages give 0x2FFF
    // and so 0x4000.
    UINTN TileSize = TileCodeSize + TileDataSize - 1;
    TileSize = 2 * (1ull << HighBitSet64(TileSize));
    DEBUG((DEBUG_INFO, "SMRAM TileSize = 0x%08x (0x%08x, 0x%08x)\n", (UINT32)TileSize, (UINT32)TileCodeSize,
           (UINT32)TileDataSize));
    if (!(TileSize <= (0xfc00 + SMRAM_SAVE_STATE_MAP_SIZE - 0x8000))) {
        ReportAssert(__FILE__, __LINE__, "TileSize <= (0xfc00 + sizeof (SMRAM_SAVE_STATE_MAP) - 0x8000)");
    }
    // The SMBASEs were assigned before this driver ran, so their spacing cannot be widened here. A
    // handler larger than one page needs a 0x4000 tile and stops the boot processor at this point.
    if (TileSize > 0x2000) {
        DEBUG((DEBUG_ERROR,
               "The Range of Smbase in SMRAM is not enough -- Required TileSize = 0x%08x, Actual TileSize = "
               "0x%08x\n",
               (UINT32)TileSize, 0x2000));
        PoolFree(gSmmCpuPrivate->ProcessorInfo);
        PauseLoopForever();
    }
    // 9. SMBASE of every processor, relocated before this driver ran.
    mCpuHotPlugData.SmBase = GetSmBase(mMaxNumberOfCpus);
    // 10. The per-processor arrays.
    gSmmCpuPrivate->Operation =
        static_cast<SMM_CPU_OPERATION*>(PoolAllocate(sizeof(SMM_CPU_OPERATION) * mMaxNumberOfCpus));
    if (gSmmCpuPrivate->Operation == NULL) {
        ReportAssert(__FILE__, __LINE__, "gSmmCpuPrivate->Operation != ((void *) 0)");
    }
    // This array and the next are shared, not copied: the core entry context below gets the same
    // pointers, so they must stay allocated.
    gSmmCpuPrivate->CpuSaveStateSize = static_cast<UINTN*>(PoolAllocate(sizeof(UINTN) * mMaxNumberOfCpus));
    if (gSmmCpuPrivate->CpuSaveStateSize == NULL) {
        ReportAssert(__FILE__, __LINE__, "gSmmCpuPrivate->CpuSaveStateSize != ((void *) 0)");
    }
    gSmmCpuPrivate->CpuSaveState = static_cast<VOID**>(PoolAllocate(sizeof(VOID*) * mMaxNumberOfCpus));
    if (gSmmCpuPrivate->CpuSaveState == NULL) {
        ReportAssert(__FILE__, __LINE__, "gSmmCpuPrivate->CpuSaveState != ((void *) 0)");
    }
    mCpuHotPlugData.ApicId = static_cast<UINT64*>(PoolAllocate(sizeof(UINT64) * mMaxNumberOfCpus));
    if (mCpuHotPlugData.ApicId == NULL) {
        ReportAssert(__FILE__, __LINE__, "mCpuHotPlugData.ApicId != ((void *) 0)");
    }
    gSmmCpuPrivate->SmmCoreEntryContext.CpuSaveStateSize = gSmmCpuPrivate->CpuSaveStateSize;
    gSmmCpuPrivate->SmmCoreEntryContext.CpuSaveState = gSmmCpuPrivate->CpuSaveState;
    // The core is given the limit, not the number present, so indexes up to the limit must have
    // valid entries.
    gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus = mMaxNumberOfCpus;
    mCpuHotPlugData.ArrayLength = static_cast<UINT32>(mMaxNumberOfCpus);
    // Goes over every possible slot, so those without a processor also get a save-state address
    // and an idle operation.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        gSmmCpuPrivate->CpuSaveStateSize[Index] = SMRAM_SAVE_STATE_MAP_SIZE;
        // Derived from the slot's SMBASE, which is why step 9 comes before this loop.
        gSmmCpuPrivate->CpuSaveState[Index] =
            reinterpret_cast<VOID*>(mCpuHotPlugData.SmBase[Index] + SMM_SAVE_STATE_MAP_OFFSET);
        gSmmCpuPrivate->Operation[Index] = SmmCpuNone;
        if (Index < mNumberOfCpus) {
            mCpuHotPlugData.ApicId[Index] = gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId;
            DEBUG((DEBUG_INFO, "CPU[%03x]  APIC ID=%04x  SMBASE=%08x  SaveState=%08x  Size=%08x\n",
                   (UINT32)Index, (UINT32)gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId,
                   (UINT32)mCpuHotPlugData.SmBase[Index], (UINT32)(UINTN)gSmmCpuPrivate->CpuSaveState[Index],
                   (UINT32)gSmmCpuPrivate->CpuSaveStateSize[Index]));
        } else {
            // Marks an empty slot so that no real APIC ID matches it. This writes beyond the
            // processors present, so ProcessorInfo must have mMaxNumberOfCpus entries.
            gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId = INVALID_APIC_ID;
            mCpuHotPlugData.ApicId[Index] = INVALID_APIC_ID;
        }
    }
    // 11. Stacks: six pages per processor, the guard always on.
    mSmmStackSize = SMM_STACK_SIZE;
    // One contiguous block for all possible processors; step 14 receives its base and the size of
    // one stack.
    mSmmStackArrayBase =
        reinterpret_cast<UINTN>(PagesAllocate(mMaxNumberOfCpus * (SMM_STACK_SIZE / EFI_PAGE_SIZE)));
    if (mSmmStackArrayBase == 0) {
        ReportAssert(__FILE__, __LINE__, "Stacks != ((void *) 0)");
    }
    DEBUG((DEBUG_INFO, "Stacks                   - 0x%x\n", mSmmStackArrayBase));
    DEBUG((DEBUG_INFO, "mSmmStackSize            - 0x%x\n", mSmmStackSize));
    DEBUG((DEBUG_INFO, "PcdCpuSmmStackGuard      - 0x%x\n", 1));
    // 12. The SMM IDT with the default handlers.
    gcSmiIdtr.Limit = 0x1FF;
    // The limit of 0x1FF covers 512 bytes, which is 32 gates of 16 bytes: vectors 0 to 31, the
    // processor exceptions.
    gcSmiIdtr.Base = reinterpret_cast<UINTN>(CodePagesAllocate(1));
    if (gcSmiIdtr.Base == 0) {
        ReportAssert(__FILE__, __LINE__, "gcSmiIdtr.Base != 0");
    }
    // Zeroed gates are not present, so a vector without a handler faults rather than jumping
    // through leftover data.
    ZeroMem(reinterpret_cast<VOID*>(gcSmiIdtr.Base), EFI_PAGE_SIZE);
    IA32_DESCRIPTOR PreviousIdtr{};
    CpuReadIdtr(&PreviousIdtr);
    // Interrupts stay off while the SMM table is loaded: a device interrupt at vector 32 or above
    // would be past its limit and fault.
    const BOOLEAN InterruptState = SaveAndDisableInterrupts();
    CpuWriteIdtr(&gcSmiIdtr);
    // Takes no table argument, so the SMM IDT has to be the loaded one during this call.
    const EFI_STATUS ExceptionStatus = CpuExceptionHandlersInit();
    ASSERT_EFI_ERROR(ExceptionStatus);
    // The previous table comes back before interrupts are allowed again; the other order would let
    // one arrive on the SMM IDT.
    CpuWriteIdtr(&PreviousIdtr);
    SetInterruptState(InterruptState);
    // 13. The sync time-outs in PM-timer ticks.
    mTimeoutTicker = TicksOf(LibPcdGet64(PCD_AP_SYNC_TIMEOUT));
    mTimeoutTicker2 = TicksOf(LibPcdGet64(PCD_AP_SYNC_TIMEOUT2));
    // 14. The per-processor contexts.
    PrepareSmmProcessorContexts(mSmmStackArrayBase, mSmmStackSize, 0);
    // 15. The first SMI on every processor.
    TriggerFirstSmi();
    // 16. Hot-eject data.
    if (mMaxNumberOfCpus != 1) {
        InitCpuHotEjectData();
    }
    // 17. SEV: the default SMBASE's save-state page encrypted again.
    SmmCpuFeaturesSmmRelocationComplete();
    // 18. SMM CPU and memory attribute protocols on one new SMM handle.
    DEBUG((DEBUG_INFO, "mXdSupported - 0x%x\n", mXdSupported));
    // mSmmCpuHandle is still NULL, so this call creates the handle and stores it. The later
    // installations pass the same variable and add their protocols to that handle.
    EFI_STATUS Status = gSmst->SmmInstallProtocolInterface(
        &mSmmCpuHandle, const_cast<EFI_GUID*>(&gEfiSmmCpuProtocolGuid), EFI_NATIVE_INTERFACE, &mSmmCpu);
    ASSERT_EFI_ERROR(Status);
    Status = gSmst->SmmInstallProtocolInterface(&mSmmCpuHandle,
                                                const_cast<EFI_GUID*>(&gMervoSmmMemoryAttributeProtocolGuid),
                                                EFI_NATIVE_INTERFACE, &mSmmMemoryAttribute);
    ASSERT_EFI_ERROR(Status);
    // 19. Procedures on APs, the first-thread table, the MM MP protocol.
    InitializeMpProcedures();
    InitPackageFirstThreadIndexInfo();
    // Follows the two set-up calls because installing a protocol can notify waiting drivers at
    // once, and they may use it straight away.
    Status = gSmst->SmmInstallProtocolInterface(&mSmmCpuHandle, const_cast<EFI_GUID*>(&gEfiMmMpProtocolGuid),
                                                EFI_NATIVE_INTERFACE, &mSmmMp);
    ASSERT_EFI_ERROR(Status);
    // 20. The processor service and rendezvous protocols.
    Status = gSmst->SmmInstallProtocolInterface(&mSmmCpuHandle,
                                                const_cast<EFI_GUID*>(&gEfiSmmCpuServiceProtocolGuid),
                                                EFI_NATIVE_INTERFACE, &mSmmCpuService);
    ASSERT_EFI_ERROR(Status);
    Status = gSmst->SmmInstallProtocolInterface(&mSmmCpuHandle,
                                                const_cast<EFI_GUID*>(&gMervoSmmCpuRendezvousProtocolGuid),
                                                EFI_NATIVE_INTERFACE, &mSmmCpuRendezvous);
    ASSERT_EFI_ERROR(Status);
    // 21. The SMM profile is off in this build. 22. S3.
    if (mSmmS3Flag) {
        InitSmmS3ResumeState();
    }
    // 23.
    DEBUG((DEBUG_INFO, "SMM CPU Module exit from SMRAM with EFI_SUCCESS\n"));
    return EFI_SUCCESS;
}
