// SMM's page tables after ready-to-lock, checked by an emulator's MMU: the tables' present and write
// rights are probed with single accesses, and execute-disable is read from the entries (the emulator's
// processor model has no EFER.NXE, so it probes a copy of the tables with bit 63 left out).
#include <cstring>
#include <map>

#include "Platform/CpuInstructions.h"
#include "paging_oracle.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using cpu_tests::PagingOracle;
using cpu_tests::ProbeAccess;
using simvm::smm::kSmramBase;
using simvm::smm::kSmramSize;
using smm_tests::SmmFixture;

constexpr std::uint64_t kAddress = 0x000FFFFFFFFFF000ull;
constexpr std::uint64_t kNx = 1ull << 63;
constexpr std::uint64_t kPageFaultWrite = 0x3; // present, write

std::uint64_t Entry(std::uint64_t table, unsigned index) {
    std::uint64_t value = 0;
    std::memcpy(&value, GuestMemory::pointer(table + index * 8ull), 8);
    return value;
}

// Effective execute-disable of a linear address: bit 63 of any entry on the way.
bool Nx(std::uint64_t root, std::uint64_t linear) {
    std::uint64_t table = root & kAddress;
    bool nx = false;
    for (int level = 4; level >= 1; --level) {
        const std::uint64_t e = Entry(table, (linear >> (12 + 9 * (level - 1))) & 0x1FF);
        if ((e & 1) == 0) {
            return nx;
        }
        nx = nx || (e & kNx) != 0;
        if (level == 1 || (level <= 3 && (e & 0x80) != 0)) {
            return nx;
        }
        table = e & kAddress;
    }
    return nx;
}

// The tables under Root again, into the pages from Scratch on, with bit 63 of every entry cleared.
class NxFreeCopy {
public:
    NxFreeCopy(std::uint64_t scratch, std::uint64_t pages) : Next(scratch), End(scratch + pages * 0x1000) {}
    std::uint64_t Copy(std::uint64_t table, int level) {
        table &= kAddress;
        const auto done = Copied.find(table);
        if (done != Copied.end()) {
            return done->second;
        }
        EXPECT_LT(Next, End) << "scratch for the copy ran out";
        const std::uint64_t copy = Next;
        Next += 0x1000;
        Copied[table] = copy;
        for (unsigned i = 0; i < 512; ++i) {
            std::uint64_t e = Entry(table, i) & ~kNx;
            if ((e & 1) != 0 && level > 1 && !(level <= 3 && (e & 0x80) != 0)) {
                e = (e & ~kAddress) | Copy(e, level - 1);
            }
            std::memcpy(GuestMemory::pointer(copy + i * 8ull), &e, 8);
        }
        return copy;
    }

private:
    std::uint64_t Next, End;
    std::map<std::uint64_t, std::uint64_t> Copied;
};

class PageTableOracleTest : public SmmFixture {};

TEST_F(PageTableOracleTest, AfterReadyToLockTheTablesProtectWhatThePartsSay) {
    Boot(2);
    EFI_PHYSICAL_ADDRESS data = 0, scratch = 0;
    ASSERT_EQ(M->Dxe().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &data), EFI_SUCCESS);
    ASSERT_EQ(M->Dxe().AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2048, &scratch), EFI_SUCCESS);
    M->Smm().SignalReadyToLock();
    M->Smi();
    std::uint64_t cr3 = 0;
    InNextSmi([&] { cr3 = CpuReadCr3(); });
    ASSERT_NE(cr3, 0u);

    const std::uint64_t tile_code = M->SmBase(0) + 0x8000; // the entry code of processor 0's tile
    const std::uint64_t tile_data = tile_code + 0x1000;    // the rest of the tile
    const std::uint64_t guard = GuardPage(0);              // processor 0's stack guard page
    const std::uint64_t conventional = 0x40000000;         // free memory below SMRAM
    const std::uint64_t above = kSmramBase + kSmramSize;   // the gap above SMRAM
    M->Platform().smram().host_access([&] {
        const std::uint64_t root = NxFreeCopy(scratch, 2048).Copy(cr3, 4);
        PagingOracle oracle({root});
        // Tile code: read-only and executable.
        EXPECT_FALSE(oracle.Probe(tile_code, ProbeAccess::Read).Faulted);
        EXPECT_FALSE(oracle.Probe(tile_code, ProbeAccess::Fetch).Faulted);
        const auto write = oracle.Probe(tile_code + 8, ProbeAccess::Write);
        EXPECT_TRUE(write.Faulted);
        EXPECT_EQ(write.Cr2, tile_code + 8);
        EXPECT_EQ(write.ErrorCode & 0x7, kPageFaultWrite);
        EXPECT_FALSE(Nx(cr3, tile_code));
        // Tile data: writable, never executed.
        EXPECT_FALSE(oracle.Probe(tile_data, ProbeAccess::Write).Faulted);
        EXPECT_TRUE(Nx(cr3, tile_data));
        // The guard page: absent.
        const auto overflow = oracle.Probe(guard + 0xFF8, ProbeAccess::Write);
        EXPECT_TRUE(overflow.Faulted);
        EXPECT_EQ(overflow.ErrorCode & 1, 0u);
        EXPECT_FALSE(oracle.Probe(guard + 0x1000, ProbeAccess::Write).Faulted); // the stack above it
        // Memory of the types the map hides (boot-services data, free memory): absent; the gap above
        // SMRAM: execute-disable.
        for (const std::uint64_t hidden_page : {static_cast<std::uint64_t>(data), conventional}) {
            const auto hidden = oracle.Probe(hidden_page, ProbeAccess::Read);
            EXPECT_TRUE(hidden.Faulted) << std::hex << hidden_page;
            EXPECT_EQ(hidden.ErrorCode & 1, 0u) << std::hex << hidden_page;
        }
        EXPECT_TRUE(Nx(cr3, above));
        EXPECT_TRUE(Nx(cr3, 0x100000000ull));
        // The tables themselves: read-only.
        EXPECT_FALSE(oracle.Probe(cr3 & kAddress, ProbeAccess::Read).Faulted);
        EXPECT_TRUE(oracle.Probe(cr3 & kAddress, ProbeAccess::Write).Faulted);
    });
}

} // namespace
