// PEI memory: HOB creation, pool, pages from the top of the free range, freed pages reused and merged, and
// permanent memory before the migration.
#include "core_fixture.h"

namespace {

using core_test::CoreFixture;
using core_test::kHeapBase;
using core_test::kHeapSize;

constexpr UINT64 kPage = 0x1000;

// Tests act through the PEI services table and then read the hand-off HOB of instance_. Its free
// range runs from EfiFreeMemoryBottom to EfiFreeMemoryTop: HOBs and pool raise the bottom, pages
// lower the top, so one allocation of pages changes both ends.
class MemoryServicesTest : public CoreFixture {
protected:
    // This is the live HOB, not a copy, so a test can also write to it and shorten or widen the
    // free range.
    EFI_HOB_HANDOFF_INFO_TABLE& HandOff() { return *instance_.HobList; }
    EFI_STATUS Pages(UINTN Count, EFI_PHYSICAL_ADDRESS* Memory, EFI_MEMORY_TYPE Type = EfiBootServicesData) {
        return Table().AllocatePages(Services(), Type, Count, Memory);
    }
    EFI_STATUS Free(EFI_PHYSICAL_ADDRESS Memory, UINTN Count) {
        return Table().FreePages(Services(), Memory, Count);
    }
    // The memory allocation HOBs of the list: (base, length, memory type).
    std::vector<std::tuple<UINT64, UINT64, UINT32>> Allocations() {
        std::vector<std::tuple<UINT64, UINT64, UINT32>> list;
        // HOBs lie back to back: the next one starts HobLength bytes after the current one. The
        // hand-off HOB is itself a HOB, so the walk can start there, and it stops only at the end
        // HOB.
        for (auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(instance_.HobList);
             Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
             Hob =
                 reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength)) {
            if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
                const auto& Range = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(Hob)->AllocDescriptor;
                list.emplace_back(Range.MemoryBaseAddress, Range.MemoryLength, Range.MemoryType);
            }
        }
        return list;
    }
    // Takes every page the bump allocation still has.
    void FreeRangeExhaust() {
        EFI_PHYSICAL_ADDRESS Memory = 0;
        const UINT64 Free = HandOff().EfiFreeMemoryTop - HandOff().EfiFreeMemoryBottom;
        // The HOB for the allocation comes out of the same range, from below. With 4032 bytes
        // beside 15 whole pages all 15 can be taken. With only 40 beside them one page must stay,
        // and 4096 + 40 - 48 = 4088 bytes are left, still less than a page.
        const UINTN Left = Free / kPage - (Free % kPage >= sizeof(EFI_HOB_MEMORY_ALLOCATION) ? 0 : 1);
        // A fatal assertion needs a void function and ends only this helper, not the test that
        // called it.
        ASSERT_EQ(Pages(Left, &Memory), EFI_SUCCESS);
        ASSERT_LT(HandOff().EfiFreeMemoryTop - HandOff().EfiFreeMemoryBottom, kPage);
    }
};

TEST_F(MemoryServicesTest, TheHandOffHobHeadsTheListInTemporaryRam) {
    const EFI_HOB_HANDOFF_INFO_TABLE& Hob = HandOff();
    EXPECT_EQ(reinterpret_cast<UINT64>(&Hob), kHeapBase);
    EXPECT_EQ(Hob.Header.HobType, 1);
    EXPECT_EQ(Hob.Header.HobLength, 56);
    EXPECT_EQ(Hob.Version, 9u);
    EXPECT_EQ(Hob.BootMode, 0u);
    EXPECT_EQ(Hob.EfiMemoryBottom, kHeapBase);
    EXPECT_EQ(Hob.EfiMemoryTop, kHeapBase + kHeapSize);
    EXPECT_EQ(Hob.EfiFreeMemoryTop, kHeapBase + kHeapSize);
    // The field points at the end HOB itself, not past it. The 8 bytes of the end HOB explain why
    // the free range starts at 64 and not at 56.
    EXPECT_EQ(Hob.EfiEndOfHobList, kHeapBase + 56);
    EXPECT_EQ(Hob.EfiFreeMemoryBottom, kHeapBase + 64);
    // Read as one little-endian word, the end HOB is type 0xFFFF, length 8 and a reserved field of
    // 0.
    EXPECT_EQ(*reinterpret_cast<UINT64*>(Hob.EfiEndOfHobList), 0x000000000008FFFFull);
}

