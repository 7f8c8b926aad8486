// What a section entry allows the privileged control processor, and the host's view of guarded pages.
#include <gtest/gtest.h>

#include "hal_cpu.h"
#include "machine.h"
#include "translation_guard.h"

namespace {

using codecsim::SectionAccess;
using codecsim::TranslateSection;
using codecsim::TranslationGuard;

constexpr uint32_t SECTION = 0x2;
constexpr uint32_t DOMAIN15 = 15u << 5;
constexpr uint32_t AP_ALL = 3u << 10;
constexpr uint32_t CLIENT15 = 1u << 30;
constexpr uint32_t MANAGER15 = 3u << 30;

struct EntryCase {
    uint32_t entry;
    uint32_t domains;
    uint32_t control;
    SectionAccess access;
    uint32_t status;
};

class SectionTranslation : public ::testing::TestWithParam<EntryCase> {};

TEST_P(SectionTranslation, GivesTheAccessAndTheFaultStatus) {
    const EntryCase& c = GetParam();
    const codecsim::SectionFault fault = TranslateSection(c.entry, c.domains, c.control);
    EXPECT_EQ(fault.access, c.access);
    EXPECT_EQ(fault.faultStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SectionTranslation,
    ::testing::Values(
        EntryCase{SECTION | DOMAIN15 | AP_ALL, CLIENT15, HAL_CTRL_MMU, SectionAccess::ReadWrite, 0},
        // Entry 0 of the table: no access bits, with the read-only bit of the control register.
        EntryCase{SECTION | DOMAIN15, CLIENT15, HAL_CTRL_MMU | HAL_CTRL_ROM_PROTECT, SectionAccess::ReadOnly,
                  0xFD},
        EntryCase{SECTION | DOMAIN15, CLIENT15, HAL_CTRL_MMU | HAL_CTRL_SYSTEM_PROTECT,
                  SectionAccess::ReadOnly, 0xFD},
        EntryCase{SECTION | DOMAIN15, CLIENT15, HAL_CTRL_MMU, SectionAccess::None, 0xFD},
        // A manager domain ignores the access bits; a domain with no access faults whatever they say.
        EntryCase{SECTION | DOMAIN15, MANAGER15, HAL_CTRL_MMU, SectionAccess::ReadWrite, 0},
        EntryCase{SECTION | DOMAIN15 | AP_ALL, 0, HAL_CTRL_MMU, SectionAccess::None, 0xF9},
        // A fault entry, and a coarse-table entry this table never uses.
        EntryCase{0, CLIENT15, HAL_CTRL_MMU, SectionAccess::None, TranslationGuard::FSR_SECTION_TRANSLATION},
        EntryCase{0x1 | DOMAIN15, CLIENT15, HAL_CTRL_MMU, SectionAccess::None,
                  TranslationGuard::FSR_SECTION_TRANSLATION}));

TEST(TranslationGuardTest, HostAccessesPassAndTranslationOffRestoresEverything) {
    codecsim::Machine machine;
    // A table at 0x4F0000 that makes the first megabyte read-only and the second a fault section.
    constexpr uint32_t table = 0x4F0000;
    for (uint32_t i = 0; i < 4096; ++i) {
        machine.write32(table + 4 * i, (i << 20) | SECTION | DOMAIN15 | AP_ALL);
    }
    machine.write32(table, SECTION | DOMAIN15);
    machine.write32(table + 4, 0);
    // The platform calls the firmware makes: the guard follows each.
    hal_cp15_ttb_set(table);
    hal_cp15_domain_set(CLIENT15);
    EXPECT_FALSE(machine.translation().enforcing());
    hal_cp15_control_set(HAL_CTRL_MMU | HAL_CTRL_ROM_PROTECT);
    ASSERT_TRUE(machine.translation().enforcing());
    EXPECT_EQ(machine.translation().access(0x0), SectionAccess::ReadOnly);
    EXPECT_EQ(machine.translation().access(0x100000), SectionAccess::None);
    EXPECT_EQ(machine.translation().access(0x200000), SectionAccess::ReadWrite);
    machine.write32(0x100010, 3);
    EXPECT_EQ(machine.read32(0x100010), 3u);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    machine.preset(0xFFFFC, bytes); // across the read-only and the fault section
    EXPECT_EQ(machine.read32(0x100000), 0x08070605u);
    // A fault outside firmware code is not the firmware's: it reaches the previous handler (the
    // sanitizer's report, or the default action), which ends the process.
    EXPECT_DEATH(*static_cast<volatile uint32_t*>(machine.pointer(0x10)) = 1, "");
    hal_cp15_control_set(0);
    EXPECT_FALSE(machine.translation().enforcing());
    *static_cast<volatile uint32_t*>(machine.pointer(0x10)) = 1;
    *static_cast<volatile uint32_t*>(machine.pointer(0x100010)) = 4;
    EXPECT_EQ(machine.read32(0x100010), 4u);
}

} // namespace
