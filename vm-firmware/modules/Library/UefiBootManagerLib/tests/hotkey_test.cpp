// Hot keys through the probe module (FrontMenu itself adds no sequence): sequences advance key by key and
// restart on a wrong key, shift states count only when the pressed key reports one, a sequence fires once,
// and stopping the service takes each key's notification off the text input devices and empties the list.
#include "boot_manager_fixture.h"

#include "devices/console_devices.h"

namespace {

namespace dev = simvm::devices;

EFI_KEY_DATA Key(CHAR16 character, UINT32 shift = 0, UINT16 scan = 0) {
    EFI_KEY_DATA key{};
    key.Key.ScanCode = scan;
    key.Key.UnicodeChar = character;
    key.KeyState.KeyShiftState = shift;
    return key;
}

class HotkeyTest : public bm_test::BootManagerFixture {
protected:
    void SetUp() override {
        Boot([&] { consoles_ = &Add<dev::ConsoleDevices>(*core_); });
        signals_ = 0;
        ASSERT_EQ(core_->CreateEvent(
                      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void*) EFIAPI { ++signals_; }, nullptr,
                      nullptr, &event_),
                  EFI_SUCCESS);
        bm_->HotkeyEventSet(event_);
        SetGlobal(u"Boot0001", bm_test::LoadOptionBytes(1, u"Hot", dev::Path({dev::PciRootNode()})));
    }
    void Press(std::initializer_list<EFI_KEY_DATA> keys) {
        for (EFI_KEY_DATA key : keys) {
            EXPECT_EQ(bm_->BmHotkeyCallback(&key), EFI_SUCCESS);
        }
    }
    UINTN Pending() { return bm_->HotkeyPendingOption()->OptionNumber; }

    static inline unsigned signals_ = 0;
    EFI_EVENT event_ = nullptr;
    dev::ConsoleDevices* consoles_ = nullptr;
};

TEST_F(HotkeyTest, ASequenceAdvancesKeyByKeyAndRestartsOnAWrongKey) {
    const EFI_KEY_DATA keys[] = {Key(u'a'), Key(u'b'), Key(u'c')};
    bm_->HotkeyAdd(FALSE, 1, 3, keys);
    Press({Key(u'a'), Key(u'x'), Key(u'b'), Key(u'c')}); // the wrong middle key starts over
    EXPECT_EQ(Pending(), LOAD_OPTION_NUMBER_UNASSIGNED);
    EXPECT_EQ(signals_, 0u);
    Press({Key(u'a'), Key(u'b'), Key(u'c')});
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(bm_test::Text(bm_->HotkeyPendingOption()->Description), u"Hot");
    EXPECT_EQ(signals_, 1u);
    EXPECT_NE(Console().find("[Bds]BmHotkeyCallback: 0000:0061\n"), std::string::npos);
    EXPECT_NE(Console().find("[Bds]Hotkey for Boot0001 pressed - Success\n"), std::string::npos);
    // Once a sequence fired, keys are ignored.
    const auto before = Console().size();
    Press({Key(u'a'), Key(u'b'), Key(u'c')});
    EXPECT_EQ(Console().size(), before);
    EXPECT_EQ(signals_, 1u);
}

TEST_F(HotkeyTest, ShiftStatesCountOnlyWhenThePressedKeyReportsOne) {
    const EFI_KEY_DATA shifted[] = {Key(u'A', EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED)};
    bm_->HotkeyAdd(TRUE, 0, 1, shifted);
    Press({Key(u'A', EFI_SHIFT_STATE_VALID | EFI_RIGHT_SHIFT_PRESSED)});
    EXPECT_EQ(signals_, 0u);
    Press({Key(u'A')}); // no valid bit: scan code and character decide
    EXPECT_EQ(signals_, 1u);
    EXPECT_NE(Console().find("[Bds]Continue key pressed!\n"), std::string::npos);
    EXPECT_EQ(Pending(), LOAD_OPTION_NUMBER_UNASSIGNED); // continue names no option
}

TEST_F(HotkeyTest, ASequenceForAMissingOptionLeavesNoPendingOption) {
    const EFI_KEY_DATA keys[] = {Key(0, 0, SCAN_F9)};
    bm_->HotkeyAdd(FALSE, 9, 1, keys);
    Press({Key(0, 0, SCAN_F9)});
    EXPECT_NE(Console().find("[Bds]Hotkey for Boot0009 pressed - Not Found\n"), std::string::npos);
    EXPECT_EQ(Pending(), LOAD_OPTION_NUMBER_UNASSIGNED);
    EXPECT_EQ(signals_, 1u);
}

TEST_F(HotkeyTest, StoppingTheServiceUnregistersEveryKeyAndEmptiesTheList) {
    const EFI_KEY_DATA first[] = {Key(u'a'), Key(u'b')};
    const EFI_KEY_DATA second[] = {Key(0, 0, SCAN_F10)};
    bm_->HotkeyAdd(FALSE, 1, 2, first);
    bm_->HotkeyAdd(TRUE, 0, 1, second);
    ASSERT_EQ(bm_->HotkeyCount(), 2u);
    bm_->HotkeyServiceStop();
    EXPECT_EQ(bm_->HotkeyCount(), 0u);
    const auto& calls = core_->Console().KeyNotifyCalls();
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_TRUE(calls[i].register_call);
        EXPECT_FALSE(calls[i + 1].register_call);
        EXPECT_EQ(calls[i + 1].status, EFI_SUCCESS);
    }
    EXPECT_EQ(core_->Console().KeyNotifyCount(), 0u);
    EXPECT_NE(Console().find("[Bds]UnregisterKeyNotify: 0000/0061 Success\n"), std::string::npos);
    EXPECT_NE(Console().find("[Bds]UnregisterKeyNotify: 0014/0000 Success\n"), std::string::npos);
}

} // namespace
