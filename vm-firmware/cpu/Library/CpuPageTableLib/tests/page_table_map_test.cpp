// Mapping and parsing page tables, checked against an emulator's MMU walking the same tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Library/CpuPageTableLib.h"
#include "machine.h"
#include "paging_oracle.h"

namespace {

using cpu_tests::PagingOracle;
using cpu_tests::ProbeAccess;

// Runs the mapper on tables in emulated guest memory and compares the outcome with the parsed
// ranges and with accesses made through the emulator's MMU. The fixture keeps the root and the
// unused part of the table memory, so successive Map calls in a test build on the same tables. Map
// sizes and then performs a request, Parse does the same for the range list, and PagingOracle
// probes single addresses. The boundary test joins these by checking each parsed range at its
// edges against real faults.
constexpr std::uint64_t kBuffer = 0x10000000; // table memory in guest RAM, where the emulator sees it
constexpr std::uint64_t kBufferSize = 0x100000;
// Accessed and dirty are part of the attributes the parse compares, so leaves that differed in
// them would not merge into one range.
constexpr std::uint64_t kPresentWritable =
    IA32_MAP_PRESENT | IA32_MAP_READ_WRITE | IA32_MAP_ACCESSED | IA32_MAP_DIRTY;

class PageTableMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        Left = kBufferSize;
    }

    // Maps with the two-call protocol; returns the status of the writing call and the bytes it asked for.
    RETURN_STATUS Map(PAGING_MODE mode, std::uint64_t linear, std::uint64_t length, std::uint64_t attribute,
                      std::uint64_t mask, UINTN* asked = nullptr, BOOLEAN* modified = nullptr) {
        // A size of 0 makes the first call a query, unless no new table is needed; then it already
        // applies the change. Any status other than RETURN_BUFFER_TOO_SMALL is therefore final.
        UINTN size = 0;
        IA32_MAP_ATTRIBUTE a{attribute}, m{mask};
        RETURN_STATUS status = PagingRangeMap(&Root, mode, nullptr, &size, linear, length, &a, &m, modified);
        if (asked != nullptr) {
            *asked = status == RETURN_BUFFER_TOO_SMALL ? size : 0;
        }
        if (status != RETURN_BUFFER_TOO_SMALL) {
            return status;
        }
        EXPECT_LE(size, Left);
        // Memory is handed out from the top of the free part, and Left drops by the size given.
        // Tables from earlier calls stay in use, so their memory must not be handed out again.
        void* buffer = simvm::GuestMemory::pointer(kBuffer + Left - size);
        const UINTN given = size;
        status = PagingRangeMap(&Root, mode, buffer, &size, linear, length, &a, &m, modified);
        // The counting pass must be exact: a leftover would mean it counted a table that the
        // writing pass did not take.
        EXPECT_EQ(size, 0u) << "the whole buffer is used";
        Left -= given;
        return status;
    }

    std::vector<IA32_MAP_ENTRY> Parse(PAGING_MODE mode) {
        UINTN count = 0;
        const RETURN_STATUS sizing = PagingRangeParse(Root, mode, nullptr, &count);
        // With no room at all, the sizing call succeeds only if nothing is mapped.
        EXPECT_EQ(sizing, count == 0 ? RETURN_SUCCESS : RETURN_BUFFER_TOO_SMALL);
        std::vector<IA32_MAP_ENTRY> map(count);
        EXPECT_EQ(PagingRangeParse(Root, mode, map.data(), &count), RETURN_SUCCESS);
        map.resize(count);
        return map;
    }

    UINTN Root = 0;
    UINTN Left = 0;
};

