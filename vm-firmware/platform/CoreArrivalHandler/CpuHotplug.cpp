// The driver entry and the hot-plug SMI handler: the register block's events collected, new processors
// relocated and registered with the processor driver, removed ones prepared for their eject.
#include "CoreArrivalHandler.h"
#include "Library/AcpiTimerLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/PcdLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"

// Everything here hangs on one set-up and one handler. CpuHotplugEntry finds the services and the
// two shared processor tables, allocates the event arrays and the pen, probes the register block,
// and registers CpuHotplugMmi as its last step that can fail. At each hot-plug SMI the handler
// fills the arrays through QemuCpuhpCollectApicIds, then passes the additions to
// ProcessHotAddedCpus and the removals to UnplugCpus. A removal is only prepared there: EjectCpu
// finishes it later through the eject table's Handler. Unexpected failures end in CpuHotplugFatal.
EFI_MM_CPU_IO_PROTOCOL* mMmCpuIo = NULL;
EFI_SMM_CPU_SERVICE_PROTOCOL* mMmCpuService = NULL;
// Slots are found by searching ApicId. A slot holding CPU_HOT_PLUG_NO_APIC_ID is free, and SmBase
// at the same index is the SMBASE its processor gets.
CPU_HOT_PLUG_DATA* mCpuHotPlugData = NULL;
// Indexed by the same processor number as mCpuHotPlugData, which is why the entry insists on equal
// lengths.
CPU_HOT_EJECT_DATA* mCpuHotEjectData = NULL;
// Zero means that no pen is allocated; the failure path of the entry relies on this.
UINT32 mPostSmmPenAddress = 0;
// One byte per processor slot. The removed processor sets it in EjectCpu and the boot processor
// polls it, hence volatile.
volatile UINT8* mEjectHalting = NULL;
volatile UINT32 mSmiCount = 0;
// The mSmiCount value of the SMI in which the boot processor last finished its eject pass. The
// other processors leave EjectCpu when it equals mSmiCount, even if Handler stays set for a
// processor that has not halted yet.
volatile UINT32 mEjectedInSmi = 0;

namespace {

// These three arrays have room for ArrayLength - 1 entries each and are overwritten by each scan.
// Entry i of mToUnplugSelectors belongs to entry i of mToUnplugApicIds.
APIC_ID* mPluggedApicIds = NULL;
APIC_ID* mToUnplugApicIds = NULL;
UINT32* mToUnplugSelectors = NULL;
EFI_HANDLE mDispatchHandle = NULL;

// On failure the result is NULL and the reason is left in Status, so a caller can chain
// allocations and check once at the end.
VOID* SmramPool(UINTN Size, EFI_STATUS* Status) {
    VOID* Buffer = NULL;
    *Status = gMmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer);
    return EFI_ERROR(*Status) ? NULL : Buffer;
}

// Takes the pointer by reference to clear it, so a second call does nothing. The casts drop the
// volatile of mEjectHalting, which SmmFreePool does not accept.
template <typename T> VOID FreePoolOf(T*& Buffer) {
    if (Buffer != NULL) {
        gMmst->SmmFreePool(const_cast<VOID*>(static_cast<volatile VOID*>(Buffer)));
        Buffer = NULL;
    }
}

VOID FreeArrays() {
    FreePoolOf(mPluggedApicIds);
    FreePoolOf(mToUnplugApicIds);
    FreePoolOf(mToUnplugSelectors);
    FreePoolOf(mEjectHalting);
}

