// Loading the boot and driver option menus from the variable store.
#include "bmm_fixture.h"

namespace {

using bmm_test::FilePath;
using bmm_test::OptionBytes;

// Calls the menu loaders directly, without constructing the manager, so a test that fills a menu
// also frees it.
class BmmMenuLoad : public bmm_test::BmmFixture {};

TEST_F(BmmMenuLoad, MalformedDriverOptionsAreSkipped) {
    SetOrder(u"DriverOrder", {0, 1, 2, 3});
    SetOption(u"Driver0000", 1, u"First", "\\a.efi");
    auto path = FilePath("\\b.efi");
    // The stated path length runs 40 bytes past the end of the record, so the path cannot be read
    // as claimed.
    Set(u"Driver0001", OptionBytes(1, u"Too long a path", path, static_cast<UINT16>(path.size() + 40)));
    SetOption(u"Driver0002", 3, u"Third", "\\c.efi");
    Set(u"Driver0003", {1, 0, 0}); // shorter than the header
    InModule([&] {
        ASSERT_EQ(BmmDriverMenuLoad(), EFI_SUCCESS);
        using Listing = std::vector<std::pair<UINTN, std::u16string>>;
        // Skipped records leave no gap in the menu, but the others keep their own numbers: option
        // 2 sits at place 1, which is the entry read below.
        EXPECT_EQ(Listed(DriverOptionMenu), (Listing{{0, u"First"}, {2, u"Third"}}));
        auto* context = static_cast<BMM_LOAD_CONTEXT*>(BmmMenuEntryAt(&DriverOptionMenu, 1)->ContextRef);
        EXPECT_EQ(context->Attributes, 3u);
        EXPECT_EQ(std::u16string(BmmMenuEntryAt(&DriverOptionMenu, 1)->HelpString), u"File(\\c.efi)");
        // The menu is a global that outlives this test, and entries left in it would still be
        // there for the next one.
        BmmMenuFree(&DriverOptionMenu);
    });
}

TEST_F(BmmMenuLoad, BootOptionsPairWithTheirRecordsByNumber) {
    // 5 is stale (no variable), 1 is inactive: only 2 and 4 are listed, 4 marked as BootNext
    SetOrder(u"BootOrder", {5, 1, 2, 4});
    SetOption(u"Boot0001", 0, u"Inactive", "\\i.efi");
    SetOption(u"Boot0002", 1, u"Disk", "\\d.efi");
    SetOption(u"Boot0004", 1, u"Net", "\\n.efi");
    SetOrder(u"BootNext", {4});
    InModule([&] {
        ASSERT_EQ(BmmBootMenuLoad(), EFI_SUCCESS);
        using Listing = std::vector<std::pair<UINTN, std::u16string>>;
        EXPECT_EQ(Listed(BootOptionMenu), (Listing{{2, u"Disk"}, {4, u"Net"}}));
        // The mark goes by option number: "BootNext" holds 4, which is at place 1 once 5 and 1 are
        // dropped, so place 0 stays unmarked.
        EXPECT_EQ(
            static_cast<BMM_LOAD_CONTEXT*>(BmmMenuEntryAt(&BootOptionMenu, 0)->ContextRef)->BootNextMark, 0);
        EXPECT_EQ(
            static_cast<BMM_LOAD_CONTEXT*>(BmmMenuEntryAt(&BootOptionMenu, 1)->ContextRef)->BootNextMark, 1);
        EXPECT_EQ(BmmMenuEntryAt(&BootOptionMenu, 2), nullptr); // a place outside the menu has no entry
        BmmMenuFree(&BootOptionMenu);
    });
}

TEST_F(BmmMenuLoad, NoOrderNoMenu) {
    InModule([&] {
        // A missing order variable is reported as an error, and the boot menu stays empty.
        EXPECT_EQ(BmmBootMenuLoad(), EFI_NOT_FOUND);
        EXPECT_EQ(BmmDriverMenuLoad(), EFI_NOT_FOUND);
        EXPECT_EQ(BootOptionMenu.MenuNumber, 0u);
    });
}

} // namespace
