// MpBuffer: all processor data in one zero-filled allocation of boot-services data pages, sized once for
// the maximum processor count. The AP stacks start at the first 32 KiB boundary inside it (the allocation
// carries 32 KiB of slack for that), so that an AP finds the record from its own stack pointer.
#include "MpLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "Uefi/UefiSpec.h"

namespace {
// The low-memory part of the start-up code and the exchange record, saved around every reset-vector start.
constexpr UINTN kBackupSize = MP_STARTUP_CODE_16BIT_SIZE + sizeof(MP_CPU_EXCHANGE_INFO);
static_assert(kBackupSize == 221);

struct MP_BUFFER_LAYOUT {
    UINTN Signals;
    UINTN Backup;
    UINTN Idt;
    UINTN Record;
    UINTN ApData;
    UINTN CpuInfo;
    UINTN End;
};

// Offsets from the stack area (32 KiB aligned, so an offset's alignment is the address's).
MP_BUFFER_LAYOUT Layout(UINT32 Max, UINT16 IdtLimit) {
    MP_BUFFER_LAYOUT L{};
    L.Signals = MP_AP_STACK_SIZE * Max;
    L.Backup = L.Signals + sizeof(UINT32) * Max;
    L.Idt = ALIGN_VALUE(L.Backup + kBackupSize, UINTN{8});
    L.Record = ALIGN_VALUE(L.Idt + IdtLimit + 1, UINTN{8});
    L.ApData = ALIGN_VALUE(L.Record + sizeof(CPU_MP_DATA), UINTN{8});
    L.CpuInfo = L.ApData + sizeof(CPU_AP_DATA) * Max;
    L.End = L.CpuInfo + sizeof(CPU_INFO_IN_HOB) * Max;
    return L;
}
} // namespace

CPU_MP_DATA* EFIAPI MpBufferAllocate(IN UINT32 MaxLogicalProcessorNumber, IN UINT16 IdtLimit) {
    ASSERT(MaxLogicalProcessorNumber != 0);
    const MP_BUFFER_LAYOUT L = Layout(MaxLogicalProcessorNumber, IdtLimit);
    const UINTN BufferSize = MP_AP_STACK_SIZE + L.End;
    EFI_PHYSICAL_ADDRESS MpBuffer = 0;
    if (PeiPagesAllocate(EfiBootServicesData, EFI_SIZE_TO_PAGES(BufferSize), &MpBuffer) != EFI_SUCCESS) {
        ASSERT(MpBuffer != 0);
        return NULL;
    }
    ZeroMem(reinterpret_cast<VOID*>(MpBuffer), BufferSize);
    const UINT64 Buffer = ALIGN_VALUE(MpBuffer, MP_AP_STACK_SIZE);

    auto* CpuMpData = reinterpret_cast<CPU_MP_DATA*>(Buffer + L.Record);
    CpuMpData->Buffer = Buffer;
    CpuMpData->CpuApStackSize = MP_AP_STACK_SIZE;
    CpuMpData->BackupBuffer = Buffer + L.Backup;
    CpuMpData->BackupBufferSize = kBackupSize;
    CpuMpData->CpuData = Buffer + L.ApData;
    CpuMpData->CpuInfoInHob = Buffer + L.CpuInfo;
    CpuMpData->MaxLogicalProcessorNumber = MaxLogicalProcessorNumber;
    CpuMpData->CpuCount = 1;
    ASSERT((CpuMpData->CpuInfoInHob + sizeof(CPU_INFO_IN_HOB) * MaxLogicalProcessorNumber) ==
           MpBuffer + BufferSize - (MP_AP_STACK_SIZE - Buffer + MpBuffer));

    // The boot processor's IDT copy, on which every processor runs.
    IA32_DESCRIPTOR Idtr{};
    CpuReadIdtr(&Idtr);
    const UINT64 IdtCopy = Buffer + L.Idt;
    if (Idtr.Base != 0) {
        CopyMem(reinterpret_cast<VOID*>(IdtCopy), reinterpret_cast<VOID*>(Idtr.Base), IdtLimit + 1u);
    }
    SaveProcessorRegisters(&CpuMpData->BSPInfo);
    CpuMpData->BSPInfo.Idtr.Base = IdtCopy;
    CpuMpData->BSPInfo.Idtr.Limit = IdtLimit;

    for (UINT32 Index = 0; Index < MaxLogicalProcessorNumber; ++Index) {
        CPU_AP_DATA* ApData = MpApData(CpuMpData, Index);
        SpinLockInit(&ApData->ApLock);
        ApData->StartupApSignal = Buffer + L.Signals + sizeof(UINT32) * Index;
        CopyMem(&ApData->VolatileRegisters, &CpuMpData->BSPInfo, sizeof(CPU_VOLATILE_REGISTERS));
    }
    SpinLockInit(&CpuMpData->MpLock);
    return CpuMpData;
}

CPU_AP_DATA* EFIAPI MpApData(IN CPU_MP_DATA* CpuMpData, IN UINTN Number) {
    ASSERT(Number < CpuMpData->MaxLogicalProcessorNumber);
    return reinterpret_cast<CPU_AP_DATA*>(CpuMpData->CpuData) + Number;
}

CPU_INFO_IN_HOB* EFIAPI MpCpuInfo(IN CPU_MP_DATA* CpuMpData, IN UINTN Number) {
    ASSERT(Number < CpuMpData->MaxLogicalProcessorNumber);
    return reinterpret_cast<CPU_INFO_IN_HOB*>(CpuMpData->CpuInfoInHob) + Number;
}

UINT64 EFIAPI MpStackTop(IN CONST CPU_MP_DATA* CpuMpData, IN UINTN Number) {
    return CpuMpData->Buffer + (Number + 1) * CpuMpData->CpuApStackSize;
}