// EFI_INTERRUPT_PENDING reports a failed hot-plug, while EFI_WARN_INTERRUPT_SOURCE_QUIESCED lets
// the other SMI handlers have their turn when the command was not for this one.
EFI_STATUS EFIAPI CpuHotplugMmi(IN EFI_HANDLE DispatchHandle, IN CONST VOID* Context, IN OUT VOID*,
                                IN OUT UINTN*) {
    constexpr const CHAR8* kName = "CpuHotplugMmi";
    // Every SMI: the processors that eject at its end compare with this count.
    mSmiCount = mSmiCount + 1;
    if (!(DispatchHandle == mDispatchHandle)) {
        ReportAssert(__FILE__, __LINE__, "DispatchHandle == mDispatchHandle");
    }
    if (!(Context == NULL)) {
        ReportAssert(__FILE__, __LINE__, "Context == ((void *) 0)");
    }
    UINT8 ApmControl = 0;
    EFI_STATUS Status = mMmCpuIo->Io.Read(mMmCpuIo, MM_IO_UINT8, ICH9_APM_CNT, 1, &ApmControl);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: failed to read ICH9_APM_CNT: %r\n", kName, Status));
        CpuHotplugFatal(__FILE__, __LINE__);
        return EFI_INTERRUPT_PENDING;
    }
    if (ApmControl != ICH9_APM_CNT_CPU_HOTPLUG) {
        return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
    }
    UINT32 PluggedCount = 0, ToUnplugCount = 0;
    // The limit must equal the number of entries allocated in CpuHotplugEntry: with an ArrayLength
    // of 4, at most 3 additions and 3 removals fit.
    Status = QemuCpuhpCollectApicIds(mPluggedApicIds, &PluggedCount, mToUnplugApicIds, mToUnplugSelectors,
                                     &ToUnplugCount, mCpuHotPlugData->ArrayLength - 1);
    if (EFI_ERROR(Status)) {
        CpuHotplugFatal(__FILE__, __LINE__);
        return EFI_INTERRUPT_PENDING;
    }
    if (PluggedCount > 0 && EFI_ERROR(ProcessHotAddedCpus(mPluggedApicIds, PluggedCount))) {
        return EFI_INTERRUPT_PENDING;
    }
    if (ToUnplugCount > 0 && EFI_ERROR(UnplugCpus(mToUnplugApicIds, mToUnplugSelectors, ToUnplugCount))) {
        return EFI_INTERRUPT_PENDING;
    }
    return EFI_SUCCESS;
}

