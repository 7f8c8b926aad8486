// The VLAN form in the machine of `vm-sim frontpage`, reached from the device manager under the card's MAC
// address: its title names the card, a VLAN added through the form is the protocol's (its child's path
// formatted by libefivar ends in Vlan(5)) and listed as the form lists it, the form starts at zeros on every
// visit, more than 100 VLANs list the first 100, removing the last VLAN reconnects the card, and the title
// comes from the managed network service for a card without the simple network protocol and keeps to the
// 32 bytes of the address field whatever size the card claims.
#include "suite_support.h"

#include "devices/network_card.h"
#include "devices/vlan_config.h"
#include "dxe/device_path_size.h"

extern "C" {
#include <efivar.h>
}

namespace vm_suite {
namespace {

namespace dev = simvm::devices;

// FormTitle compares these bytes with the GUID of each record in the HII database, so they must
// equal the ones the driver registers its form set under. With any other value every title reads
// as empty.
constexpr EFI_GUID kVlanFormSetGuid = {
    0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};

// Both pointers stay null until the devices callback of WithCard has run, and they point at
// objects added to the machine. The steps of a drive may use them; code after the machine is gone
// must not.
struct Card {
    dev::NetworkCard* card = nullptr;
    dev::VlanConfigStandIn* vlans = nullptr;
};

// The callback in the returned config holds out by reference, so the Card has to outlive the
// config and the machine made from it. The options are copied into the callback.
MachineConfig WithCard(Card& out, dev::VlanConfigOptions options = {}) {
    MachineConfig config;
    config.builtin_volume = false;
    config.devices = [&out, options](Machine& machine) {
        dev::NetworkCardConfig card;
        card.boots = {dev::NetworkBootConfig{}};
        out.card = &machine.Add<dev::NetworkCard>(machine.Core(), card);
        out.vlans = &machine.Add<dev::VlanConfigStandIn>(machine.Core(), out.card->Mac(), out.card->MacPath(),
                                                         card.mac, options);
    };
    return config;
}

// The form set's help string, which the driver rewrites into the card's title.
std::u16string FormTitle(Machine& machine) {
    for (EFI_HII_HANDLE handle : machine.Hii().Database().Handles()) {
        const auto* record = machine.Hii().Database().Find(handle);
        if (record != nullptr && std::memcmp(&record->guid, &kVlanFormSetGuid, sizeof(EFI_GUID)) == 0) {
            // A missing string gives an empty title, the same as a missing form set, so either one
            // shows up in a test as a title mismatch.
            return machine.Hii().Database().String(handle, "en-US", 3).value_or(u"");
        }
    }
    return {};
}

// Each listed VLAN is a checkbox, so the checkbox prompts in item order are the list. With no form
// on view the result is empty too, so an empty list alone does not prove that the form is open.
std::vector<std::string> ListedVlans(Machine& machine) {
    std::vector<std::string> out;
    const auto view = machine.Hii().Forms().View();
    if (view) {
        for (const auto& item : view->items) {
            if (item.kind == "checkbox") {
                out.push_back(fp::Utf8(item.prompt));
            }
        }
    }
    return out;
}

// Returns an empty string on each failure: no device path on the handle, a path whose size cannot
// be established, or one libefivar will not format.
std::string PathText(Machine& machine, EFI_HANDLE handle) {
    void* path = nullptr;
    if (machine.Core().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
        return {};
    }
    // libefivar is given an explicit length, so the path is measured first and an unmeasurable one
    // never reaches the formatter.
    const auto size = simvm::dxe::BoundedDevicePathSize(static_cast<const std::uint8_t*>(path));
    char text[1024] = {};
    if (!size || efidp_format_device_path(text, sizeof text, static_cast<const_efidp>(path),
                                          static_cast<ssize_t>(*size)) <= 0) {
        return {};
    }
    return text;
}

// The closing carriage return ends the entry. The cast from char suits ASCII text only, as a
// negative char would turn into an unrelated character.
void TypeLine(Machine& machine, const std::string& text) {
    for (char c : text) {
        fp::PressKey(machine, 0, static_cast<char16_t>(c));
    }
    fp::PressKey(machine, 0, u'\r');
}

// The menu entry spells the MAC address of a default NetworkCardConfig, which is what WithCard
// uses, so changing that default breaks this path.
void OpenVlanForm(Drive& drive) {
    drive.Select("Device Manager").Select("Network Device List").Select("MAC:52:54:00:12:34:56");
    drive.Select("VLAN Configuration").Select("Enter Configuration Menu");
}

TEST(VlanForm, AnAddedVlanIsListedAndItsChildEndsInAVlanNodeAndRemovingTheLastReconnectsTheCard) {
    Card card;
    Drive drive(WithCard(card));
    OpenVlanForm(drive);
    std::u16string title;
    drive.Then([&](Machine& machine) {
        title = FormTitle(machine);
        EXPECT_TRUE(ListedVlans(machine).empty());
        ASSERT_TRUE(fp::SelectItem(machine, "VLAN ID"));
    });
    drive.Then([](Machine& machine) { TypeLine(machine, "5"); });
    drive.Select("Add VLAN");
    std::vector<std::string> listed;
    std::string child_path;
    drive.Then([&](Machine& machine) {
        listed = ListedVlans(machine);
        // The child is looked up now, while VLAN 5 exists; the following steps remove it.
        child_path = PathText(machine, card.vlans->Child(5));
        // The input fields are cleared after the add.
        EXPECT_TRUE(Drive::Shows(machine, "[0]")) << Drive::Screen(machine);
        // The id is padded to three places, so the text needs three spaces before the 5. Selecting
        // the checkbox marks the VLAN for removal.
        ASSERT_TRUE(fp::SelectItem(machine, "VLAN ID:   5"));
    });
    std::size_t connects_before = 0;
    drive.Then([&](Machine& machine) {
        // Calls logged up to here are skipped below, so a connect from boot or from the add cannot
        // pass for the reconnect after the removal.
        connects_before = machine.Core().DriverModelCalls().size();
        ASSERT_TRUE(fp::SelectItem(machine, "Remove VLAN"));
    });
    bool reconnected = false;
    // Starts at 1 so that a last step that never ran fails the check for zero.
    std::size_t left = 1;
    drive.Then([&](Machine& machine) {
        left = card.vlans->Vlans().size();
        const auto& calls = machine.Core().DriverModelCalls();
        for (std::size_t i = connects_before; i < calls.size(); i++) {
            reconnected |= calls[i].service == "Connect" && calls[i].controller == card.card->Mac() &&
                           calls[i].recursive;
        }
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    EXPECT_EQ(title, u"VLAN Configuration (MAC:525400123456)");
    EXPECT_EQ(listed, std::vector<std::string>{"  VLAN ID:   5, Priority:0"});
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is compared and
    // an empty path fails as a plain mismatch.
    EXPECT_EQ(child_path.substr(child_path.rfind('/') + 1), "Vlan(5)") << child_path;
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(reconnected);
}

TEST(VlanForm, MoreThanAHundredVlansListTheFirstHundred) {
    Card card;
    MachineConfig config = WithCard(card);
    // A copy of the callback from WithCard, taken before the member is replaced; the new callback
    // calls it first so that the card exists when the VLANs are set.
    const auto add = config.devices;
    config.devices = [&](Machine& machine) {
        add(machine);
        void* interface = nullptr;
        ASSERT_EQ(machine.Core().HandleProtocol(card.card->Mac(), gEfiVlanConfigProtocolGuid, &interface),
                  EFI_SUCCESS);
        auto* vlan = static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(interface);
        for (UINT16 id = 1; id <= 102; id++) {
            ASSERT_EQ(vlan->Set(vlan, id, static_cast<UINT8>(id % 8)), EFI_SUCCESS);
        }
        // VLAN ids have 12 bits with 4095 reserved, and priorities have 3 bits, so 8 is one too
        // many. Both must be refused and leave the 102 VLANs as they are.
        EXPECT_EQ(vlan->Set(vlan, 4095, 0), EFI_INVALID_PARAMETER);
        EXPECT_EQ(vlan->Set(vlan, 7, 8), EFI_INVALID_PARAMETER);
    };
    Drive drive(config);
    OpenVlanForm(drive);
    std::vector<std::string> listed;
    drive.Then([&](Machine& machine) {
        listed = ListedVlans(machine);
        throw fp::BootInterrupt{"looked"};
    });
    drive.Run();
    // This must stop the test on a mismatch, since front() and back() may not be called on an
    // empty list.
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front(), "  VLAN ID:   1, Priority:1");
    // Priorities were set to id % 8, so the hundredth VLAN has 100 % 8 = 4. Ids 101 and 102 exist
    // but are not listed.
    EXPECT_EQ(listed.back(), "  VLAN ID: 100, Priority:4");
}

struct TitleCase {
    const char* name;
    dev::VlanConfigOptions options;
    std::u16string title;
};

TEST(VlanForm, TheTitleComesFromTheManagedNetworkWithoutSimpleNetworkAndKeepsToTheAddressField) {
    // The address field has 32 bytes, or 64 hex digits. The second card claims 40 bytes, so the
    // title shows the whole field: 12 digits of the MAC address and 52 zeros for the other 26
    // bytes.
    const TitleCase cases[] = {
        {"managed network only", {false, 6}, u"VLAN Configuration (MAC:525400123456)"},
        {"an address size past the field",
         {true, 40},
         u"VLAN Configuration (MAC:525400123456" + std::u16string(52, u'0') + u")"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Card card;
        Drive drive(WithCard(card, test.options));
        // The title is already rewritten at this point, so the form itself is not opened.
        drive.Select("Device Manager");
        std::u16string title;
        std::vector<std::string> calls;
        drive.Then([&](Machine& machine) {
            title = FormTitle(machine);
            calls = card.vlans->Calls();
            throw fp::BootInterrupt{"looked"};
        });
        drive.Run();
        EXPECT_EQ(title, test.title);
        // GetModeData shows that the address was asked of the managed network service, and
        // DestroyChild that the child used for it was given back.
        if (!test.options.simple_network) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), "GetModeData"), calls.end());
            EXPECT_NE(std::find(calls.begin(), calls.end(), "DestroyChild"), calls.end());
        }
    }
}

} // namespace
} // namespace vm_suite
