// Connecting devices and consoles: console variables shrink when their devices are gone, USB short forms
// connect through every USB host controller, the system table's console slots are filled only when they need
// it, damaged console variables count as absent, and connecting along a path dispatches new drivers only at
// the application level.
#include "boot_manager_fixture.h"

#include "devices/console_devices.h"
#include "devices/device_path_nodes.h"
#include "devices/usb_host_controller.h"

#include "Protocol/SimpleTextInEx.h"

extern "C" {
#include <efivar.h>
}

namespace {

namespace dev = simvm::devices;

class ConnectTest : public bm_test::BootManagerFixture {
protected:
    dev::ConsoleDevices& Consoles(dev::ConsoleOptions options = {}) {
        return Add<dev::ConsoleDevices>(*core_, std::move(options));
    }
    void SetPath(const std::u16string& name, const dev::Bytes& path) { SetGlobal(name, path); }
    // A multi-instance path of the given instances.
    static dev::Bytes Instances(std::initializer_list<dev::Bytes> paths) {
        dev::Bytes out;
        for (const auto& path : paths) {
            if (!out.empty()) {
                out[out.size() - 3] =
                    END_INSTANCE_DEVICE_PATH_SUBTYPE; // the previous end becomes an instance end
            }
            out.insert(out.end(), path.begin(), path.end());
        }
        return out;
    }
};

TEST_F(ConnectTest, AConsoleInstanceWhoseDeviceIsGoneLeavesTheVariable) {
    dev::ConsoleDevices* consoles = nullptr;
    Boot([&] { consoles = &Consoles({.connected = false}); });
    const dev::Bytes gone = dev::Path({dev::PciRootNode(), dev::PciNode(7), dev::AcpiAdrNode(0x80010100)});
    SetPath(u"ConOut", Instances({gone, consoles->GraphicsConsolePath()}));
    SetPath(u"ConIn", consoles->KeyboardPath());
    SetPath(u"ErrOut", Instances({consoles->GraphicsConsolePath(), gone}));

    EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeOut), EFI_SUCCESS);
    EXPECT_EQ(Global(u"ConOut"), consoles->GraphicsConsolePath());
    EXPECT_EQ(GlobalAttributes(u"ConOut"), 0x07u);
    // Connecting the video controller made its graphics console.
    EXPECT_NE(consoles->GraphicsConsole(), nullptr);
    // The other variables keep their instances until they are connected themselves.
    EXPECT_EQ(Global(u"ErrOut"), Instances({consoles->GraphicsConsolePath(), gone}));
    EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeErrOut), EFI_SUCCESS);
    EXPECT_EQ(Global(u"ErrOut"), consoles->GraphicsConsolePath());
    // The variables written read back as paths in libefivar's formatter, as the stand-in prints them.
    for (const char16_t* name : {u"ConOut", u"ErrOut"}) {
        const auto written = *Global(name);
        char text[512];
        ASSERT_GT(efidp_format_device_path(text, sizeof text, reinterpret_cast<const_efidp>(written.data()),
                                           static_cast<ssize_t>(written.size())),
                  0);
        EXPECT_EQ(std::string(text),
                  simvm::devpath::PathToText(dev::AsPath(consoles->GraphicsConsolePath())).value_or("?"));
    }

    // An instance that is gone alone: the variable goes, and nothing was found.
    SetPath(u"ConOut", gone);
    EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeOut), EFI_NOT_FOUND);
    EXPECT_FALSE(Global(u"ConOut"));
    EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeOut), EFI_UNSUPPORTED);
}