// An absent feature or a single-processor table returns EFI_UNSUPPORTED without a fatal stop, and
// nothing is allocated by then. Later failures go to Fatal with Status set.
EFI_STATUS CpuHotplugEntry() {
    constexpr const CHAR8* kName = "CpuHotplugEntry";
    if (!PcdServiceLocate()->GetBool(PCD_CPU_HOTPLUG_SUPPORT)) {
        return EFI_UNSUPPORTED;
    }
    EFI_STATUS Status = gMmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiMmCpuIoProtocolGuid), NULL,
                                                 reinterpret_cast<VOID**>(&mMmCpuIo));
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: locate MmCpuIo: %r\n", kName, Status));
        goto Fatal;
    }
    Status = gMmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmCpuServiceProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&mMmCpuService));
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: locate MmCpuService: %r\n", kName, Status));
        goto Fatal;
    }
    mCpuHotPlugData =
        reinterpret_cast<CPU_HOT_PLUG_DATA*>(PcdServiceLocate()->Get64(PCD_CPU_HOT_PLUG_DATA_ADDRESS));
    if (mCpuHotPlugData == NULL) {
        Status = EFI_NOT_FOUND;
        DEBUG((DEBUG_ERROR, "%a: CPU_HOT_PLUG_DATA: %r\n", kName, Status));
        goto Fatal;
    }
    if (mCpuHotPlugData->ArrayLength == 1) {
        return EFI_UNSUPPORTED; // a single processor: nothing to plug
    }
    mCpuHotEjectData =
        reinterpret_cast<CPU_HOT_EJECT_DATA*>(PcdServiceLocate()->Get64(PCD_CPU_HOT_EJECT_DATA_ADDRESS));
    if (mCpuHotEjectData == NULL || mCpuHotEjectData->ArrayLength != mCpuHotPlugData->ArrayLength) {
        Status = mCpuHotEjectData == NULL ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
        DEBUG((DEBUG_ERROR, "%a: CPU_HOT_EJECT_DATA: %r\n", kName, Status));
        goto Fatal;
    }
    {
        UINTN Size = 0;
        // A length of 0 has to be caught first, since ArrayLength - 1 would wrap to the largest
        // UINT32. The same Size also serves the UINT32 selector array, so APIC_ID must not be
        // smaller than UINT32.
        if (mCpuHotPlugData->ArrayLength == 0 ||
            __builtin_mul_overflow(static_cast<UINTN>(mCpuHotPlugData->ArrayLength - 1), sizeof(APIC_ID),
                                   &Size)) {
            Status = EFI_ABORTED;
            DEBUG((DEBUG_ERROR, "%a: invalid CPU_HOT_PLUG_DATA\n", kName));
            goto Fatal;
        }
        mPluggedApicIds = static_cast<APIC_ID*>(SmramPool(Size, &Status));
        // Each allocation runs only if the one before it succeeded, so Status still holds the
        // first failure when it is tested below.
        if (mPluggedApicIds != NULL) {
            mToUnplugApicIds = static_cast<APIC_ID*>(SmramPool(Size, &Status));
        }
        if (mToUnplugApicIds != NULL) {
            mToUnplugSelectors = static_cast<UINT32*>(SmramPool(Size, &Status));
        }
        if (mToUnplugSelectors != NULL) {
            // Indexed by processor number, so it needs the full ArrayLength and not one less as
            // the event arrays do.
            mEjectHalting = static_cast<volatile UINT8*>(SmramPool(mCpuHotPlugData->ArrayLength, &Status));
        }
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "%a: MmAllocatePool(): %r\n", kName, Status));
            goto Fatal;
        }
        // Pool memory is not promised to be zero, and a stray nonzero byte would pass for a
        // processor that has already halted.
        for (UINT32 Index = 0; Index < mCpuHotPlugData->ArrayLength; ++Index) {
            mEjectHalting[Index] = 0;
        }
    }
    Status = SmbaseAllocatePostSmmPen(&mPostSmmPenAddress);
    if (EFI_ERROR(Status)) {
        goto Fatal;
    }
    // This register interface answers 0 in command data 2.
    QemuCpuhpWriteCpuSelector(0);
    // The first write of 0 asks the block to switch from its legacy to its modern interface; the
    // second makes sure that a valid selector is set once the switch has happened. The command
    // needs both.
    QemuCpuhpWriteCpuSelector(0);
    QemuCpuhpWriteCommand(QEMU_CPUHP_CMD_GET_PENDING);
    if (QemuCpuhpReadCommandData2() != 0) {
        Status = EFI_NOT_FOUND;
        DEBUG((DEBUG_ERROR, "%a: modern CPU hotplug interface: %r\n", kName, Status));
        goto Fatal;
    }
    // Kept as the last step that can fail, so the failure path never has to unregister the
    // handler.
    Status = gMmst->SmiHandlerRegister(CpuHotplugMmi, NULL, &mDispatchHandle);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: MmiHandlerRegister(): %r\n", kName, Status));
        goto Fatal;
    }
    SmbaseInstallFirstSmiHandler();
    return EFI_SUCCESS;

// Works from any point of the set-up: the pen address and the array pointers are zero or NULL
// until they are acquired. The memory is released before CpuHotplugFatal, which is not expected to
// come back.
Fatal:
    if (mPostSmmPenAddress != 0) {
        SmbaseReleasePostSmmPen(mPostSmmPenAddress);
        mPostSmmPenAddress = 0;
    }
    FreeArrays();
    CpuHotplugFatal(__FILE__, __LINE__);
    return Status;
}

VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

VOID CpuHotplugFatal(IN CONST CHAR8* FileName, IN UINTN LineNumber) {
    ReportAssert(FileName, LineNumber, "FALSE");
    PauseLoopForever();
}

