// The SMRAM range the driver protects: the largest free SMRAM descriptor inside 1 MiB .. 4 GiB, grown by
// every descriptor adjacent to it.
#include "Guid/SmramMemoryReserve.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "SecureModeCores.h"

namespace {

constexpr UINT64 kUnusableStates = EFI_ALLOCATED | EFI_NEEDS_TESTING | EFI_NEEDS_ECC_INITIALIZATION;
constexpr UINT64 kMinimumSmramSize = 0x3F000;

INTN EFIAPI CompareCpuStart(IN CONST VOID* Buffer1, IN CONST VOID* Buffer2) {
    const auto* A = static_cast<const EFI_SMRAM_DESCRIPTOR*>(Buffer1);
    const auto* B = static_cast<const EFI_SMRAM_DESCRIPTOR*>(Buffer2);
    if (A->CpuStart == B->CpuStart) {
        return 0;
    }
    return A->CpuStart > B->CpuStart ? 1 : -1;
}

} // namespace

VOID FindSmramInfo(OUT UINT32* SmrrBase, OUT UINT32* SmrrSize) {
    const auto* GuidHob =
        static_cast<const EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gEfiSmmSmramMemoryGuid, HobListGet()));
    if (GuidHob == NULL) {
        ReportAssert(__FILE__, __LINE__, "GuidHob != ((void *) 0)");
        return;
    }
    auto* Block =
        reinterpret_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK*>(const_cast<EFI_HOB_GUID_TYPE*>(GuidHob) + 1);
    mSmmCpuSmramRanges = Block->Descriptor;
    mSmmCpuSmramRangeCount = Block->NumberOfSmmReservedRegions;
    EFI_SMRAM_DESCRIPTOR Scratch;
    QuickSort(mSmmCpuSmramRanges, mSmmCpuSmramRangeCount, sizeof(EFI_SMRAM_DESCRIPTOR), CompareCpuStart,
              &Scratch);

    // The largest free range between 1 MiB and 4 GiB, at least 0x3F000 bytes; of equal ones the later.
    const EFI_SMRAM_DESCRIPTOR* CurrentSmramRange = NULL;
    UINT64 MaxSize = kMinimumSmramSize;
    for (UINTN Index = 0; Index < mSmmCpuSmramRangeCount; ++Index) {
        const EFI_SMRAM_DESCRIPTOR& Range = mSmmCpuSmramRanges[Index];
        if ((Range.RegionState & kUnusableStates) != 0) {
            continue;
        }
        if (Range.CpuStart >= 0x100000 && Range.CpuStart + Range.PhysicalSize <= 0x100000000ull &&
            Range.PhysicalSize >= MaxSize) {
            MaxSize = Range.PhysicalSize;
            CurrentSmramRange = &Range;
        }
    }
    if (CurrentSmramRange == NULL) {
        ReportAssert(__FILE__, __LINE__, "CurrentSmramRange != ((void *) 0)");
        return;
    }
    // Grow it until a pass changes nothing. Ends and sums are 64-bit: a range that ends at 4 GiB does not
    // touch one at 0, and a merged size that no longer fits the 32-bit fields is an assertion.
    UINT64 Base = CurrentSmramRange->CpuStart;
    UINT64 Size = CurrentSmramRange->PhysicalSize;
    BOOLEAN Found;
    do {
        Found = FALSE;
        for (UINTN Index = 0; Index < mSmmCpuSmramRangeCount; ++Index) {
            const EFI_SMRAM_DESCRIPTOR& Range = mSmmCpuSmramRanges[Index];
            if (Range.CpuStart < Base && Range.CpuStart + Range.PhysicalSize == Base) {
                Base = Range.CpuStart;
                Size += Range.PhysicalSize;
                Found = TRUE;
            } else if (Base + Size == Range.CpuStart && Range.PhysicalSize > 0) {
                Size += Range.PhysicalSize;
                Found = TRUE;
            }
        }
    } while (Found);
    if (!(Base + Size <= 0x100000000ull)) {
        ReportAssert(__FILE__, __LINE__, "(*SmrrBase + *SmrrSize) <= 0x100000000ULL");
    }
    *SmrrBase = static_cast<UINT32>(Base);
    *SmrrSize = static_cast<UINT32>(Size);
    DEBUG((DEBUG_INFO, "%a: SMRR Base = 0x%x, SMRR Size = 0x%x\n", "FindSmramInfo", *SmrrBase, *SmrrSize));
}
