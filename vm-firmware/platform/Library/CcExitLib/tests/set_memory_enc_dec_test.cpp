// Setting and clearing the encryption bit over a range of page tables: large pages updated whole when the
// range covers them and split when it does not, missing entries reported, the new tables' chunk made
// read-only, and under SEV-SNP encrypted memory made private again.
#include "cc_exit_fixture.h"

namespace {

using namespace cc_test;

constexpr std::uint64_t kPresentWritable = 0x3, kLarge = 0x80, kAddressBits = 0x000FFFFFFFFFF000ull;
constexpr std::uint64_t kChunk = kNewTablePages;          // 2 MiB aligned: the first chunk starts here
constexpr std::uint64_t kFirstNewTable = kChunk + 0x1000; // after the chunk's header page

class SetMemoryEncDecTest : public CcExitFixture {
protected:
    void SetUp() override {
        CcExitFixture::SetUp();
        build_tables();
        simvm::machine().registers().Cr0 &= ~0x10000ull; // WP clear unless a test sets it
    }
    static std::uint64_t entry(std::uint64_t table, std::uint64_t index) {
        return read<std::uint64_t>(table + index * 8);
    }
    RETURN_STATUS decrypt(std::uint64_t address, std::uint64_t length) {
        return SetMemoryEncDec(0, address, length, FALSE, FALSE);
    }
};

TEST_F(SetMemoryEncDecTest, APageInsideA2MiBPageSplitsItAndClearsTheBitOnThatPageAlone) {
    ASSERT_EQ(decrypt(0x401000, 0x1000), RETURN_SUCCESS);
    const std::uint64_t pde = entry(kPd, 2);
    EXPECT_EQ(pde & kAddressBits & ~kEncryptionBit, kFirstNewTable);
    EXPECT_EQ(pde & (kPresentWritable | kLarge), kPresentWritable);
    for (std::uint64_t i = 0; i < 512; ++i) {
        const std::uint64_t pte = entry(kFirstNewTable, i);
        ASSERT_EQ(pte & ~kEncryptionBit, (0x400000 + (i << 12)) | kPresentWritable) << i;
        ASSERT_EQ((pte & kEncryptionBit) != 0, i != 1) << i;
    }
}

TEST_F(SetMemoryEncDecTest, AWhole2MiBPageIsUpdatedWithoutASplit) {
    ASSERT_EQ(decrypt(0x600000, 0x200000), RETURN_SUCCESS);
    EXPECT_EQ(entry(kPd, 3), 0x600000 | kPresentWritable | kLarge);
    ASSERT_EQ(SetMemoryEncDec(0, 0x600000, 0x200000, TRUE, FALSE), RETURN_SUCCESS);
    EXPECT_EQ(entry(kPd, 3), 0x600000 | kPresentWritable | kLarge | kEncryptionBit);
    EXPECT_EQ(read<std::uint64_t>(kFirstNewTable), 0u); // no table was needed
}

TEST_F(SetMemoryEncDecTest, A2MiBRangeInsideA1GiBPageSplitsItInto2MiBPages) {
    ASSERT_EQ(decrypt(0x40200000, 0x200000), RETURN_SUCCESS);
    const std::uint64_t pdpte = entry(kPdpt, 1);
    EXPECT_EQ(pdpte & kAddressBits & ~kEncryptionBit, kFirstNewTable);
    for (std::uint64_t i = 0; i < 512; ++i) {
        const std::uint64_t pde = entry(kFirstNewTable, i);
        ASSERT_EQ(pde & ~kEncryptionBit, (0x40000000 + (i << 21)) | 0x83) << i;
        ASSERT_EQ((pde & kEncryptionBit) != 0, i != 1) << i;
    }
}

TEST_F(SetMemoryEncDecTest, TheTablesAreWalkedInFiveLevelsWhenTheyHaveThem) {
    build_tables(true);
    ASSERT_EQ(decrypt(0x600000, 0x200000), RETURN_SUCCESS);
    EXPECT_EQ(entry(kPd, 3), 0x600000 | kPresentWritable | kLarge);
    EXPECT_EQ(read<std::uint64_t>(kPml5), kPml4 | kPresentWritable); // the top level is left alone
}

TEST_F(SetMemoryEncDecTest, AMissingEntryEndsTheWalkWithNoMapping) {
    write<std::uint64_t>(kPd + 4 * 8, 0);                      // [8 MiB, 10 MiB) not present
    EXPECT_EQ(decrypt(0x700000, 0x200000), RETURN_NO_MAPPING); // the first 1 MiB is done, then the gap
    EXPECT_NE(console().find("cc_exit_test_module:SetMemoryEncDec: bad PDE for Physical=0x800000"),
              std::string::npos)
        << console();
    EXPECT_EQ(decrypt(0x80000000, 0x1000), RETURN_NO_MAPPING);
    EXPECT_NE(console().find("bad PDPE for Physical=0x80000000"), std::string::npos) << console();
}

TEST_F(SetMemoryEncDecTest, WithoutAnEncryptionMaskAccessIsDenied) {
    settings(kAttributeSevEs, 0x0000000000001000ull); // only bits below 30: no usable mask
    EXPECT_EQ(decrypt(0x600000, 0x200000), RETURN_ACCESS_DENIED);
    EXPECT_EQ(entry(kPd, 3) & kEncryptionBit, kEncryptionBit);
}

TEST_F(SetMemoryEncDecTest, WithWriteProtectionTheChunkOfNewTablesBecomesReadOnly) {
    simvm::machine().registers().Cr0 |= 0x10000;
    ASSERT_EQ(decrypt(0x401000, 0x1000), RETURN_SUCCESS);
    // The chunk at 12 MiB is mapped by the 2 MiB entry 6: no longer writable; write protection is back.
    EXPECT_EQ(entry(kPd, 6) & 0x2, 0u);
    EXPECT_EQ(entry(kPd, 6) & 0x1, 1u);
    EXPECT_NE(simvm::machine().registers().Cr0 & 0x10000, 0u);

    boot(Guest::SevEs);
    build_tables();
    simvm::machine().registers().Cr0 &= ~0x10000ull;
    ASSERT_EQ(decrypt(0x401000, 0x1000), RETURN_SUCCESS);
    EXPECT_EQ(entry(kPd, 6) & 0x2, 0x2u);
}

TEST_F(SetMemoryEncDecTest, EncryptingUnderSevSnpMakesThePagesPrivateAndValidatedButNotMmio) {
    boot(Guest::SevSnp);
    build_tables();
    ASSERT_EQ(SetMemoryEncDec(0, 0x3F000, 0x1000, TRUE, FALSE), RETURN_SUCCESS);
    EXPECT_TRUE(Hypervisor->page_private(0x3F000));
    EXPECT_TRUE(Hypervisor->page_validated(0x3F000));
    EXPECT_EQ(Hypervisor->page_state_requests().size(), 1u);

    ASSERT_EQ(SetMemoryEncDec(0, kSharedMmio, 0x1000, TRUE, TRUE), RETURN_SUCCESS);
    EXPECT_FALSE(Hypervisor->page_private(kSharedMmio));
    EXPECT_EQ(Hypervisor->page_state_requests().size(), 1u);
    EXPECT_EQ(entry(kPt, 0) & kEncryptionBit, kEncryptionBit);
}

} // namespace
