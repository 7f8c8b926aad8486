// Where the APs stay after an S3 resume: a park area in ACPI NVS memory (the park loop and a 128-byte stack
// per processor) reserved at the end of the initialisation, and the end-of-S3-resume notification that
// sends every AP there by INIT-SIPI-SIPI. A parked AP runs on a page table that maps the park area alone.
#include "ApPark.h"

#include "Guid/AcpiS3Context.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CpuPageTableLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "SevEsApPark.h"

namespace {
constexpr UINTN kPageSize = 0x1000;
constexpr UINTN kParkStackSize = 128;
constexpr UINT32 kCpuidMwait = 1u << 3;
constexpr UINTN kCr4La57 = 1ull << 12;
constexpr UINT32 kCpuidPage1Gb = 1u << 26;
constexpr UINT32 kMsrEfer = 0xC0000080;
constexpr UINT64 kEferNxe = 1ull << 11;

UINTN mReservedApLoop = 0;
UINTN mReservedTopOfApStack = 0;
UINTN mApPageTable = 0;
volatile UINT32 mNumberToFinish = 0;

EFI_STATUS EFIAPI NotifyOnEndOfS3Resume(IN EFI_PEI_SERVICES** PeiServices,
                                        IN EFI_PEI_NOTIFY_DESCRIPTOR* Notify, IN VOID* Ppi);
EFI_PEI_NOTIFY_DESCRIPTOR mEndOfS3ResumeNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEdkiiEndOfS3ResumeGuid), NotifyOnEndOfS3Resume};

PAGING_MODE CurrentPagingMode() {
    if ((CpuReadCr4() & kCr4La57) != 0) {
        return Paging5Level;
    }
    CPUID_REGISTERS Cpuid{};
    CpuCpuid(0x80000001, 0, &Cpuid);
    return (Cpuid.Edx & kCpuidPage1Gb) != 0 ? Paging4Level1GB : Paging4Level;
}

// Maps [Base, Base + Length) in the tables at *Root (0: a new root) with Attribute's fields that Mask
// selects; new tables come from pages of MemoryType.
RETURN_STATUS RangeMap(UINTN* Root, PAGING_MODE Mode, UINT64 Base, UINT64 Length,
                       IA32_MAP_ATTRIBUTE Attribute, IA32_MAP_ATTRIBUTE Mask, EFI_MEMORY_TYPE MemoryType,
                       UINTN* TableBytes) {
    UINTN Size = 0;
    RETURN_STATUS Status = PagingRangeMap(Root, Mode, NULL, &Size, Base, Length, &Attribute, &Mask, NULL);
    *TableBytes = Size;
    if (Status != RETURN_BUFFER_TOO_SMALL) {
        return Status;
    }
    EFI_PHYSICAL_ADDRESS Pages = 0;
    if (EFI_ERROR(PeiPagesAllocate(MemoryType, EFI_SIZE_TO_PAGES(Size), &Pages))) {
        return RETURN_OUT_OF_RESOURCES;
    }
    *TableBytes = Size;
    return PagingRangeMap(Root, Mode, reinterpret_cast<VOID*>(Pages), &Size, Base, Length, &Attribute, &Mask,
                          NULL);
}

// The steps of the park loop copy: the counter down, the park page table, then for good MONITOR and MWAIT
// on the word below the stack top, or HLT. The copy itself switches to the 128-byte stack; the steps stay
// on the AP's stack, which the boundary's halt needs more room on than 128 bytes.
[[noreturn]] VOID ParkLoopSteps(BOOLEAN MwaitSupport, UINTN ApTargetCState, UINTN TopOfApStack,
                                volatile UINT32* NumberToFinish, UINTN ApPageTable) {
    InterlockedDecrement32(NumberToFinish);
    CpuWriteCr3(ApPageTable);
    for (;;) {
        CpuInterruptsDisable();
        if (MwaitSupport) {
            CpuMonitor(TopOfApStack - sizeof(UINT64));
            CpuMwait(static_cast<UINT32>(ApTargetCState) << 4);
        } else {
            CpuHalt();
        }
    }
}

// The steps of the SEV-ES park loop copy: the counter down, then for good in the hypervisor's AP reset
// hold; a wake-up (the operating system starting the AP) leaves through real mode for the SEV-ES AP buffer,
// or the wake-up buffer when there is none, on the AP's reset stack.
[[noreturn]] VOID SevEsParkLoopSteps(UINT16 Code32, UINTN ResetStackTop, volatile UINT32* NumberToFinish,
                                     UINT16 Code16, UINT64 SevEsApBuffer, UINT64 WakeupBuffer) {
    InterlockedDecrement32(NumberToFinish);
    SevEsApResetHold(NULL);
    SwitchToRealSteps(SevEsApBuffer != 0 ? SevEsApBuffer : WakeupBuffer, Code16, Code32, ResetStackTop);
}

VOID EFIAPI RelocateApLoop(IN OUT VOID* Buffer) {
    auto* CpuMpData = static_cast<CPU_MP_DATA*>(Buffer);
    UINTN Number = 0;
    if (EFI_ERROR(GetProcessorNumberByApicId(CpuMpData, &Number))) {
        DEBUG((0x80000000, "[%a] - Failed to get processor number.  Aborting AP sync.\n", "RelocateApLoop"));
        return;
    }
    if (CpuMpData->UseSevEsAPMethod) {
        IA32_DESCRIPTOR Gdtr{};
        CpuReadGdtr(&Gdtr);
        SevEsParkLoopSteps(GdtLegacyCodeSelectorFind(Gdtr, TRUE),
                           CpuMpData->SevEsAPResetStackStart - Number * SEV_ES_AP_RESET_STACK_SIZE,
                           &mNumberToFinish, GdtLegacyCodeSelectorFind(Gdtr, FALSE), CpuMpData->SevEsAPBuffer,
                           CpuMpData->WakeupBuffer);
    }
    CPUID_REGISTERS Cpuid{};
    CpuCpuid(1, 0, &Cpuid);
    ParkLoopSteps((Cpuid.Ecx & kCpuidMwait) != 0 ? TRUE : FALSE, CpuMpData->ApTargetCState,
                  mReservedTopOfApStack - Number * kParkStackSize, &mNumberToFinish, mApPageTable);
}

