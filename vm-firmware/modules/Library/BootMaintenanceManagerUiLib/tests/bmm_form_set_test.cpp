// The manager's form set as the browser and the routing reach it: the constructor's working copy, the
// whole-store request ExtractConfig builds, RouteConfig's header check and the progress of a failed group,
// and the console output mode committed into the setup text mode.
#include "bmm_fixture.h"

#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"

#include <string>

namespace {

// Adds a reader for the forms as they stand in the HII database, so a test can compare what a page
// offers with the working copy and the menus behind it.
class BmmFormSetTest : public bmm_test::BmmFixture {
protected:
    // The values of the options of one-of Question in the manager's forms as the database holds them.
    std::vector<UINT32> OptionValues(BMM_CALLBACK_DATA& data, EFI_QUESTION_ID question) {
        std::vector<UINT32> values;
        for (const auto& package : hii_->Database().FormsPackages(data.BmmHiiHandle)) {
            bool inside = false;
            // The opcodes start after the 4-byte package header. The bound keeps the opcode byte
            // and the length byte inside the package.
            for (std::size_t at = 4; at + 2 <= package.size();) {
                // The low seven bits of the second byte are the opcode's length; the top bit marks
                // the opening of a scope.
                const std::size_t length = package[at + 1] & 0x7F;
                // An opcode is at least its own 2-byte header. A shorter length is malformed, and
                // a length of 0 would keep the walk on the same spot for good.
                if (length < 2) {
                    break;
                }
                // The question id follows the 2-byte header, the prompt and the help tokens, hence
                // offset 6, low byte first: 0x1204 is stored as 04 12.
                if (package[at] == EFI_IFR_ONE_OF_OP &&
                    (package[at + 6] | (package[at + 7] << 8)) == question) {
                    inside = true;
                } else if (inside && package[at] == EFI_IFR_ONE_OF_OPTION_OP) {
                    UINT32 value = 0;
                    // An option's value starts at byte 6, after header, text token, flags and
                    // type, and its width depends on the type. A one-byte value makes the opcode 7
                    // long, so one byte is copied and the zeroed rest of value stays.
                    std::memcpy(&value, &package[at + 6], std::min<std::size_t>(4, length - 6));
                    values.push_back(value);
                } else if (inside && package[at] == EFI_IFR_END_OP) {
                    // The first END after the question closes it, which takes its options to have
                    // no scopes of their own.
                    inside = false;
                }
                at += length;
            }
        }
        return values;
    }
};

TEST_F(BmmFormSetTest, ConstructorFillsTheWorkingCopyFromTheOptionsAndTheTimeout) {
    SetOption(u"Boot0000", 1, u"First", "\\a.efi");
    SetOption(u"Boot0002", 1, u"Third", "\\c.efi");
    // The menu follows this order and not the option numbers: "Third" is at place 0 and "First" at
    // place 1.
    SetOrder(u"BootOrder", {2, 0});
    SetOrder(u"BootNext", {0});
    // A 16-bit value, low byte first, so these bytes mean 7.
    Set(u"Timeout", {7, 0});
    WithManager([](BMM_CALLBACK_DATA& data) {
        const BMM_FAKE_NV_DATA& fake = data.BmmFakeNvData;
        EXPECT_EQ(fake.TimeoutValue, 7);
        EXPECT_EQ(fake.NextBootIndex, 1u); // "First" is the second entry of the menu
        // The order array holds option numbers plus one, which leaves 0 to mark an unused place:
        // options 2 and 0 become 3 and 1, then 0 follows.
        EXPECT_EQ(fake.BootOptionOrder[0], 3u);
        EXPECT_EQ(fake.BootOptionOrder[1], 1u);
        EXPECT_EQ(fake.BootOptionOrder[2], 0u);
        EXPECT_EQ(fake.ReconnectFlag, 1);
        // Working and saved copies start out equal, so a difference found later comes from an
        // edit.
        EXPECT_EQ(std::memcmp(&fake, &data.BmmSavedNvData, sizeof(fake)), 0);
        EXPECT_EQ(data.CurrentPageId, 0x1001);
        EXPECT_EQ(data.PreviousPageId, 0x1001);
        // Entries carry tokens of the manager's own package.
        BMM_MENU_ENTRY* entry = BmmMenuEntryAt(&BootOptionMenu, 0);
        ASSERT_NE(entry, nullptr);
        EFI_STRING text = HiiStringFetch(data.BmmHiiHandle, entry->DisplayToken);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), u"Third");
        // The fetched string is the caller's to free; the comparison above made its own copy.
        PoolFree(text);
    });
}

