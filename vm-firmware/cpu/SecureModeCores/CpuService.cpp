// The processor service protocol of SMM and the hot-eject data: hot-plug requests are recorded as
// pending operations that the BSP applies at the end of the SMI.
#include "Library/BaseMemoryLib.h"
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Protocol/SmmCpuService.h"
#include "SecureModeCores.h"

namespace {

// Answers processor queries and records hot-plug requests in arrays indexed by processor number.
// The same index in ProcessorInfo, Operation and mCpuHotPlugData.ApicId stands for one processor,
// and a ProcessorId of INVALID_APIC_ID marks an empty slot. Switching, adding and removing only
// set Operation for that slot; nothing here carries the operation out. Callers reach these
// functions through the mSmmCpuService table. InitCpuHotEjectData separately builds the hot-eject
// block and publishes its address, and needs mMaxNumberOfCpus to be final by then.
EFI_STATUS EFIAPI SmmGetProcessorInfo(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL*, IN UINTN ProcessorNumber,
                                      OUT EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer) {
    if (ProcessorNumber >= mMaxNumberOfCpus || ProcessorInfoBuffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // A number in range whose slot is empty gives EFI_NOT_FOUND, so a caller can tell it from a
    // number beyond the arrays.
    if (gSmmCpuPrivate->ProcessorInfo[ProcessorNumber].ProcessorId == INVALID_APIC_ID) {
        return EFI_NOT_FOUND;
    }
    CopyMem(ProcessorInfoBuffer, &gSmmCpuPrivate->ProcessorInfo[ProcessorNumber],
            sizeof(EFI_PROCESSOR_INFORMATION));
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmSwitchBsp(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL*, IN UINTN ProcessorNumber) {
    if (ProcessorNumber >= mMaxNumberOfCpus) {
        return EFI_INVALID_PARAMETER;
    }
    if (gSmmCpuPrivate->ProcessorInfo[ProcessorNumber].ProcessorId == INVALID_APIC_ID) {
        return EFI_NOT_FOUND;
    }
    // A slot holds one pending operation, so a second request must not overwrite the first. The
    // processor that is executing now is refused as well.
    if (gSmmCpuPrivate->Operation[ProcessorNumber] != SmmCpuNone ||
        gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu == ProcessorNumber) {
        return EFI_UNSUPPORTED;
    }
    gSmmCpuPrivate->Operation[ProcessorNumber] = SmmCpuSwitchBsp;
    return EFI_SUCCESS;
}

// Fills the slot that mCpuHotPlugData.ApicId already reserves for this APIC ID, so that entry must
// be written before the call. With ApicId[3] equal to 8 and slot 3 empty, adding ID 8 returns
// number 3.
EFI_STATUS EFIAPI SmmAddProcessor(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL*, IN UINT64 ProcessorId,
                                  OUT UINTN* ProcessorNumber) {
    if (ProcessorNumber == NULL || ProcessorId == INVALID_APIC_ID) {
        return EFI_INVALID_PARAMETER;
    }
    // The whole array is searched for a duplicate first, so one APIC ID can't end up in two slots.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId == ProcessorId) {
            return EFI_ALREADY_STARTED;
        }
    }
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        // The slot must both be reserved for this ID and be empty.
        if (mCpuHotPlugData.ApicId[Index] != ProcessorId ||
            gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId != INVALID_APIC_ID) {
            continue;
        }
        EFI_PROCESSOR_INFORMATION& Info = gSmmCpuPrivate->ProcessorInfo[Index];
        Info.ProcessorId = ProcessorId;
        Info.StatusFlag = 0;
        const UINT32 ApicId = static_cast<UINT32>(ProcessorId);
        GetProcessorLocationByApicId(ApicId, &Info.Location.Package, &Info.Location.Core,
                                     &Info.Location.Thread);
        GetProcessorLocation2ByApicId(ApicId, &Info.ExtendedInformation.Package,
                                      &Info.ExtendedInformation.Die, &Info.ExtendedInformation.Tile,
                                      &Info.ExtendedInformation.Module, &Info.ExtendedInformation.Core,
                                      &Info.ExtendedInformation.Thread);
        *ProcessorNumber = Index;
        gSmmCpuPrivate->Operation[Index] = SmmCpuAdd;
        return EFI_SUCCESS;
    }
    // Reached when no empty slot is reserved for the ID; no state has been changed.
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmmRemoveProcessor(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL*, IN UINTN ProcessorNumber) {
    // The range test must come first, as it guards the array access after it.
    if (ProcessorNumber >= mMaxNumberOfCpus ||
        gSmmCpuPrivate->ProcessorInfo[ProcessorNumber].ProcessorId == INVALID_APIC_ID) {
        return EFI_INVALID_PARAMETER;
    }
    if (gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu == ProcessorNumber ||
        gSmmCpuPrivate->Operation[ProcessorNumber] != SmmCpuNone) {
        return EFI_UNSUPPORTED;
    }
    // Both identifiers are cleared at once, before the pending removal is applied, so lookups by
    // APIC ID miss this processor from here on. Adding it again needs a new mCpuHotPlugData.ApicId
    // entry.
    gSmmCpuPrivate->ProcessorInfo[ProcessorNumber].ProcessorId = INVALID_APIC_ID;
    mCpuHotPlugData.ApicId[ProcessorNumber] = INVALID_APIC_ID;
    gSmmCpuPrivate->Operation[ProcessorNumber] = SmmCpuRemove;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmWhoAmI(IN CONST EFI_SMM_CPU_SERVICE_PROTOCOL*, OUT UINTN* ProcessorNumber) {
    if (ProcessorNumber == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The number is found by matching the running processor's own APIC ID against the slots, so a
    // processor whose slot was cleared by SmmRemoveProcessor ends at the assertion below.
    const UINT64 ApicId = ReadApicId();
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        if (gSmmCpuPrivate->ProcessorInfo[Index].ProcessorId == ApicId) {
            *ProcessorNumber = Index;
            return EFI_SUCCESS;
        }
    }
    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmmRegisterExceptionHandler(IN EFI_SMM_CPU_SERVICE_PROTOCOL*,
                                              IN EFI_EXCEPTION_TYPE ExceptionType,
                                              IN EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
    return RegisterVectorHandler(ExceptionType, InterruptHandler);
}

} // namespace

// The initialiser is positional: the order must match the member order of the protocol structure.
EFI_SMM_CPU_SERVICE_PROTOCOL mSmmCpuService = {SmmGetProcessorInfo, SmmSwitchBsp,
                                               SmmAddProcessor,     SmmRemoveProcessor,
                                               SmmWhoAmI,           SmmRegisterExceptionHandler};

VOID InitCpuHotEjectData() {
    UINT64 Size = 0;
    const UINTN Header = sizeof(CPU_HOT_EJECT_DATA);
    // One block holds the header, up to 7 bytes of padding and one UINT64 per processor. Four
    // processors need 32 + Header + 7 bytes. A size that overflows halts here.
    if (RETURN_ERROR(SafeUint64Mult(mMaxNumberOfCpus, sizeof(UINT64), &Size)) ||
        RETURN_ERROR(SafeUint64Add(Size, Header, &Size)) || RETURN_ERROR(SafeUint64Add(Size, 7, &Size))) {
        DEBUG((DEBUG_ERROR, "%a: invalid CPU_HOT_EJECT_DATA\n", "InitCpuHotEjectData"));
        PauseLoopForever();
    }
    mCpuHotEjectData = static_cast<CPU_HOT_EJECT_DATA*>(PoolAllocate(Size));
    if (mCpuHotEjectData == NULL) {
        ReportAssert(__FILE__, __LINE__, "mCpuHotEjectData != ((void *) 0)");
        PauseLoopForever();
    }
    mCpuHotEjectData->Handler = NULL;
    mCpuHotEjectData->ArrayLength = static_cast<UINT32>(mMaxNumberOfCpus);
    // Rounds the end of the header up to 8 bytes: an end at 0x101C becomes (0x101C + 7) & ~7 =
    // 0x1020. The 7 spare bytes in Size pay for this shift.
    const UINTN Selectors = (reinterpret_cast<UINTN>(mCpuHotEjectData) + Header + 7) & ~static_cast<UINTN>(7);
    mCpuHotEjectData->QemuSelectorMap = reinterpret_cast<volatile UINT64*>(Selectors);
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        mCpuHotEjectData->QemuSelectorMap[Index] = INVALID_APIC_ID;
    }
    // The address is published last, when the handler, length and selectors already hold their
    // initial values.
    const EFI_STATUS Status =
        PcdServiceLocate()->Set64(PCD_HOT_EJECT_DATA_ADDRESS, reinterpret_cast<UINTN>(mCpuHotEjectData));
    ASSERT_EFI_ERROR(Status);
}
