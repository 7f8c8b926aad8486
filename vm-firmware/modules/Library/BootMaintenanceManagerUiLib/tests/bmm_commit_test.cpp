// The commit of the varstore: deletions, orders, BootNext, time-out and new options written to the
// variable store in the group order, and the progress of a failed commit.
#include "bmm_fixture.h"

extern "C" {
#include <efivar/efiboot.h>
}

namespace {

using bmm_test::FilePath;

// Runs the commit against a variable store held by the fixture and compares the variables
// afterwards. A test seeds options and orders, calls Load inside InModule to fill the menus and
// both varstore copies, edits fake_ as a form would, and calls Commit. Because saved_ starts equal
// to fake_, just the edited fields count as changes. Results are read back through the store, the
// menus, saved_ and progress_, and new options are also parsed by libefiboot. This default request
// has its first "&OFFSET" at index 35, which the progress checks use.
const CHAR16* kConfig = u"GUID=c7372264d435&NAME=0042&PATH=01&OFFSET=033C&WIDTH=0190&VALUE=00";

class BmmCommitTest : public bmm_test::BmmFixture {
protected:
    // Options Boot0000..Boot000(n-1) in order, and both menus loaded with the varstore filled from them.
    void Options(UINT16 count) {
        std::vector<UINT16> order;
        for (UINT16 n = 0; n < count; n++) {
            order.push_back(n);
            // The digit and the letter are made by adding n to one character, so the names are
            // right for at most ten options.
            SetOption(u"Boot000" + std::u16string(1, u'0' + n), 1, u"Option " + std::u16string(1, u'A' + n),
                      "\\x.efi");
        }
        SetOrder(u"BootOrder", order);
    }
    void Load() {
        // The menus have to be loaded before the two order calls, which fill the varstore arrays
        // from them.
        BmmBootMenuLoad();
        BmmDriverMenuLoad();
        fake_ = {};
        fake_.NextBootIndex = BMM_NO_NEXT_BOOT;
        // Set as the starting state, so a new driver option asks for a reconnect unless a test
        // clears the flag.
        fake_.ReconnectFlag = 1;
        BootOrderToNv(&fake_);
        DriverOrderToNv(&fake_);
        // Copied last, once every field is filled; a field set after this line would look like a
        // user's change and be committed.
        saved_ = fake_;
    }
    EFI_STATUS Commit(const CHAR16* config = kConfig) {
        return BmmCommit(&fake_, &saved_, config, &progress_);
    }
    std::vector<UINT16> Order(const std::u16string& name) {
        const auto* v = core_->Variables().Find(name, gEfiGlobalVariableGuid);
        if (v == nullptr) {
            // A missing variable gives a marker value, so it cannot be mistaken for one that
            // exists but is empty.
            return {UINT16(0xDEAD)};
        }
        std::vector<UINT16> out(v->data.size() / 2);
        std::memcpy(out.data(), v->data.data(), v->data.size());
        return out;
    }
    // The option as libefiboot reads it: description, attributes, path and optional data.
    void Libefiboot(const std::u16string& name, const char* description, UINT32 attributes,
                    const std::vector<std::uint8_t>& path, const std::vector<std::uint8_t>& optional) {
        const auto* v = core_->Variables().Find(name, gEfiGlobalVariableGuid);
        // The fatal assertions return from this helper alone and not from the calling test, but
        // they still mark the test as failed.
        ASSERT_NE(v, nullptr);
        // 7 is the sum of non-volatile, boot service and runtime access, the attributes of the
        // variable itself. The option's own attributes are checked separately below.
        EXPECT_EQ(v->attributes, 7u);
        // Works on a copy, because libefiboot takes a mutable pointer and the stored variable
        // should stay as it is.
        auto bytes = v->data;
        auto* opt = reinterpret_cast<efi_load_option*>(bytes.data());
        const auto size = static_cast<ssize_t>(bytes.size());
        ASSERT_TRUE(efi_loadopt_is_valid(opt, bytes.size()));
        EXPECT_EQ(efi_loadopt_attrs(opt), attributes);
        EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(opt, size)), description);
        ASSERT_EQ(efi_loadopt_pathlen(opt, size), path.size());
        EXPECT_EQ(std::memcmp(efi_loadopt_path(opt, size), path.data(), path.size()), 0);
        unsigned char* data = nullptr;
        size_t data_size = 0;
        ASSERT_EQ(efi_loadopt_optional_data(opt, bytes.size(), &data, &data_size), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + data_size), optional);
    }
    bool Exists(const std::u16string& name) {
        return core_->Variables().Find(name, gEfiGlobalVariableGuid) != nullptr;
    }
    void TearDown() override {
        // The menus are globals, so they are released before the fixture goes down and do not
        // carry entries into the next test.
        BmmMenuFree(&BootOptionMenu);
        BmmMenuFree(&DriverOptionMenu);
        BmmFixture::TearDown();
    }

    BMM_FAKE_NV_DATA fake_{};
    BMM_FAKE_NV_DATA saved_{};
    const CHAR16* progress_ = nullptr;
};