TEST_F(BmmFormSetTest, StringPackageEndsWithTheFlowControlNames) {
    WithManager([](BMM_CALLBACK_DATA& data) {
        const std::pair<EFI_STRING_ID, std::u16string> cases[] = {
            {5, u"Boot Maintenance Manager"}, {53, u"115200"},   {71, u"50"},  {84, u"PC_ANSI"}, {92, u"SCO"},
            {93, u"Go Back To Main Page"},    {98, u"Hardware"}, {99, u"None"}};
        // The ids are literals, so a string added or removed ahead of one of them shifts the
        // numbering and shows up here.
        for (const auto& [id, expected] : cases) {
            EFI_STRING text = HiiStringFetch(data.BmmHiiHandle, id);
            ASSERT_NE(text, nullptr) << id;
            EXPECT_EQ(std::u16string(text), expected) << id;
            PoolFree(text);
        }
    });
}

TEST_F(BmmFormSetTest, ExtractConfigBuildsTheWholeStoreRequest) {
    WithManager([](BMM_CALLBACK_DATA& data) {
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        // Progress is a required output, so a null pointer for it is refused, while the null
        // request in the next call is valid.
        EXPECT_EQ(Access(data)->ExtractConfig(Access(data), nullptr, nullptr, &results),
                  EFI_INVALID_PARAMETER);
        ASSERT_EQ(Access(data)->ExtractConfig(Access(data), nullptr, &progress, &results), EFI_SUCCESS);
        EXPECT_EQ(progress, nullptr);
        ASSERT_NE(results, nullptr);
        const std::u16string text(results);
        PoolFree(results);
        // One element covers the store from offset 0 with a width of 0xDF8, or 3576 bytes. That is
        // 7152 hex digits of value, so the failure message is cut to 200 characters.
        EXPECT_NE(text.find(u"&OFFSET=0&WIDTH=0000000000000DF8&VALUE="), std::u16string::npos)
            << std::string(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 200));
        // A request for another store: EFI_NOT_FOUND, Progress at the request.
        CHAR16 other[] = u"GUID=00000000000000000000000000000001&NAME=0041&PATH=00";
        EXPECT_EQ(Access(data)->ExtractConfig(Access(data), other, &progress, &results), EFI_NOT_FOUND);
        EXPECT_EQ(progress, other);
    });
}

