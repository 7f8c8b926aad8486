// System set-property: the memory-bank record is normalised as it is stored, and several properties in
// one command each take effect.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quarn_sysprop.h"

namespace {

// Feeds set-property packets to the host driver and reads the stored settings back through
// getters. A packet is a row of words: size in bytes, packet type, property count, then each
// property identifier followed by its payload. The getters take no driver, so settings outlive the
// driver object and a test first stores a known value where it matters. In a bank case the first
// of the six words holds the flags and the others are the values.
struct BankCase {
    std::array<uint32_t, 6> given;
    std::array<uint32_t, 6> kept;
};

TEST(SysPropMemoryBank, TheRecordIsNormalisedAsItIsStored) {
    // Counting from 0, word 2 decides about flag bit 1 and word 3 about flag bit 2, which survives
    // only for 13 to 19; hence the pairs 13 and 19, 12 and 20. In the first case 0x7 loses bit 0
    // and keeps the other two, giving 0x6.
    const BankCase cases[] = {
        {{0x7, 1, 32, 15, 4, 5}, {0x6, 1, 0, 15, 4, 5}}, // bit 0 always cleared, 32 becomes 0
        {{0x2, 0, 64, 0, 0, 0}, {0x2, 0, 1, 0, 0, 0}},   // 64 becomes 1
        {{0x2, 0, 48, 0, 0, 0}, {0x0, 0, 48, 0, 0, 0}},  // any other size drops the table flag
        {{0x4, 0, 0, 13, 0, 0}, {0x4, 0, 0, 13, 0, 0}},   {{0x4, 0, 0, 19, 0, 0}, {0x4, 0, 0, 19, 0, 0}},
        {{0x4, 0, 0, 12, 0, 0}, {0x0, 0, 0, 12, 0, 0}},   {{0x4, 0, 0, 20, 0, 0}, {0x0, 0, 0, 20, 0, 0}},
        {{0x0, 0, 32, 15, 0, 0}, {0x0, 0, 32, 15, 0, 0}}, // without the flags the words stay as given
    };
    QuarnHostDriver driver{};
    for (const BankCase& c : cases) {
        // 4 leading words and 6 record words make 10 words, or 40 bytes.
        std::vector<uint32_t> packet = {40, 0x10005, 1, HFI_PROPERTY_SYS_MEMORY_BANK};
        packet.insert(packet.end(), c.given.begin(), c.given.end());
        QuarnHostDriver_SetSysProperty(&driver, packet.data());
        const QuarnMemBankConfig* kept = QuarnSysProp_GetMemBankConfig();
        EXPECT_EQ(kept->flags, c.kept[0]) << c.given[0] << " " << c.given[2] << " " << c.given[3];
        for (uint32_t word = 1; word < 6; ++word) {
            EXPECT_EQ(kept->value[word - 1], c.kept[word]) << "word " << word;
        }
    }
}

TEST(SysProp, ParsingGoesOnAfterTheTwentyFourBytesOfTheMemoryBankRecord) {
    QuarnHostDriver driver{};
    // Power collapse is set to 0 first, so the 1 read at the end can only come from the second
    // property of the next packet.
    const uint32_t clear[] = {20, 0x10005, 1, HFI_PROPERTY_SYS_POWER_COLLAPSE, 0};
    QuarnHostDriver_SetSysProperty(&driver, clear);
    // The record takes words 4 to 9, so the second identifier is at word 10. A parser stepping by
    // any other length would miss it.
    const uint32_t packet[] = {48, 0x10005, 2, HFI_PROPERTY_SYS_MEMORY_BANK,    0x2, 0, 64,
                               0,  0,       0, HFI_PROPERTY_SYS_POWER_COLLAPSE, 1};
    QuarnHostDriver_SetSysProperty(&driver, packet);
    EXPECT_EQ(QuarnSysProp_GetMemBankConfig()->flags, 0x2u);
    EXPECT_EQ(QuarnSysProp_GetMemBankConfig()->value[1], 1u);
    EXPECT_EQ(QuarnSysProp_GetPowerCollapseEnable(), 1u);
}

TEST(SysProp, ACountOfZeroIsNotCarriedOut) {
    QuarnHostDriver driver{};
    const uint32_t set[] = {20, 0x10005, 1, HFI_PROPERTY_SYS_POWER_COLLAPSE, 0};
    QuarnHostDriver_SetSysProperty(&driver, set);
    // The property behind the zero count is well formed and would store 1, so the remaining 0
    // shows that the count governs the parsing.
    const uint32_t packet[] = {20, 0x10005, 0, HFI_PROPERTY_SYS_POWER_COLLAPSE, 1};
    QuarnHostDriver_SetSysProperty(&driver, packet);
    EXPECT_EQ(QuarnSysProp_GetPowerCollapseEnable(), 0u);
}

} // namespace
