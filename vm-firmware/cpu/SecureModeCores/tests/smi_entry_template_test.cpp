// The assembled SMI entry template, checked by a disassembler: the header's positions are the template's,
// the steps come in order and every parameter is the immediate of the instruction the header names.
#include <gtest/gtest.h>

#include <cstring>

#include "SmiEntryTemplate.h"
#include "entry_code_check.h"

extern "C" std::uint8_t gcSmiHandlerTemplate[];
extern "C" const std::uint16_t gcSmiHandlerSize;
// Offsets in the order SMI_ENTRY_LAYOUT lists them; the two are compared index by index, so a new
// label must take the same place in both.
extern "C" const std::uint32_t gcSmiEntryLayout[];

namespace {

TEST(SmiEntryTemplateTest, TheHeaderNamesWhereTheAssemblerPutEveryLabel) {
    const std::uint32_t header[] = SMI_ENTRY_LAYOUT;
    static_assert(sizeof(header) / sizeof(header[0]) == SMI_ENTRY_LAYOUT_COUNT);
    for (unsigned i = 0; i < SMI_ENTRY_LAYOUT_COUNT; ++i) {
        EXPECT_EQ(gcSmiEntryLayout[i], header[i]) << "label " << i;
    }
    EXPECT_EQ(gcSmiHandlerSize, SMI_ENTRY_SIZE);
    EXPECT_LE(gcSmiHandlerSize, 0x1000) << "the tile code must fit one page";
}

TEST(SmiEntryTemplateTest, APatchedCopyFollowsTheEntryStepsWithItsParameters) {
    std::uint8_t code[0x1000];
    std::memcpy(code, gcSmiHandlerTemplate, gcSmiHandlerSize);
    cpu_tests::EntryParameters e;
    e.SmBase = 0x7F1F8000;
    e.Stack = 0x7F3FFFF8;
    e.Cr3 = 0x7F600000;
    e.Xd = 1;
    e.MiscEnable = 1;
    e.IdtrLocation = 0x7F020000;
    e.DebugEntry = 0x7F0012345678;
    e.Rendezvous = 0x7F00ABCDEF00;
    e.DebugExit = 0x7F0012340000;
    e.CetFlag = 0x7F0000001000;
    e.XdFlag = 0x7F0000001001;
    // End is the offset just past an immediate, so the field starts at end - size. The low bytes
    // of value are copied in little-endian order: SMBASE 0x7F1F8000 with size 4 becomes 00 80 1F
    // 7F.
    auto patch = [&](unsigned end, std::uint64_t value, unsigned size) {
        std::memcpy(code + end - size, &value, size);
    };
    // 5-level paging and CET are not patched: their fields in e stay 0, so the check also requires
    // the template itself to carry 0 in those two immediates.
    patch(SMI_ENTRY_SMBASE_END, e.SmBase, 4);
    patch(SMI_ENTRY_STACK_END, e.Stack, 4);
    patch(SMI_ENTRY_CR3_END, e.Cr3, 4);
    patch(SMI_ENTRY_XD_END, e.Xd, 1);
    patch(SMI_ENTRY_MISC_ENABLE_END, e.MiscEnable, 1);
    patch(SMI_ENTRY_IDTR_END, e.IdtrLocation, 8);
    patch(SMI_ENTRY_DEBUG_ENTRY_END, e.DebugEntry, 8);
    patch(SMI_ENTRY_RENDEZVOUS_END, e.Rendezvous, 8);
    patch(SMI_ENTRY_DEBUG_EXIT_END, e.DebugExit, 8);
    patch(SMI_ENTRY_CET_FLAG_END, e.CetFlag, 8);
    patch(SMI_ENTRY_XD_FLAG_END, e.XdFlag, 8);
    const auto problems = cpu_tests::CheckEntryCode(code, gcSmiHandlerSize, e);
    for (const auto& problem : problems) {
        ADD_FAILURE() << problem;
    }
    // A copy patched with another stack pointer is caught.
    e.Stack += 0x6000;
    // The code still loads 0x7F3FFFF8 while 0x7F405FF8 is now expected, so this shows that the
    // empty result above does not come from a checker that accepts everything.
    EXPECT_FALSE(cpu_tests::CheckEntryCode(code, gcSmiHandlerSize, e).empty());
}

} // namespace
