// SecureModeCores on SEV-ES and SEV-SNP guests: the page-table encryption mask, and the default SMBASE's
// save-state page made encrypted again, cleared (and on SEV-SNP made private and validated) once every
// SMBASE has been relocated.
#include <algorithm>
#include <cstring>

#include "guest_memory.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using namespace simvm::smm;

// The leaf entry that maps Address in 4-level tables at Root, with the C-bit stripped from table links.
std::uint64_t LeafEntry(std::uint64_t root, std::uint64_t address, std::uint64_t c_bit) {
    std::uint64_t table = root;
    for (int level = 4; level >= 1; --level) {
        std::uint64_t entry = 0;
        std::memcpy(&entry, GuestMemory::pointer(table + ((address >> (12 + 9 * (level - 1))) & 0x1FF) * 8),
                    8);
        if (level == 1 || (entry & 0x80) != 0 || (entry & 1) == 0) {
            return entry;
        }
        table = entry & 0x000FFFFFFFFFF000ull & ~c_bit;
    }
    return 0;
}

class SevGuestTest : public ::testing::TestWithParam<SmmGuest> {};

TEST_P(SevGuestTest, TheDefaultSaveStatePageIsEncryptedAgainAndCleared) {
    SmmMachineOptions options = SmmMachineOptions::WithCpus(2);
    options.Guest = GetParam();
    SmmMachine m(options);
    constexpr std::uint64_t kPage = 0x3F000, kCBit = 1ull << 51;
    ASSERT_EQ(LeafEntry(m.DxePageTables(), kPage, kCBit) & kCBit, 0u) << "shared before";
    std::memset(GuestMemory::pointer(kPage), 0xA5, 0x1000);
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << m.DebugOutput();
    const std::string out = m.DebugOutput();
    EXPECT_NE(out.find("mAddressEncMask = 0x8000000000000\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SecureModeCores:SetMemoryEncDec: Cr3Base=0x0 Physical=0x3F000 Length=0x1000 "
                       "Mode=Encrypt CacheFlush=1 Mmio=0\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(LeafEntry(m.DxePageTables(), kPage, kCBit) & kCBit, 0u) << "encrypted after";
    EXPECT_NE(LeafEntry(m.DxePageTables(), kPage - 0x1000, kCBit) & kCBit, 0u);
    const auto* bytes = GuestMemory::pointer(kPage);
    EXPECT_TRUE(std::all_of(bytes, bytes + 0x1000, [](std::uint8_t b) { return b == 0; }));
    if (GetParam() == SmmGuest::SevSnp) {
        EXPECT_TRUE(m.Sev()->page_private(kPage));
        EXPECT_TRUE(m.Sev()->page_validated(kPage));
    }
    // SMIs meet as on a plain guest.
    m.Smi();
    ASSERT_EQ(m.Smm().Smis().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Guests, SevGuestTest, ::testing::Values(SmmGuest::SevEs, SmmGuest::SevSnp),
                         [](const auto& info) { return info.param == SmmGuest::SevEs ? "SevEs" : "SevSnp"; });

} // namespace