TEST_F(MemoryServicesTest, CreateHobRoundsToEightAndRefusesMoreThan0xFFF8) {
    VOID* Hob = nullptr;
    // The HOB length is a 16-bit field. 0xFFF9 rounded up to eight is 0x10000, which no longer
    // fits, so 0xFFF8 is the largest length.
    EXPECT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF9, &Hob),
              EFI_INVALID_PARAMETER);
    ASSERT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 1, &Hob), EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength, 8);
    // A length of 0 cannot hold the header written into it: it counts as the header, and the list goes on.
    ASSERT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 0, &Hob), EFI_SUCCESS);
    EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength, 8);
    // The new HOB takes the place of the old end HOB, and a new end HOB is written right after it.
    EXPECT_EQ(HandOff().EfiEndOfHobList, reinterpret_cast<UINT64>(Hob) + 8);
    EXPECT_EQ(HandOff().EfiFreeMemoryBottom, HandOff().EfiEndOfHobList + 8);
}

TEST_F(MemoryServicesTest, CreateHobFailsWhenTheFreeRangeIsTooShort) {
    VOID* Hob = nullptr;
    // The end HOB already lies below the free bottom, so all 16 bytes are available to a new HOB.
    HandOff().EfiFreeMemoryTop = HandOff().EfiFreeMemoryBottom + 16;
    EXPECT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 24, &Hob), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(Console().find("PeiCreateHob fail: Length - 0x00000018\n"), std::string::npos);
    // An exact fit is accepted. It also shows that the refused call took nothing, since this one
    // needs all 16 bytes.
    EXPECT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, 16, &Hob), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, PoolTakesAtMost0xFFF0Bytes) {
    VOID* Buffer = nullptr;
    ASSERT_EQ(Table().AllocatePool(Services(), 0x100, &Buffer), EFI_SUCCESS);
    // A pool buffer is the data of a HOB, so the 8-byte header lies directly before it and 0x100
    // bytes give a length of 0x108.
    const auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<UINT8*>(Buffer) - 8);
    EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
    EXPECT_EQ(Hob->HobLength, 0x108);
    // A value other than null shows that the failing call itself clears the pointer.
    Buffer = reinterpret_cast<VOID*>(1);
    // With the header 0xFFF1 becomes 0xFFF9, which rounds up to 0x10000. The limit 0xFFF0 becomes
    // 0xFFF8, the largest HOB.
    EXPECT_EQ(Table().AllocatePool(Services(), 0xFFF1, &Buffer), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Buffer, nullptr);
    // 0xFFF0 bytes are allowed but do not fit 64 KiB of temporary RAM: the HOB cannot be made.
    EXPECT_EQ(Table().AllocatePool(Services(), 0xFFF0, &Buffer), EFI_OUT_OF_RESOURCES);
    HandOff().EfiFreeMemoryTop = HandOff().EfiFreeMemoryBottom + 0x10000;
    EXPECT_EQ(Table().AllocatePool(Services(), 0xFFF0, &Buffer), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, TheLastFreePageNeedsFortyEightBytesBelowItForItsHob) {
    // Pool moves the free bottom until 15 pages and `below` bytes are left.
    for (const auto& [below, expected] :
         {std::pair<UINT64, EFI_STATUS>{48, EFI_SUCCESS}, {40, EFI_OUT_OF_RESOURCES}}) {
        // The fixture is set up again because the first case has already used up its free range.
        SetUp();
        VOID* Pool = nullptr;
        // With 64 KiB of heap and 48 bytes the target is offset 0xFD0. The bottom starts at 0x40,
        // so the pool request is 0xF88, and its 8-byte header brings the bottom to exactly 0xFD0.
        // Both targets are multiples of eight, so no rounding moves them.
        const UINT64 Target = HandOff().EfiFreeMemoryTop - 15 * kPage - below;
        ASSERT_EQ(Table().AllocatePool(Services(), Target - HandOff().EfiFreeMemoryBottom - 8, &Pool),
                  EFI_SUCCESS);
        ASSERT_EQ(HandOff().EfiFreeMemoryBottom, Target);
        EFI_PHYSICAL_ADDRESS Memory = 0;
        EXPECT_EQ(Pages(15, &Memory), expected) << below << " bytes below the pages";
    }
}