TEST_F(ConnectTest, AUsbKeyboardShortFormConnectsThroughEveryHostController) {
    dev::UsbHostController* with_keyboard = nullptr;
    dev::UsbHostController* without = nullptr;
    Boot([&] {
        Consoles();
        dev::UsbDeviceConfig keyboard;
        keyboard.port = 2;
        keyboard.interface_class = 3; // HID boot keyboard
        keyboard.interface_sub_class = 1;
        keyboard.interface_protocol = 1;
        dev::UsbDeviceConfig stick;
        stick.port = 1;
        stick.storage = std::vector<std::uint8_t>(4096, 0);
        without = &Add<dev::UsbHostController>(*core_, 0x1D, std::vector<dev::UsbDeviceConfig>{stick});
        with_keyboard =
            &Add<dev::UsbHostController>(*core_, 0x1A, std::vector<dev::UsbDeviceConfig>{stick, keyboard});
    });
    SetPath(u"ConIn", dev::Path({dev::UsbClassNode(0xFFFF, 0xFFFF, 3, 1, 1)}));
    EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeIn), EFI_SUCCESS);
    EXPECT_EQ(without->StartCalls(), 1u);
    EXPECT_EQ(with_keyboard->StartCalls(), 1u);
    // Only the device the short form names was made.
    EXPECT_NE(with_keyboard->Child(2), nullptr);
    EXPECT_EQ(with_keyboard->Child(1), nullptr);
    EXPECT_EQ(without->Child(1), nullptr);
    EXPECT_EQ(Global(u"ConIn"), dev::Path({dev::UsbClassNode(0xFFFF, 0xFFFF, 3, 1, 1)}));
    // A path that is no short form is refused.
    auto not_short = dev::Path({dev::PciRootNode()});
    EXPECT_EQ(bm_->UsbShortFormConnect(dev::AsPath(not_short)), EFI_INVALID_PARAMETER);
}

TEST_F(ConnectTest, ValidSystemTableSlotsAreLeftAloneAndEmptyOnesFilledFromTheVariables) {
    dev::ConsoleDevices* consoles = nullptr;
    Boot([&] { consoles = &Consoles(); });
    SetPath(u"ConOut", consoles->GraphicsConsolePath());
    SetPath(u"ConIn", consoles->KeyboardPath());
    EFI_SYSTEM_TABLE* st = core_->SystemTable();
    st->Hdr.CRC32 = 0;
    EXPECT_EQ(bm_->DefaultConsolesConnect(), EFI_SUCCESS);
    EXPECT_EQ(st->Hdr.CRC32, 0u); // nothing changed, nothing recomputed
    EXPECT_EQ(st->ConsoleOutHandle, consoles->GraphicsConsole());

    Boot([&] { consoles = &Consoles({.text_mode_unset = true, .system_table_filled = false}); });
    st = core_->SystemTable();
    EXPECT_EQ(bm_->DefaultConsolesConnect(), EFI_DEVICE_ERROR); // no console variable at all
    EXPECT_EQ(st->ConsoleOutHandle, nullptr);
    EXPECT_EQ(st->ConOut, nullptr);
    SetPath(u"ConOut", consoles->GraphicsConsolePath());
    // ConIn names a keyboard that is not there: the connect drops it, and its slot stays empty.
    SetPath(u"ConIn", dev::Path({dev::PciRootNode(), dev::PciNode(1), dev::AcpiNode(0x0303, 5)}));
    EXPECT_EQ(bm_->DefaultConsolesConnect(), EFI_SUCCESS);
    EXPECT_EQ(st->ConsoleOutHandle, consoles->GraphicsConsole());
    EXPECT_EQ(st->ConOut, core_->Console().Output());
    EXPECT_EQ(st->ConsoleInHandle, nullptr);
    EXPECT_FALSE(Global(u"ConIn"));
    EXPECT_EQ(st->ConOut->Mode->Mode, 0); // a text output without a mode is given mode 0
    UINT32 crc = 0;
    const UINT32 stored = st->Hdr.CRC32;
    st->Hdr.CRC32 = 0;
    core_->BootServices()->CalculateCrc32(st, st->Hdr.HeaderSize, &crc);
    EXPECT_EQ(stored, crc);
    st->Hdr.CRC32 = stored;
    // A variable naming no device with the protocol fills nothing and says so.
    SetPath(u"ErrOut", consoles->KeyboardPath());
    EFI_HANDLE handle = nullptr;
    VOID* interface = nullptr;
    EXPECT_FALSE(
        bm_->SystemTableConsoleUpdate(u"ErrOut", &gEfiSimpleTextOutProtocolGuid, &handle, &interface));
    EXPECT_NE(Console().find("[Bds] No valid console instance is found for ErrOut!\n"), std::string::npos);
}