TEST_F(BmmFormSetTest, RouteConfigPointsAtTheFailedGroupOrRefusesAnotherStore) {
    SetOption(u"Boot0000", 1, u"Only", "\\a.efi");
    SetOrder(u"BootOrder", {0});
    WithManager([&](BMM_CALLBACK_DATA& data) {
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        ASSERT_EQ(Access(data)->ExtractConfig(Access(data), nullptr, &progress, &results), EFI_SUCCESS);
        // With "BootOrder" gone, a changed order fails at offset 828 (0x033C) of the configuration.
        ASSERT_EQ(core_->Variables().SetUnlogged(u"BootOrder", &gEfiGlobalVariableGuid, 0, 0, nullptr),
                  EFI_SUCCESS);
        // The added element comes after the whole-store one and replaces the first entry of the
        // order: option 0 was held as 1, and the new value is 2.
        std::u16string config = std::u16string(results) + u"&OFFSET=033C&WIDTH=0004&VALUE=00000002";
        PoolFree(results);
        EXPECT_EQ(Access(data)->RouteConfig(Access(data), config.data(), &progress), EFI_OUT_OF_RESOURCES);
        ASSERT_NE(progress, nullptr);
        // A match at position 0 means that progress starts exactly at the added element and not at
        // the whole-store element before it.
        EXPECT_EQ(std::u16string(progress).rfind(u"&OFFSET=033C", 0), 0u);
        // The failed commit leaves the edit in the working copy and does not carry it into the
        // saved copy, so the two still differ.
        EXPECT_NE(std::memcmp(&data.BmmFakeNvData, &data.BmmSavedNvData, sizeof(BMM_FAKE_NV_DATA)), 0);

        CHAR16 other[] = u"GUID=00000000000000000000000000000001&NAME=0041&PATH=00&OFFSET=0&WIDTH=1&VALUE=00";
        EXPECT_EQ(Access(data)->RouteConfig(Access(data), other, &progress), EFI_NOT_FOUND);
        EXPECT_EQ(progress, other);
        EXPECT_EQ(Access(data)->RouteConfig(Access(data), nullptr, &progress), EFI_INVALID_PARAMETER);
    });
}

TEST_F(BmmFormSetTest, CommittedOutputModeBecomesTheSetupTextModeAndAModeThatFailsStopsTheCommit) {
    // The flag on the second mode makes its query fail, while it keeps its number: 100 by 31 stays
    // mode 2.
    core_->Console().SetModes({{80, 25}, {80, 50, true}, {100, 31}});
    WithManager([](BMM_CALLBACK_DATA& data) {
        EXPECT_EQ(data.BmmFakeNvData.OutputModeIndex, 0); // 80 by 25, the setup size
        const CHAR16* config = u"GUID=0&NAME=0&PATH=0&OFFSET=0a64&WIDTH=0002&VALUE=0001";
        const CHAR16* progress = nullptr;
        data.BmmFakeNvData.OutputModeIndex = 1; // its query fails
        EXPECT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, config, &progress), EFI_NOT_FOUND);
        // "GUID=0&NAME=0&PATH=0" is 6 + 7 + 7 = 20 characters, so this is the "&OFFSET" of the
        // element whose group failed.
        EXPECT_EQ(progress, config + 20); // found with lower-case letters
        EXPECT_EQ(gSetupTextModeColumns, 80u);
        // The configuration text still says 0001, yet mode 2 takes effect: the commit takes its
        // values from the working copy and uses the text to place progress.
        data.BmmFakeNvData.OutputModeIndex = 2;
        EXPECT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, config, &progress), EFI_SUCCESS);
        EXPECT_EQ(gSetupTextModeColumns, 100u);
        EXPECT_EQ(gSetupTextModeRows, 31u);
        // These globals outlive the manager, so the setup size is put back for tests that run
        // later in the same process.
        gSetupTextModeColumns = 80;
        gSetupTextModeRows = 25;
    });
}

TEST_F(BmmFormSetTest, TheMainPageIsBuiltOnceWithTheBootNextListLoadedAtConstruction) {
    SetOption(u"Boot0000", 1, u"First", "\\a.efi");
    SetOrder(u"BootOrder", {0});
    WithManager([&](BMM_CALLBACK_DATA& data) {
        // An option that appears after construction is in the menu after the first open, not in the list.
        SetOption(u"Boot0001", 1, u"Second", "\\b.efi");
        SetOrder(u"BootOrder", {0, 1});
        EFI_IFR_TYPE_VALUE value{};
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // The second open shows that the page is not built again: OptionValues gathers matches
        // from the whole form, so a repeated list would appear as extra values.
        for (int open = 0; open < 2; open++) {
            EXPECT_EQ(Access(data)->Callback(Access(data), EFI_BROWSER_ACTION_FORM_OPEN, 0x1117, 0, &value,
                                             &request),
                      EFI_SUCCESS);
            // Place 1, where "Second" now stands in the menu, is absent because the list dates
            // from construction.
            EXPECT_EQ(OptionValues(data, 0x1204), (std::vector<UINT32>{0, 0x10000}));
        }
        EXPECT_EQ(BootOptionMenu.MenuNumber, 2u);
        // RETRIEVE is an action that the callback does not handle for this question.
        EXPECT_EQ(
            Access(data)->Callback(Access(data), EFI_BROWSER_ACTION_RETRIEVE, 0x1117, 0, &value, &request),
            EFI_UNSUPPORTED);
    });
}

