// The serial terminals of the manager over serial-port stand-ins: the terminal list in UID order, the
// terminal types and flags read from the console variables, the terminals' bytes in the selection arrays,
// and a COM settings change written back into the console variables.
#include "bmm_fixture.h"

#include "devices/serial_port.h"

namespace {

using simvm::devices::Append;
using simvm::devices::Bytes;
using simvm::devices::SerialPort;
using simvm::devices::SerialPortConfig;
using simvm::devices::VendorMessagingNode;

const CHAR16* kConfig = u"GUID=0&NAME=0&PATH=0&OFFSET=07ec&WIDTH=0064&VALUE=00";

// Paths one after another as the instances of one multi-instance path.
Bytes Instances(const std::vector<Bytes>& paths) {
    Bytes out;
    for (const Bytes& path : paths) {
        if (!out.empty()) {
            out.resize(out.size() - 4);
            out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
        }
        out.insert(out.end(), path.begin(), path.end());
    }
    return out;
}

class BmmTerminalTest : public bmm_test::BmmFixture {
protected:
    SerialPort& Port(std::optional<std::uint32_t> uid, std::uint8_t pci_device = 0x1F) {
        SerialPortConfig config;
        config.controller =
            simvm::devices::Path({simvm::devices::PciRootNode(), simvm::devices::PciNode(pci_device)});
        config.com_uid = uid;
        ports_.push_back(std::make_unique<SerialPort>(*core_, config));
        return *ports_.back();
    }
    static Bytes Terminal(const SerialPort& port, const EFI_GUID& type) {
        return Append(port.DevicePath(), {VendorMessagingNode(type)});
    }
    static BMM_TERMINAL_CONTEXT& TerminalAt(UINTN index) {
        return *static_cast<BMM_TERMINAL_CONTEXT*>(BmmMenuEntryAt(&TerminalMenu, index)->ContextRef);
    }
    // A terminal path of Port at 9600 baud with the other line settings given.
    static Bytes WithLine(Bytes path, const SerialPort& port, std::uint8_t data_bits, std::uint8_t parity,
                          std::uint8_t stop_bits) {
        const std::size_t uart = port.DevicePath().size() - 4 - sizeof(UART_DEVICE_PATH);
        const std::uint8_t settings[] = {0x80, 0x25, 0, 0, 0, 0, 0, 0, data_bits, parity, stop_bits};
        std::memcpy(&path[uart + 8], settings, sizeof settings);
        return path;
    }
    std::optional<Bytes> Variable(const std::u16string& name) {
        const auto* found = core_->Variables().Find(name, gEfiGlobalVariableGuid);
        return found != nullptr ? std::optional<Bytes>(found->data) : std::nullopt;
    }

    void TearDown() override {
        ports_.clear(); // before the core they live in
        BmmFixture::TearDown();
    }