TEST_F(ConnectTest, AConsoleVariableThatIsNoDevicePathCountsAsAbsent) {
    dev::ConsoleDevices* consoles = nullptr;
    Boot([&] { consoles = &Consoles({.system_table_filled = false}); });
    struct Case {
        const char* what;
        dev::Bytes value;
    } cases[] = {
        {"a node of length 0", {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, 0x7F, 0xFF, 4, 0}},
        {"a node of length 2", {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0x7F, 0xFF, 4, 0}},
        {"a node past the end", {HARDWARE_DEVICE_PATH, HW_PCI_DP, 40, 0, 0x7F, 0xFF, 4, 0}},
        {"no end node", {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 2}},
        {"three bytes", {0x7F, 0xFF, 4}},
    };
    for (const auto& c : cases) {
        SetGlobal(u"ConOut", c.value);
        EXPECT_EQ(bm_->ConsoleVariableConnect(ConsoleTypeOut), EFI_UNSUPPORTED) << c.what;
        EXPECT_EQ(Global(u"ConOut"), c.value) << c.what; // left as it is
        EFI_HANDLE handle = nullptr;
        VOID* interface = nullptr;
        EXPECT_FALSE(
            bm_->SystemTableConsoleUpdate(u"ConOut", &gEfiSimpleTextOutProtocolGuid, &handle, &interface))
            << c.what;
    }
}

TEST_F(ConnectTest, ConnectingAPathDispatchesNewDriversOnlyAtTheApplicationLevel) {
    Boot();
    // PciRoot(0) exists; the device under it appears only when a queued driver is dispatched.
    dev::Bytes root = dev::Path({dev::PciRootNode()});
    dev::Bytes deeper = dev::Path({dev::PciRootNode(), dev::PciNode(9)});
    EFI_HANDLE root_handle = nullptr;
    ASSERT_EQ(core_->InstallProtocol(&root_handle, gEfiDevicePathProtocolGuid, root.data()), EFI_SUCCESS);
    EFI_HANDLE deeper_handle = nullptr;
    core_->QueueDriver(
        [&] { core_->InstallProtocol(&deeper_handle, gEfiDevicePathProtocolGuid, deeper.data()); });

    const EFI_TPL old = core_->RaiseTpl(TPL_CALLBACK);
    EXPECT_EQ(bm_->DevicePathConnect(dev::AsPath(deeper), nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(core_->DispatchCalls(), 0u);
    core_->RestoreTpl(old);

    EFI_HANDLE matching = nullptr;
    EXPECT_EQ(bm_->DevicePathConnect(dev::AsPath(deeper), &matching), EFI_SUCCESS);
    EXPECT_EQ(matching, deeper_handle);
    EXPECT_EQ(core_->DispatchCalls(), 1u);
    EXPECT_EQ(bm_->DevicePathConnect(nullptr, nullptr), EFI_INVALID_PARAMETER);
    core_->UninstallProtocol(deeper_handle, gEfiDevicePathProtocolGuid, deeper.data());
    core_->UninstallProtocol(root_handle, gEfiDevicePathProtocolGuid, root.data());
}

TEST_F(ConnectTest, ConnectingEverythingRepeatsWhileDispatchStartsDrivers) {
    dev::UsbHostController* usb = nullptr;
    Boot([&] {
        dev::UsbDeviceConfig stick;
        stick.storage = std::vector<std::uint8_t>(4096, 0);
        usb = &Add<dev::UsbHostController>(*core_, 0x1D, std::vector<dev::UsbDeviceConfig>{stick});
    });
    bool dispatched = false;
    core_->QueueDriver([&] { dispatched = true; });
    bm_->AllControllersConnect();
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(core_->DispatchCalls(), 2u); // one that started a driver, one that found nothing
    EXPECT_NE(usb->Child(1), nullptr);
}

} // namespace