// Gives each new APIC ID a free slot, relocates the processor to that slot's SMBASE and then
// registers it. The first failure abandons the rest of the batch; processors added before it stay
// registered.
EFI_STATUS ProcessHotAddedCpus(IN APIC_ID* PluggedApicIds, IN UINT32 PluggedApicIdCount) {
    constexpr const CHAR8* kName = "ProcessHotAddedCpus";
    // The pen lies in ordinary memory outside SMRAM, where its content may have changed since the
    // last SMI, so it is copied afresh before a processor is started in it.
    SmbaseReinstallPostSmmPen(mPostSmmPenAddress);
    const UINT32 EntryCount = mCpuHotPlugData->ArrayLength;
    UINT32 ToSelect = 0;
    for (UINT32 PluggedIdx = 0; PluggedIdx < PluggedApicIdCount; ++PluggedIdx) {
        const APIC_ID NewApicId = PluggedApicIds[PluggedIdx];
        UINT32 CheckSlot = 0;
        while (CheckSlot < EntryCount && mCpuHotPlugData->ApicId[CheckSlot] != NewApicId) {
            ++CheckSlot;
        }
        if (CheckSlot < EntryCount) {
            DEBUG((DEBUG_VERBOSE, "%a: APIC ID 0x%08x was hot-plugged before; ignoring it\n", kName,
                   NewApicId));
            continue;
        }
        // ToSelect is not reset between processors, because the slots behind it are in use. With
        // slots {0, 1, free, free} and new IDs 2 and 3, the first search stops at slot 2 and the
        // second at slot 3.
        while (ToSelect < EntryCount && mCpuHotPlugData->ApicId[ToSelect] != CPU_HOT_PLUG_NO_APIC_ID) {
            ++ToSelect;
        }
        if (ToSelect == EntryCount) {
            DEBUG((DEBUG_ERROR, "%a: no room for APIC ID 0x%08x\n", kName, NewApicId));
            CpuHotplugFatal(__FILE__, __LINE__);
            return EFI_OUT_OF_RESOURCES;
        }
        // The slot is claimed before the relocation and given back below if the relocation or
        // AddProcessor fails, so no failed processor stays in the table.
        mCpuHotPlugData->ApicId[ToSelect] = NewApicId;
        EFI_STATUS Status = SmbaseRelocate(NewApicId, mCpuHotPlugData->SmBase[ToSelect], mPostSmmPenAddress);
        UINTN NewProcessorNumberByProtocol = 0;
        if (!EFI_ERROR(Status)) {
            Status = mMmCpuService->AddProcessor(mMmCpuService, NewApicId, &NewProcessorNumberByProtocol);
            if (EFI_ERROR(Status)) {
                DEBUG((DEBUG_ERROR, "%a: AddProcessor(0x%08x): %r\n", kName, NewApicId, Status));
            }
        }
        if (EFI_ERROR(Status)) {
            mCpuHotPlugData->ApicId[ToSelect] = CPU_HOT_PLUG_NO_APIC_ID;
            CpuHotplugFatal(__FILE__, __LINE__);
            return Status;
        }
        DEBUG(
            (DEBUG_INFO,
             "%a: hot-added APIC ID 0x%08x, SMBASE 0x%Lx, EFI_SMM_CPU_SERVICE_PROTOCOL assigned number %Lu\n",
             kName, NewApicId, mCpuHotPlugData->SmBase[ToSelect],
             static_cast<UINT64>(NewProcessorNumberByProtocol)));
        ++ToSelect;
    }
    return EFI_SUCCESS;
}

// The global table pointers are set before the library constructors and CpuHotplugEntry, which
// reaches gBS when it allocates the pen.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
CoreArrivalHandlerEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    RunConstructor(AcpiTimerLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(MmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(HobLibConstructor(ImageHandle, SystemTable));
    return CpuHotplugEntry();
}