TEST_F(MemoryServicesTest, PagesComeFromTheTopAndRefuseUnknownMemoryTypes) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    ASSERT_EQ(Pages(2, &Memory, EfiBootServicesCode), EFI_SUCCESS);
    EXPECT_EQ(Memory, kHeapBase + kHeapSize - 2 * kPage);
    EXPECT_EQ(HandOff().EfiFreeMemoryTop, Memory);
    const std::vector<std::tuple<UINT64, UINT64, UINT32>> expected = {
        {Memory, 2 * kPage, EfiBootServicesCode}};
    EXPECT_EQ(Allocations(), expected);
    // Each of these types is refused with a valid count, so the type alone decides the result.
    for (EFI_MEMORY_TYPE Type : {EfiConventionalMemory, EfiUnusableMemory, EfiMemoryMappedIO}) {
        EXPECT_EQ(Pages(1, &Memory, Type), EFI_INVALID_PARAMETER) << Type;
    }
}

TEST_F(MemoryServicesTest, FreeingTheLastPagesGivesTheSameAddressAgain) {
    EFI_PHYSICAL_ADDRESS First = 0;
    ASSERT_EQ(Pages(3, &First), EFI_SUCCESS);
    // Taken after the first allocation, so it already includes the 48 bytes of that HOB.
    const UINT64 Bottom = HandOff().EfiFreeMemoryBottom;
    ASSERT_EQ(Free(First, 3), EFI_SUCCESS);
    // The freed pages start exactly at the free top, so they go back to the free range instead of
    // staying a separate freed range.
    EXPECT_EQ(HandOff().EfiFreeMemoryTop, kHeapBase + kHeapSize);
    EFI_PHYSICAL_ADDRESS Again = 0;
    ASSERT_EQ(Pages(3, &Again), EFI_SUCCESS);
    EXPECT_EQ(Again, First);
    // The HOB that was marked unused is used again: the list did not grow.
    EXPECT_EQ(HandOff().EfiFreeMemoryBottom, Bottom);
}

TEST_F(MemoryServicesTest, AdjacentFreedRangesAreMergedWhenTheFreeRangeIsExhausted) {
    EFI_PHYSICAL_ADDRESS High = 0;
    EFI_PHYSICAL_ADDRESS Middle = 0;
    EFI_PHYSICAL_ADDRESS Low = 0;
    ASSERT_EQ(Pages(1, &High), EFI_SUCCESS);
    ASSERT_EQ(Pages(1, &Middle), EFI_SUCCESS);
    // Low stays allocated between the free top and the two freed pages. Without it they could
    // return to the free range and there would be nothing to merge.
    ASSERT_EQ(Pages(1, &Low), EFI_SUCCESS);
    ASSERT_EQ(Free(Middle, 1), EFI_SUCCESS);
    // The pages are freed lower one first, at offsets 0xE000 and 0xF000 of a 64 KiB heap.
    ASSERT_EQ(Free(High, 1), EFI_SUCCESS);
    FreeRangeExhaust();
    EFI_PHYSICAL_ADDRESS Two = 0;
    // Neither freed page is enough alone. Only the merged range from 0xE000 to the end of the heap
    // can hold two pages, so the result is the address of Middle.
    ASSERT_EQ(Pages(2, &Two), EFI_SUCCESS);
    EXPECT_EQ(Two, Middle);
    EFI_PHYSICAL_ADDRESS None = 0;
    // The merged range is now used up as a whole, and no page of it may be given out twice.
    EXPECT_EQ(Pages(1, &None), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(Console().find("AllocatePages failed: No 0x1 Pages is available.\n"), std::string::npos);
}

TEST_F(MemoryServicesTest, APageCountWhoseSizeOverflowsFindsNoFreedRange) {
    EFI_PHYSICAL_ADDRESS Kept = 0;
    EFI_PHYSICAL_ADDRESS Freed = 0;
    ASSERT_EQ(Pages(1, &Freed), EFI_SUCCESS);
    // Kept lies below Freed and holds the free top away from it, so Freed remains a separate freed
    // range that a wrapped size could match.
    ASSERT_EQ(Pages(1, &Kept), EFI_SUCCESS);
    ASSERT_EQ(Free(Freed, 1), EFI_SUCCESS);
    // (2^52 + 1) pages are 4096 bytes modulo 2^64: one freed page must not satisfy them.
    EFI_PHYSICAL_ADDRESS Memory = 0;
    EXPECT_EQ(Pages((1ull << 52) + 1, &Memory), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Pages(1, &Memory), EFI_SUCCESS);
}

TEST_F(MemoryServicesTest, FreePagesChecksItsRange) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    ASSERT_EQ(Pages(2, &Memory), EFI_SUCCESS);
    EXPECT_EQ(Free(Memory, 0), EFI_INVALID_PARAMETER);
    // The address must be page aligned, even when it lies inside an allocation.
    EXPECT_EQ(Free(Memory + 8, 1), EFI_INVALID_PARAMETER);
    // Two pages from this base end past 2^64 and wrap to 0x1000. The range is refused as invalid
    // before it could match anything.
    EXPECT_EQ(Free(0xFFFFFFFFFFFFF000ull, 2), EFI_INVALID_PARAMETER);
    // The allocation has two pages, so a range of three runs past its end and no HOB covers it.
    EXPECT_EQ(Free(Memory, 3), EFI_NOT_FOUND);
    EXPECT_EQ(Free(0x2000000, 1), EFI_NOT_FOUND);
    // Freeing part of an allocation splits its HOB.
    ASSERT_EQ(Free(Memory + kPage, 1), EFI_SUCCESS);
    // The upper page does not touch the free top, which is at Memory, so it keeps a HOB of its own
    // beside the HOB of the page still in use.
    EXPECT_EQ(Allocations().size(), 2u);
}