EFI_STATUS EFIAPI NotifyOnEndOfS3Resume(IN EFI_PEI_SERVICES** PeiServices,
                                        IN EFI_PEI_NOTIFY_DESCRIPTOR* Notify, IN VOID* Ppi) {
    (void)PeiServices;
    (void)Notify;
    (void)Ppi;
    CPU_MP_DATA* CpuMpData = GetCpuMpDataAddress();
    if (CpuMpData == NULL || CpuMpData->CpuCount < 2) {
        return EFI_SUCCESS;
    }
    mNumberToFinish = CpuMpData->CpuCount - 1;
    CpuMpData->WakeUpByInitSipiSipi = 1;
    WakeProcessors(CpuMpData, TRUE, 0, RelocateApLoop, CpuMpData, TRUE);
    while (mNumberToFinish > 0) {
        CpuPause();
    }
    DEBUG((0x00000040, "%a() done!\n", "NotifyOnEndOfS3Resume"));
    return EFI_SUCCESS;
}

// The park page table: the area alone, identity-mapped, present and writable.
VOID ApParkPageTableBuild(UINT64 Area, UINTN Pages) {
    UINTN TableBytes = 0;
    UINTN ParkRoot = 0;
    IA32_MAP_ATTRIBUTE Identity{static_cast<UINT64>(Area) | IA32_MAP_PRESENT | IA32_MAP_READ_WRITE};
    IA32_MAP_ATTRIBUTE Fields{IA32_MAP_PAGE_TABLE_BASE_ADDRESS | IA32_MAP_PRESENT | IA32_MAP_READ_WRITE};
    const RETURN_STATUS Status = RangeMap(&ParkRoot, CurrentPagingMode(), Area, Pages * kPageSize, Identity,
                                          Fields, EfiReservedMemoryType, &TableBytes);
    ASSERT_EFI_ERROR(Status);
    mApPageTable = ParkRoot;
    DEBUG((0x00000040, "AP Page Table Buffer Size = %x\n", static_cast<UINT32>(TableBytes)));
}
} // namespace

VOID EFIAPI ApParkAreaReserve(IN CPU_MP_DATA* CpuMpData) {
    // SEV-ES APs park in the hypervisor's reset hold: their loop needs no page table of its own.
    const bool SevEsPark = CpuMpData->UseSevEsAPMethod != 0;
    const UINTN LoopSize = SevEsPark ? CpuMpData->AddressMap.SevEsRelocateApLoopFuncSize
                                     : CpuMpData->AddressMap.RelocateApLoopFuncSize;
    const UINT64 LoopAddress = SevEsPark ? CpuMpData->AddressMap.SevEsRelocateApLoopFuncAddress
                                         : CpuMpData->AddressMap.RelocateApLoopFuncAddress;
    const UINTN StackPages = EFI_SIZE_TO_PAGES(CpuMpData->CpuCount * kParkStackSize);
    const UINTN Pages = EFI_SIZE_TO_PAGES(LoopSize) + StackPages;
    EFI_PHYSICAL_ADDRESS Area = 0;
    if (EFI_ERROR(PeiPagesAllocate(EfiACPIMemoryNVS, Pages, &Area))) {
        ASSERT(FALSE);
        return;
    }
    // The loop runs from the area: its pages may not be execute-disabled in the current tables (which
    // matters only while execute-disable is on).
    UINTN TableBytes = 0;
    RETURN_STATUS Status = RETURN_SUCCESS;
    if ((CpuReadMsr(kMsrEfer) & kEferNxe) != 0) {
        UINTN Root = CpuReadCr3() & ~static_cast<UINTN>(kPageSize - 1);
        IA32_MAP_ATTRIBUTE Executable{0};
        IA32_MAP_ATTRIBUTE NxOnly{IA32_MAP_NX};
        Status = RangeMap(&Root, CurrentPagingMode(), Area, Pages * kPageSize, Executable, NxOnly,
                          EfiBootServicesData, &TableBytes);
        ASSERT_EFI_ERROR(Status);
        CpuWriteCr3(CpuReadCr3());
    }

    mReservedTopOfApStack = static_cast<UINTN>(Area) + Pages * kPageSize;
    ASSERT((mReservedTopOfApStack & 0xF) == 0);
    mReservedApLoop = static_cast<UINTN>(Area);
    CopyMem(reinterpret_cast<VOID*>(mReservedApLoop), reinterpret_cast<CONST VOID*>(LoopAddress), LoopSize);

    if (!SevEsPark) {
        ApParkPageTableBuild(static_cast<UINT64>(Area), Pages);
    }
    Status = PeiPpiNotify(&mEndOfS3ResumeNotify);
    ASSERT_EFI_ERROR(Status);
}

UINTN EFIAPI ApParkArea(OUT UINTN* PageTable OPTIONAL) {
    if (PageTable != NULL) {
        *PageTable = mApPageTable;
    }
    return mReservedApLoop;
}