TEST_F(PageTableMapTest, IdentityMapOfFourGigabytesInLargePagesParsesAsOneRange) {
    ASSERT_EQ(Map(Paging4Level, 0, 1ull << 32, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    const auto map = Parse(Paging4Level);
    // The leaves are spread over several tables, yet they continue each other in both address
    // spaces and share their attributes, so they merge.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].LinearAddress, 0u);
    EXPECT_EQ(map[0].Length, 1ull << 32);
    EXPECT_EQ(map[0].Attribute.Uint64, kPresentWritable);
}

TEST_F(PageTableMapTest, TwoMegabytesAtAnUnalignedPhysicalAddressTakeOneTableOfSmallPages) {
    ASSERT_EQ(Map(Paging4Level, 0, 1ull << 32, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    UINTN asked = 0;
    const std::uint64_t physical = 0x20001000;
    ASSERT_EQ(Map(Paging4Level, 0x200000, 0x200000, kPresentWritable | physical, IA32_MAP_ALL_FIELDS, &asked),
              RETURN_SUCCESS);
    // The physical address is 0x1000 past a 2 MiB boundary, so the large page that covered this
    // range has to give way to one table of 512 small pages.
    EXPECT_EQ(asked, 0x1000u);
    PagingOracle oracle({Root});
    // Offset 0x5008 into the range lands at physical 0x20006008.
    EXPECT_FALSE(oracle.Probe(0x205008, ProbeAccess::Write).Faulted);
    const auto map = Parse(Paging4Level);
    // The identity map below, the moved 2 MiB, and the identity map above: the physical address
    // jumps at both edges, which keeps them apart.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[1].LinearAddress, 0x200000u);
    EXPECT_EQ(map[1].Length, 0x200000u);
    EXPECT_EQ(map[1].Attribute.Uint64, kPresentWritable | physical);
}

TEST_F(PageTableMapTest, OneReadOnlyPageInsideAGigabytePageSplitsTwiceAndFaultsOnlyThere) {
    ASSERT_EQ(Map(Paging4Level1GB, 0, 1ull << 32, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    UINTN asked = 0;
    BOOLEAN modified = FALSE;
    const std::uint64_t page = 0x30005000;
    // The mask names R/W alone, so the page keeps its address and stays present.
    ASSERT_EQ(Map(Paging4Level1GB, page, 0x1000, 0, IA32_MAP_READ_WRITE, &asked, &modified), RETURN_SUCCESS);
    // One table for splitting the 1 GiB page into 2 MiB pages, and one for splitting the 2 MiB
    // page at index 384 into 4 KiB pages.
    EXPECT_EQ(asked, 0x2000u);
    EXPECT_TRUE(modified);
    PagingOracle oracle({Root});
    const auto write = oracle.Probe(page + 8, ProbeAccess::Write);
    EXPECT_TRUE(write.Faulted);
    EXPECT_EQ(write.Cr2, page + 8);
    EXPECT_EQ(write.ErrorCode, 0x3u); // present, write
    EXPECT_FALSE(oracle.Probe(page + 8, ProbeAccess::Read).Faulted);
    EXPECT_FALSE(oracle.Probe(page - 0x1000, ProbeAccess::Write).Faulted);
    EXPECT_FALSE(oracle.Probe(page + 0x1000, ProbeAccess::Write).Faulted);
    // The last page of the same gigabyte, which is still covered by a 2 MiB page from the first
    // split.
    EXPECT_FALSE(oracle.Probe(0x3FFFF000, ProbeAccess::Write).Faulted);
    const auto map = Parse(Paging4Level1GB);
    // Pages of three sizes surround the read-only page, but they merge into one range on either
    // side of it.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[1].LinearAddress, page);
    EXPECT_EQ(map[1].Length, 0x1000u);
    EXPECT_EQ(map[1].Attribute.Uint64 & IA32_MAP_READ_WRITE, 0u);
}

TEST_F(PageTableMapTest, BadRequestsAreRefused) {
    // A range made not present may not change another field in the same request, and this mask
    // also names R/W.
    IA32_MAP_ATTRIBUTE a{0}, m{IA32_MAP_PRESENT | IA32_MAP_READ_WRITE};
    UINTN size = 0;
    EXPECT_EQ(PagingRangeMap(&Root, Paging4Level, nullptr, &size, 0, 0x1000, &a, &m, nullptr),
              RETURN_INVALID_PARAMETER);
    m.Uint64 = IA32_MAP_ALL_FIELDS;
    a.Uint64 = kPresentWritable;
    EXPECT_EQ(PagingRangeMap(&Root, Paging4Level, nullptr, &size, 0x800, 0x1000, &a, &m, nullptr),
              RETURN_INVALID_PARAMETER);
    // 0x504 decodes to five levels with pages as large as level 4, which is not among the
    // supported modes.
    EXPECT_EQ(
        PagingRangeMap(&Root, static_cast<PAGING_MODE>(0x504), nullptr, &size, 0, 0x1000, &a, &m, nullptr),
        RETURN_UNSUPPORTED);
    EXPECT_EQ(PagingRangeMap(&Root, Paging4Level, nullptr, &size, 0, 0, &a, &m, nullptr), RETURN_SUCCESS);
    // The first address beyond what four levels can translate: 4 * 9 + 12 = 48 bits.
    EXPECT_EQ(PagingRangeMap(&Root, Paging4Level, nullptr, &size, 1ull << 48, 0x1000, &a, &m, nullptr),
              RETURN_INVALID_PARAMETER);
    // Attributes of a range that nothing maps.
    m.Uint64 = IA32_MAP_READ_WRITE;
    a.Uint64 = 0;
    ASSERT_EQ(Map(Paging4Level, 0, 0x200000, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    // The table for this address exists after the first mapping, but its entry is not present, so
    // there are no attributes to change.
    EXPECT_EQ(Map(Paging4Level, 0x400000, 0x1000, 0, IA32_MAP_READ_WRITE), RETURN_INVALID_PARAMETER);
}

TEST_F(PageTableMapTest, ParseAgreesWithTheEmulatorAtEveryRangeBoundary) {
    ASSERT_EQ(Map(Paging4Level1GB, 0, 1ull << 33, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    // Holes and read-only pieces of several sizes, some across large-page boundaries.
    ASSERT_EQ(Map(Paging4Level1GB, 0x11000, 0x3000, 0, IA32_MAP_PRESENT), RETURN_SUCCESS);
    // One page before the 2 MiB boundary and two after it, so two large pages are split.
    ASSERT_EQ(Map(Paging4Level1GB, 0x1FF000, 0x3000, 0, IA32_MAP_READ_WRITE), RETURN_SUCCESS);
    ASSERT_EQ(Map(Paging4Level1GB, 0x40000000, 0x400000, 0, IA32_MAP_READ_WRITE), RETURN_SUCCESS);
    ASSERT_EQ(Map(Paging4Level1GB, 0x40200000, 0x1000, 0, IA32_MAP_PRESENT), RETURN_SUCCESS);
    // Crosses from the second gigabyte into the third, with one page on either side.
    ASSERT_EQ(Map(Paging4Level1GB, 0x7FFFF000, 0x2000, 0, IA32_MAP_READ_WRITE), RETURN_SUCCESS);
    // Exactly one 1 GiB entry: it is cleared in place, without a split.
    ASSERT_EQ(Map(Paging4Level1GB, 0x100000000, 0x40000000, 0, IA32_MAP_PRESENT), RETURN_SUCCESS);
    // Writable again inside a read-only 2 MiB page, and a hole made present again.
    ASSERT_EQ(Map(Paging4Level1GB, 0x40001000, 0x1000, IA32_MAP_READ_WRITE, IA32_MAP_READ_WRITE),
              RETURN_SUCCESS);
    ASSERT_EQ(Map(Paging4Level1GB, 0x12000, 0x1000, kPresentWritable | 0x12000, IA32_MAP_ALL_FIELDS),
              RETURN_SUCCESS);
    const auto map = Parse(Paging4Level1GB);
    PagingOracle oracle({Root});
    auto check = [&](std::uint64_t linear) {
        // The emulator reaches guest memory only; it refuses other linear addresses before it translates.
        if (!simvm::GuestMemory::contains(linear, 0x1000)) {
            return;
        }
        const IA32_MAP_ENTRY* found = nullptr;
        for (const auto& e : map) {
            if (linear >= e.LinearAddress && linear - e.LinearAddress < e.Length) {
                found = &e;
            }
        }
        const bool present = found != nullptr;
        const bool writable = present && (found->Attribute.Uint64 & IA32_MAP_READ_WRITE) != 0;
        // A missing range means not present, so reads fault exactly where the parse reports
        // nothing.
        EXPECT_EQ(oracle.Probe(linear, ProbeAccess::Read).Faulted, !present) << std::hex << linear;
        const auto write = oracle.Probe(linear, ProbeAccess::Write);
        EXPECT_EQ(write.Faulted, !writable) << std::hex << linear;
        if (write.Faulted) {
            EXPECT_EQ(write.Cr2, linear);
            // Bit 1 marks a write; bit 0 is set if the page was present and the fault came from
            // its rights.
            EXPECT_EQ(write.ErrorCode, present ? 0x3u : 0x2u) << std::hex << linear;
        }
        // No request in this test sets NX, so a fetch can fail only where nothing is mapped.
        EXPECT_EQ(oracle.Probe(linear, ProbeAccess::Fetch).Faulted, !present) << std::hex << linear;
    };
    for (const auto& e : map) {
        check(e.LinearAddress);
        check(e.LinearAddress + e.Length - 0x1000);
        // Without this test the subtraction would wrap for a range that starts at 0.
        if (e.LinearAddress >= 0x1000) {
            check(e.LinearAddress - 0x1000);
        }
        check(e.LinearAddress + e.Length);
    }
    // Keeps the loop above meaningful: a parse returning next to nothing would otherwise leave
    // little to compare.
    EXPECT_GE(map.size(), 8u);
}

// Execute-disable is checked against the parse alone: the emulator's processor model keeps EFER.NXE clear.
TEST_F(PageTableMapTest, ExecutionGivenBackUnderADisabledParentKeepsTheNeighboursDisabled) {
    ASSERT_EQ(Map(Paging4Level1GB, 0, 1ull << 32, kPresentWritable, IA32_MAP_ALL_FIELDS), RETURN_SUCCESS);
    // NX goes into a 1 GiB leaf here. The next request splits that leaf twice; the split entries
    // inherit NX, the links to the new tables do not, and NX is then removed from the one small
    // page.
    ASSERT_EQ(Map(Paging4Level1GB, 0x40000000, 0x40000000, IA32_MAP_NX, IA32_MAP_NX), RETURN_SUCCESS);
    ASSERT_EQ(Map(Paging4Level1GB, 0x40001000, 0x1000, 0, IA32_MAP_NX), RETURN_SUCCESS);
    const auto map = Parse(Paging4Level1GB);
    // The first gigabyte, the disabled page before the executable one, that page itself, the rest
    // of the disabled gigabyte, and the two gigabytes above.
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map[1].LinearAddress, 0x40000000u);
    EXPECT_NE(map[1].Attribute.Uint64 & IA32_MAP_NX, 0u);
    EXPECT_EQ(map[2].LinearAddress, 0x40001000u);
    EXPECT_EQ(map[2].Length, 0x1000u);
    EXPECT_EQ(map[2].Attribute.Uint64 & IA32_MAP_NX, 0u);
    EXPECT_EQ(map[3].LinearAddress, 0x40002000u);
    // The gigabyte less the two pages before this range, so it ends at 0x80000000.
    EXPECT_EQ(map[3].Length, 0x40000000u - 0x2000u);
    EXPECT_NE(map[3].Attribute.Uint64 & IA32_MAP_NX, 0u);
}

} // namespace