TEST_F(BmmCommitTest, TheFirstAndSecondOfThreeDeletedInOneCommit) {
    Options(3);
    InModule([&] {
        Load();
        // Both flags are positions in the menu as it was loaded. If removing entry 0 shifted the
        // meaning of flag 1, option 2 would be deleted and option 1 would stay.
        fake_.BootOptionDel[0] = 1;
        fake_.BootOptionDel[1] = 1;
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_FALSE(Exists(u"Boot0000"));
        EXPECT_FALSE(Exists(u"Boot0001"));
        EXPECT_TRUE(Exists(u"Boot0002"));
        EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{2}));
        ASSERT_EQ(BootOptionMenu.MenuNumber, 1u);
        EXPECT_EQ(BmmMenuEntryAt(&BootOptionMenu, 0)->OptionNumber, 2u);
        // After a successful commit both copies agree byte for byte, so the handled delete flags
        // cannot trigger a second deletion.
        EXPECT_EQ(std::memcmp(&fake_, &saved_, sizeof(fake_)), 0);
    });
}

TEST_F(BmmCommitTest, DeletingTheBootNextOptionDeletesBootNext) {
    Options(2);
    // BootNext holds an option number and not a menu position; here the two are both 1.
    SetOrder(u"BootNext", {1});
    InModule([&] {
        Load();
        fake_.BootOptionDel[1] = 1;
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_FALSE(Exists(u"Boot0001"));
        EXPECT_FALSE(Exists(u"BootNext"));
    });
}

TEST_F(BmmCommitTest, BootNextPastTheMenuFailsAtOffsetFour) {
    Options(2);
    InModule([&] {
        Load();
        // Two options give positions 0 and 1, so 7 names no entry and the commit fails before
        // BootNext is written.
        fake_.NextBootIndex = 7;
        const CHAR16* config = u"GUID=0&NAME=0&PATH=0&OFFSET=0004&WIDTH=0004&VALUE=00000007";
        EXPECT_EQ(Commit(config), EFI_NOT_FOUND);
        // NextBootIndex lies at offset 4, so progress points at the "&" before OFFSET=0004, which
        // is at index 20.
        EXPECT_EQ(progress_, config + 20);
        EXPECT_FALSE(Exists(u"BootNext"));
        fake_.NextBootIndex = 1;
        ASSERT_EQ(Commit(config), EFI_SUCCESS);
        EXPECT_EQ(Order(u"BootNext"), (std::vector<UINT16>{1}));
    });
}