TEST_F(BmmFormSetTest, AModeWhoseQueryFailsLeavesAGapInTheOutputModeValues) {
    core_->Console().SetModes({{80, 25}, {80, 50, true}, {100, 31}});
    WithManager([&](BMM_CALLBACK_DATA& data) {
        data.CurrentPageId = 0x1021; // as the goto to the page sets it
        BmmOutputModePageBuild(&data);
        const std::vector<UINT32> values = OptionValues(data, 0x1C64);
        // The values are mode numbers and not positions in the list, so mode 1 is left out and 100
        // by 31 keeps 2, the number that a commit needs to select it.
        EXPECT_EQ(values, (std::vector<UINT32>{0, 2}));
    });
}

TEST_F(BmmFormSetTest, AConsoleRewriteWritesOverTheOldValueSoThatAFailedWriteKeepsIt) {
    const auto screen = bmm_test::FilePath("\\screen");
    const auto serial = bmm_test::FilePath("\\serial");
    // The last 4 bytes are the node that ends the whole path. It gives way to an end-of-instance
    // node (type 0x7F, subtype 1, length 4) so that the second path can follow.
    std::vector<std::uint8_t> both(screen.begin(), screen.end() - 4); // two instances
    both.insert(both.end(), {0x7F, 0x01, 4, 0});
    both.insert(both.end(), serial.begin(), serial.end());
    // "ConOutDev" lists the devices on offer and "ConOut" the chosen ones, so both appear in the
    // menu and just the screen starts out selected.
    Set(u"ConOutDev", both);
    Set(u"ConOut", screen);
    WithManager([&](BMM_CALLBACK_DATA& data) {
        ASSERT_EQ(ConsoleOutMenu.MenuNumber, 2u);
        EXPECT_EQ(data.BmmFakeNvData.ConOutSelect[0], 1);
        EXPECT_EQ(data.BmmFakeNvData.ConOutSelect[1], 0);
        const CHAR16* config = u"GUID=0&NAME=0&PATH=0&OFFSET=0272&WIDTH=0064&VALUE=00";
        const CHAR16* progress = nullptr;
        data.BmmFakeNvData.ConOutSelect[1] = 1;
        // Carries the edited selection bytes over to the console entries ahead of the commit that
        // rewrites the variable.
        BmmConsoleChecksFromNv(&data.BmmFakeNvData, 0x1472);
        core_->Variables().FailWrites(u"ConOut", EFI_DEVICE_ERROR);
        EXPECT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, config, &progress), EFI_NOT_FOUND);
        EXPECT_EQ(progress, config + 20); // "&OFFSET=0272", the offset of ConOutSelect
        const auto* kept = core_->Variables().Find(u"ConOut", gEfiGlobalVariableGuid);
        ASSERT_NE(kept, nullptr);
        // The old value survives byte for byte. Deleting the variable before writing the new one
        // would have lost it when the write failed.
        EXPECT_EQ(kept->data, screen);

        // Setting success as the result ends the forced failure, so the next commit reaches the
        // store.
        core_->Variables().FailWrites(u"ConOut", EFI_SUCCESS);
        data.BmmFakeNvData.ConOutSelect[0] = 0;
        data.BmmFakeNvData.ConOutSelect[1] = 0;
        BmmConsoleChecksFromNv(&data.BmmFakeNvData, 0x1472);
        EXPECT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, config, &progress), EFI_SUCCESS);
        // With no output device selected the variable is deleted, not stored empty.
        EXPECT_EQ(core_->Variables().Find(u"ConOut", gEfiGlobalVariableGuid), nullptr);
    });
}

} // namespace