    std::vector<std::unique_ptr<SerialPort>> ports_;
};

TEST_F(BmmTerminalTest, TerminalsAreListedByUidAndAPortWithoutAComPortNodeIsNone) {
    Port(1, 0x1F);
    SerialPort& bare = Port(std::nullopt, 0x1E);
    SerialPort& zero = Port(0, 0x1D);
    WithManager([&](BMM_CALLBACK_DATA&) {
        ASSERT_EQ(TerminalMenu.MenuNumber, 2u);
        EXPECT_EQ(BmmMenuEntryAt(&TerminalMenu, 0)->OptionNumber, 0u);
        EXPECT_EQ(BmmMenuEntryAt(&TerminalMenu, 1)->OptionNumber, 1u);
        EXPECT_EQ(
            Bytes(reinterpret_cast<const std::uint8_t*>(TerminalAt(0).DevicePath),
                  reinterpret_cast<const std::uint8_t*>(TerminalAt(0).DevicePath) + zero.DevicePath().size()),
            zero.DevicePath());
        // The terminals' console devices in the device lists are offered through the terminals; the
        // console device on the port without a COM port node is an ordinary device.
        ASSERT_EQ(ConsoleOutMenu.MenuNumber, 1u);
        auto* device = static_cast<BMM_CONSOLE_CONTEXT*>(BmmMenuEntryAt(&ConsoleOutMenu, 0)->ContextRef);
        EXPECT_EQ(
            Bytes(reinterpret_cast<const std::uint8_t*>(device->DevicePath),
                  reinterpret_cast<const std::uint8_t*>(device->DevicePath) + bare.TerminalPath().size()),
            bare.TerminalPath());
    });
}

TEST_F(BmmTerminalTest, TheLastTerminalTypeThatMatchesWinsAndItsLineSettingsComeFromTheVariable) {
    SerialPort& port = Port(1);
    // "ConOut" holds the terminal as VT_100, "ConIn" as PC_ANSI, both at 9600 with even parity.
    Set(u"ConOut",
        WithLine(Terminal(port, simvm::devices::kVt100TerminalGuid), port, 8, EvenParity, OneStopBit));
    Set(u"ConIn",
        WithLine(Terminal(port, simvm::devices::kPcAnsiTerminalGuid), port, 8, EvenParity, OneStopBit));
    WithManager([&](BMM_CALLBACK_DATA& data) {
        ASSERT_EQ(TerminalMenu.MenuNumber, 1u);
        const BMM_TERMINAL_CONTEXT& terminal = TerminalAt(0);
        EXPECT_EQ(terminal.UsedAsConOut, 1);
        EXPECT_EQ(terminal.UsedAsConIn, 1);
        EXPECT_EQ(terminal.UsedAsErrOut, 0);
        EXPECT_EQ(terminal.TerminalType, 1); // VT_100
        EXPECT_EQ(terminal.BaudRate, 9600u);
        EXPECT_EQ(terminal.Parity, EvenParity);
        const BMM_FAKE_NV_DATA& fake = data.BmmFakeNvData;
        EXPECT_EQ(fake.ComTerminalKind[0], 1);
        EXPECT_EQ(fake.COMBaudRate[0], 4); // 9600 is the fifth baud rate
        EXPECT_EQ(fake.COMParity[0], 1);   // "Even"
        EXPECT_EQ(fake.COMDataRate[0], 3); // 8 data bits
        EXPECT_EQ(fake.COMStopBits[0], 0); // one stop bit
    });
}

TEST_F(BmmTerminalTest, AnUnsoundConsoleVariableCountsAsAbsent) {
    SerialPort& port = Port(1);
    // The terminal's path, then a node whose length (0) would never let a walk move on.
    Bytes unsound = Terminal(port, simvm::devices::kVt100TerminalGuid);
    unsound.insert(unsound.end() - 4, {MESSAGING_DEVICE_PATH, MSG_UART_DP, 0, 0});
    Set(u"ConOut", unsound);
    WithManager([&](BMM_CALLBACK_DATA&) {
        ASSERT_EQ(TerminalMenu.MenuNumber, 1u);
        EXPECT_EQ(TerminalAt(0).UsedAsConOut, 0);
        EXPECT_EQ(TerminalAt(0).BaudRate, 115200u);
    });
}

TEST_F(BmmTerminalTest, ThreeInputDevicesAndTwoTerminalsPutTheTerminalsAtBytesThreeAndFour) {
    const Bytes keyboards =
        Instances({bmm_test::FilePath("\\kbd0"), bmm_test::FilePath("\\kbd1"), bmm_test::FilePath("\\kbd2")});
    Set(u"ConInDev", keyboards);
    Port(0, 0x1F);
    SerialPort& second = Port(1, 0x1E);
    Set(u"ConIn",
        Instances({bmm_test::FilePath("\\kbd1"), Terminal(second, simvm::devices::kVt100TerminalGuid)}));
    WithManager([&](BMM_CALLBACK_DATA& data) {
        ASSERT_EQ(ConsoleInpMenu.MenuNumber, 3u);
        const UINT8* select = data.BmmFakeNvData.ConInSelect;
        EXPECT_EQ((std::vector<int>(select, select + 6)), (std::vector<int>{0, 1, 0, 0, 1, 0}));

        // Choosing the first terminal as input through its byte rewrites "ConIn" with both terminals.
        data.BmmFakeNvData.ConInSelect[3] = 1;
        BmmConsoleChecksFromNv(&data.BmmFakeNvData, 0x140E + 3);
        EXPECT_EQ(TerminalAt(0).UsedAsConIn, 1);
        const CHAR16* progress = nullptr;
        ASSERT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, kConfig, &progress), EFI_SUCCESS);
        EXPECT_EQ(Variable(u"ConIn"), Instances({bmm_test::FilePath("\\kbd1"),
                                                 Terminal(*ports_[0], simvm::devices::kPcAnsiTerminalGuid),
                                                 Terminal(second, simvm::devices::kVt100TerminalGuid)}));
    });
}