TEST_F(BmmCommitTest, NoBootOrderFailsTheOrderAtOffset033C) {
    Options(2);
    InModule([&] {
        Load();
        // A write of size zero deletes the variable. It is done after Load, so the menu still
        // holds two options while the order to rewrite is gone.
        ASSERT_EQ(core_->Variables().SetUnlogged(u"BootOrder", &gEfiGlobalVariableGuid, 0, 0, nullptr),
                  EFI_SUCCESS);
        fake_.BootOptionOrder[0] = 2;
        fake_.BootOptionOrder[1] = 1;
        fake_.TimeoutValue = 5;
        EXPECT_EQ(Commit(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(progress_, kConfig + 35);
        const CHAR16* lower = u"GUID=0&NAME=0&PATH=0&OFFSET=033c&WIDTH=0190";
        // The same change can be committed again because the failure left it pending. This time
        // the offset is found in lower case.
        EXPECT_EQ(Commit(lower), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(progress_, lower + 20);
        // Without any OFFSET in the request there is no place to point at, so progress becomes
        // null while the status stays the same.
        EXPECT_EQ(Commit(u"GUID=0&NAME=0&PATH=0"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(progress_, nullptr);
        EXPECT_FALSE(Exists(u"Timeout"));         // a later group
        EXPECT_EQ(saved_.BootOptionOrder[0], 1u); // the saved copy is unchanged
    });
}

TEST_F(BmmCommitTest, AFailedGroupLeavesEarlierGroupsWritten) {
    Options(3);
    InModule([&] {
        Load();
        fake_.NextBootIndex = 2;
        // Values 3, 1, 2 stand for options 2, 0 and 1, the order expected in the store below.
        fake_.BootOptionOrder[0] = 3;
        fake_.BootOptionOrder[1] = 1;
        fake_.BootOptionOrder[2] = 2;
        fake_.TimeoutValue = 9;
        core_->Variables().FailWrites(u"Timeout", EFI_DEVICE_ERROR);
        // The commit returns its own status for the time-out group and not the device error the
        // store was told to give.
        EXPECT_EQ(Commit(u"GUID=0&NAME=0&PATH=0&OFFSET=0000&WIDTH=0002"), EFI_NOT_FOUND);
        EXPECT_EQ(Order(u"BootNext"), (std::vector<UINT16>{2}));
        EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{2, 0, 1}));
        // The saved copy keeps its old values even for the groups already written, so saved_ and
        // the store differ after a failed commit.
        EXPECT_EQ(saved_.TimeoutValue, 0);
        EXPECT_EQ(saved_.BootOptionOrder[0], 1u);
    });
}

TEST_F(BmmCommitTest, DriverOrderIsWrittenOnceKeepingUnlistedNumbersBehind) {
    SetOrder(u"DriverOrder", {4, 7, 9, 5});
    SetOption(u"Driver0004", 1, u"Four", "\\4.efi");
    SetOption(u"Driver0007", 1, u"Seven", "\\7.efi"); // Driver0009 is missing
    SetOption(u"Driver0005", 1, u"Five", "\\5.efi");
    InModule([&] {
        Load();
        ASSERT_EQ(DriverOptionMenu.MenuNumber, 3u);
        // Values are numbers plus one: 6, 8, 5 stand for 5, 7 and 4. Number 9 has no variable and
        // so no menu entry, but it must stay in DriverOrder behind the moved ones.
        fake_.DriverOptionOrder[0] = 6; // 5, then 7, then 4
        fake_.DriverOptionOrder[1] = 8;
        fake_.DriverOptionOrder[2] = 5;
        const auto writes = core_->Variables().Writes().size();
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_EQ(Order(u"DriverOrder"), (std::vector<UINT16>{5, 7, 4, 9}));
        ASSERT_EQ(core_->Variables().Writes().size(), writes + 1); // no delete before the write
        // Four numbers of two bytes make 8 bytes, so the single write carries the complete order.
        EXPECT_EQ(core_->Variables().Writes().back().size, 8u);
    });
}

TEST_F(BmmCommitTest, AnEmptyDescriptionIsNamedAfterTheNumberAndOptionalDataKeepsItsTerminator) {
    Options(3);
    auto path = FilePath("\\EFI\\new.efi");
    InModule([&] {
        Load();
        // The commit takes the file of the new option from this global. The bytes belong to the
        // local path, which has to stay alive until the commit is done.
        gBmmChosenFilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
        fake_.NewBootData[0] = u'-';
        fake_.NewBootData[1] = u'v';
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        // Cleared because path ends with this test, and a later commit must not see the old
        // pointer.
        gBmmChosenFilePath = nullptr;
        // Numbers 0 to 2 are in use, so the new option becomes 3, and the generated name is also
        // written back to the label field.
        EXPECT_EQ(std::u16string(saved_.NewBootLabel), u"Boot0003");
        EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1, 2, 3}));
        LoadOptionRecord option;
        ASSERT_EQ(LoadOptionVariableRead(u"Boot0003", &gEfiGlobalVariableGuid, &option), EFI_SUCCESS);
        EXPECT_EQ(std::u16string(option.Description), u"Boot0003");
        EXPECT_EQ(option.Attributes, LOAD_OPTION_ACTIVE);
        // Two characters and the terminator at two bytes each make 6.
        ASSERT_EQ(option.OptionalDataSize, 6u);
        EXPECT_EQ(std::memcmp(option.OptionalData, u"-v", 6), 0);
        LoadOptionFree(&option);
        EXPECT_EQ(BootOptionMenu.MenuNumber, 4u);
        Libefiboot(u"Boot0003", "Boot0003", LOAD_OPTION_ACTIVE, path, {'-', 0, 'v', 0, 0, 0});
    });
}