TEST_F(MemoryServicesTest, PermanentMemoryGivesThePagesUntilTheMigration) {
    ASSERT_EQ(Table().InstallPeiMemory(Services(), 0x5000000, 0x100000), EFI_SUCCESS);
    // Until the migration a second call replaces the first range instead of failing.
    ASSERT_EQ(Table().InstallPeiMemory(Services(), 0x4000000, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(instance_.PhysicalMemoryBegin, 0x4000000u);
    EXPECT_EQ(instance_.PhysicalMemorySize, 0x200000u);
    EXPECT_TRUE(instance_.MemoryMigrationPending);
    EXPECT_NE(Console().find("PeiInstallPeiMemory MemoryBegin 0x4000000, MemoryLength 0x200000\n"),
              std::string::npos);
    EFI_PHYSICAL_ADDRESS Memory = 0;
    ASSERT_EQ(Pages(1, &Memory), EFI_SUCCESS);
    // Pages again come from the top: 0x4200000 - 0x1000 = 0x41FF000.
    EXPECT_EQ(Memory, 0x4000000u + 0x200000 - kPage);
    EXPECT_EQ(instance_.FreePhysicalMemoryTop, Memory);
    // Permanent memory has its own free top, so the one of the temporary RAM does not move.
    EXPECT_EQ(HandOff().EfiFreeMemoryTop, kHeapBase + kHeapSize);
}

TEST_F(MemoryServicesTest, MemoryInstalledAgainAfterTheMigrationChangesNothing) {
    // The flag is set by hand, so no migration has to run to reach this state.
    instance_.PeiMemoryInstalled = TRUE;
    instance_.PhysicalMemoryBegin = 0x4000000;
    // The call reports success although it ignores the new range. Callers cannot tell from the
    // status, only the assertion and the message show it.
    EXPECT_EQ(Table().InstallPeiMemory(Services(), 0x6000000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(instance_.PhysicalMemoryBegin, 0x4000000u);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_NE(Console().find("ERROR: PeiInstallPeiMemory is called more than once!\n"), std::string::npos);
}

TEST_F(MemoryServicesTest, BootModeLivesInTheHandOffHob) {
    // 99 is not the mode set below, so the later check shows that the service wrote the value.
    EFI_BOOT_MODE Mode = 99;
    EXPECT_EQ(Table().GetBootMode(Services(), nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Table().SetBootMode(Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
    ASSERT_EQ(Table().GetBootMode(Services(), &Mode), EFI_SUCCESS);
    EXPECT_EQ(Mode, 0x11u);
    // The same value is read directly from the first HOB, so code that has only the HOB list sees
    // the mode too.
    EXPECT_EQ(HandOff().BootMode, 0x11u);
    EXPECT_EQ(Table().GetHobList(Services(), nullptr), EFI_INVALID_PARAMETER);
}

} // namespace