TEST_F(BmmTerminalTest, AComSettingsChangeRewritesTheConsoleVariablesWithTheNewUartValues) {
    SerialPort& port = Port(1);
    Set(u"ConOut", Terminal(port, simvm::devices::kVt100TerminalGuid));
    Set(u"ErrOut", Terminal(port, simvm::devices::kVt100TerminalGuid));
    WithManager([&](BMM_CALLBACK_DATA& data) {
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access(data);
        EFI_IFR_TYPE_VALUE value{};
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        ASSERT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGING, 0x5000, 0, &value, &request),
                  EFI_SUCCESS);
        EXPECT_EQ(data.OpenTerminal, 0u);
        EXPECT_EQ(data.CurrentPageId, 0x1018);

        // A position outside its list (a value from the browser) leaves the terminal as it was.
        data.BmmFakeNvData.COMBaudRate[0] = 19;
        TerminalComFromNv(&data.BmmFakeNvData);
        EXPECT_EQ(TerminalAt(0).BaudRate, 115200u);
        data.BmmFakeNvData.COMBaudRate[0] = 0;
        data.BmmFakeNvData.ComTerminalKind[0] = 9;
        TerminalComFromNv(&data.BmmFakeNvData);
        EXPECT_EQ(TerminalAt(0).TerminalType, 1);

        // 9600 baud, 7 data bits, odd parity, two stop bits, PC_ANSI.
        data.BmmFakeNvData.COMBaudRate[0] = 4;
        data.BmmFakeNvData.COMDataRate[0] = 2;
        data.BmmFakeNvData.COMParity[0] = 2;
        data.BmmFakeNvData.COMStopBits[0] = 2;
        data.BmmFakeNvData.ComTerminalKind[0] = 0;
        TerminalComFromNv(&data.BmmFakeNvData);
        const CHAR16* progress = nullptr;
        ASSERT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, kConfig, &progress), EFI_SUCCESS);

        const Bytes expected =
            WithLine(Terminal(port, simvm::devices::kPcAnsiTerminalGuid), port, 7, OddParity, TwoStopBits);
        EXPECT_EQ(Variable(u"ConOut"), expected);
        EXPECT_EQ(Variable(u"ErrOut"), expected);
        EXPECT_FALSE(Variable(u"ConIn")); // the terminal is no input, and nothing else is chosen
        EXPECT_EQ(std::memcmp(&data.BmmFakeNvData, &data.BmmSavedNvData, sizeof(BMM_FAKE_NV_DATA)), 0);

        // A failed rewrite stops the commit at the first COM array that changed, here COMStopBits (2228).
        data.BmmFakeNvData.COMStopBits[0] = 0;
        data.BmmFakeNvData.ComFlowKind[0] = 1;
        TerminalComFromNv(&data.BmmFakeNvData);
        core_->Variables().FailWrites(u"ConOut", EFI_DEVICE_ERROR);
        const CHAR16* stop_bits = u"GUID=0&NAME=0&PATH=0&OFFSET=08B4&WIDTH=0064&VALUE=00";
        EXPECT_EQ(BmmCommit(&data.BmmFakeNvData, &data.BmmSavedNvData, stop_bits, &progress), EFI_NOT_FOUND);
        EXPECT_EQ(progress, stop_bits + 20);
        EXPECT_EQ(Variable(u"ConOut"), expected);
        EXPECT_EQ(data.BmmSavedNvData.COMStopBits[0], 2);
    });
}

} // namespace