TEST_F(BmmCommitTest, ADriverOptionWithReconnectGetsAttributesThree) {
    auto path = FilePath("\\drv.efi");
    InModule([&] {
        Load();
        gBmmChosenFilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
        const std::u16string label = u"Network driver";
        std::copy(label.begin(), label.end(), fake_.NewDriverLabel);
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        gBmmChosenFilePath = nullptr;
        LoadOptionRecord option;
        ASSERT_EQ(LoadOptionVariableRead(u"Driver0000", &gEfiGlobalVariableGuid, &option), EFI_SUCCESS);
        // Active is 1 and force reconnect is 2; the second bit comes from the ReconnectFlag that
        // Load sets.
        EXPECT_EQ(option.Attributes, 0x3u);
        EXPECT_EQ(std::u16string(option.Description), label);
        EXPECT_EQ(option.OptionalDataSize, 0u);
        LoadOptionFree(&option);
        // There was no DriverOrder before, so the commit has to create it with the first free
        // number, 0.
        EXPECT_EQ(Order(u"DriverOrder"), (std::vector<UINT16>{0}));
        Libefiboot(u"Driver0000", "Network driver", LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, path,
                   {});
    });
}

TEST_F(BmmCommitTest, ALabelWithoutTerminatorGivesExactlyItsCharacters) {
    auto path = FilePath("\\x.efi");
    InModule([&] {
        Load();
        gBmmChosenFilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
        // Fills all 100 places, so no terminator is left in the field and the copy has to stop at
        // the field's length. Reading on would add the D of the next field to the description.
        for (CHAR16& c : fake_.NewBootLabel) {
            c = u'L';
        }
        fake_.NewBootData[0] = u'D'; // right behind the label
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        gBmmChosenFilePath = nullptr;
        LoadOptionRecord option;
        ASSERT_EQ(LoadOptionVariableRead(u"Boot0000", &gEfiGlobalVariableGuid, &option), EFI_SUCCESS);
        EXPECT_EQ(std::u16string(option.Description), std::u16string(100, u'L'));
        LoadOptionFree(&option);
    });
}

TEST_F(BmmCommitTest, ALegacyGroupOfThreeShowsOneEntryAndOnlyItsFirstMemberMoves) {
    SetOrder(u"BootOrder", {0, 1, 2, 3});
    SetOption(u"Boot0000", 1, u"Disk", "\\x.efi");
    for (const char16_t* name : {u"Boot0001", u"Boot0002", u"Boot0003"}) {
        // a BBS node of device type 2 (hard disk), status 0 and an empty string
        auto bbs =
            simvm::devpath::testing::PathBuilder().Node(BBS_DEVICE_PATH, BBS_BBS_DP, {2, 0, 0, 0, 0}).End();
        Set(name, bmm_test::OptionBytes(1, u"Legacy", bbs, static_cast<UINT16>(bbs.size())));
    }
    InModule([&] {
        Load();
        // The menu keeps all three legacy options, while the order field holds one value for the
        // whole group. Menu count and displayed count therefore differ.
        ASSERT_EQ(BootOptionMenu.MenuNumber, 4u);
        EXPECT_EQ(saved_.BootOptionOrder[0], 1u);
        EXPECT_EQ(saved_.BootOptionOrder[1], 2u);
        EXPECT_EQ(saved_.BootOptionOrder[2], 0u); // one entry for the group
        // Swaps the group's visible member, number 1, with the disk, number 0. Numbers 2 and 3 are
        // not displayed and keep their places behind.
        fake_.BootOptionOrder[0] = 2;
        fake_.BootOptionOrder[1] = 1;
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{1, 0, 2, 3}));
    });
}

TEST_F(BmmCommitTest, OverAHundredOptionsThePagesAndTheCommitTakeTheFirstHundred) {
    std::vector<UINT16> order;
    for (UINT16 n = 0; n < 105; n++) {
        order.push_back(n);
        char16_t name[9];
        const char16_t* digits = u"0123456789ABCDEF";
        std::u16string text = u"Boot";
        // Builds the four upper-case hex digits from the highest down, so 104 becomes 0068. The
        // single-digit helper of the fixture would not reach that far.
        for (int shift = 12; shift >= 0; shift -= 4) {
            text += digits[(n >> shift) & 0xF];
        }
        std::copy(text.begin(), text.end(), name);
        name[8] = 0;
        SetOption(name, 1, u"Option", "\\x.efi");
    }
    SetOrder(u"BootOrder", order);
    InModule([&] {
        Load();
        ASSERT_EQ(BootOptionMenu.MenuNumber, 105u);
        EXPECT_EQ(saved_.BootOptionOrder[99], 100u); // option 99, the last place of the field
        fake_.BootOptionDel[0] = 1;
        // Afterwards the first place holds 100, option 99, and the last place holds 1, the option
        // 0 that the same commit deletes.
        std::swap(fake_.BootOptionOrder[0], fake_.BootOptionOrder[99]);
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_FALSE(Exists(u"Boot0000"));
        auto now = Order(u"BootOrder");
        // The result is option 99, then 1 to 98, then 100 to 104: 1 + 98 + 5 = 104 entries.
        ASSERT_EQ(now.size(), 104u);
        EXPECT_EQ(now[0], 99);
        // the deleted option 0, still at the last displayed place, is skipped
        EXPECT_EQ(now[1], 1);
        EXPECT_EQ(now[98], 98);
        EXPECT_EQ(now[99], 100); // the options past the field keep their places behind
        EXPECT_EQ(now[103], 104);
    });
}

TEST_F(BmmCommitTest, DiscardOnTheOrderPageCopiesTheSavedOrderBackAndWritesNothing) {
    Options(3);
    InModule([&] {
        Load();
        // Turns the displayed order 1, 2, 3 into 3, 2, 1, so there is a pending change for the
        // discard to undo.
        fake_.BootOptionOrder[0] = 3;
        fake_.BootOptionOrder[2] = 1;
        EFI_BROWSER_ACTION_REQUEST request = 0;
        BmmChangedAction(&fake_, &saved_, 0x1004, 0x110C, FALSE, &request);
        EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT);
        EXPECT_EQ(std::memcmp(fake_.BootOptionOrder, saved_.BootOptionOrder, sizeof(fake_.BootOptionOrder)),
                  0);
        const auto writes = core_->Variables().Writes().size();
        // Equal copies mean no changed group, so the commit succeeds without a single write.
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_EQ(core_->Variables().Writes().size(), writes);
    });
}

TEST_F(BmmCommitTest, OnlyDeleteBoxesMarkedInThisVisitSurviveTheCommitButton) {
    Options(3);
    InModule([&] {
        Load();
        EFI_BROWSER_ACTION_REQUEST request = 0;
        fake_.BootOptionDel[0] = 1; // left from an earlier visit, never marked
        fake_.BootOptionDel[2] = 1;
        // Ticking the box goes through the change handler, which records the mark for entry 2.
        // Entry 0 has its flag set directly and so has no mark.
        BmmChangedAction(&fake_, &saved_, 0x1003, 0x185C + 2, TRUE, &request);
        EXPECT_EQ(request, 0u);
        BmmChangedAction(&fake_, &saved_, 0x1002, 0x110B, FALSE, &request);
        EXPECT_EQ(request, EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT);
        // The commit button drops the unmarked flag before anything is submitted, which is why
        // Boot0000 survives the commit that follows.
        EXPECT_EQ(fake_.BootOptionDel[0], 0);
        ASSERT_EQ(Commit(), EFI_SUCCESS);
        EXPECT_TRUE(Exists(u"Boot0000"));
        EXPECT_FALSE(Exists(u"Boot0002"));
        EXPECT_EQ(Order(u"BootOrder"), (std::vector<UINT16>{0, 1}));
    });
}

TEST_F(BmmCommitTest, WithEveryNumberTakenTheAddFailsWithoutWriting) {
    const char16_t* digits = u"0123456789ABCDEF";
    // The counter is wider than the numbers it runs through: a 16-bit one would wrap from FFFF to
    // 0 and the loop would not end.
    for (UINT32 n = 0; n <= 0xFFFF; n++) {
        std::u16string name = u"Boot";
        for (int shift = 12; shift >= 0; shift -= 4) {
            name += digits[(n >> shift) & 0xF];
        }
        // One byte is no complete load option, but it is enough to occupy the name. There is no
        // BootOrder, so these variables matter here by their names alone.
        Set(name, {1});
    }
    auto path = FilePath("\\x.efi");
    InModule([&] {
        Load();
        gBmmChosenFilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
        const std::u16string label = u"New option";
        std::copy(label.begin(), label.end(), fake_.NewBootLabel);
        const CHAR16* config = u"GUID=0&NAME=0&PATH=0&OFFSET=0A66&WIDTH=00C8";
        const auto writes = core_->Variables().Writes().size();
        EXPECT_EQ(Commit(config), EFI_OUT_OF_RESOURCES);
        gBmmChosenFilePath = nullptr;
        // 0A66 is 2662, the start of NewBootLabel: its 200 bytes end at 2862, where NewBootData
        // begins. The failed add is reported at that field.
        EXPECT_EQ(progress_, config + 20);
        EXPECT_EQ(core_->Variables().Writes().size(), writes);
        // The label is not copied to saved_, so the new option stays pending in the working copy.
        EXPECT_EQ(saved_.NewBootLabel[0], 0);
    });
}

} // namespace
