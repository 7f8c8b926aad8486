// The serial-port stand-in: its paths with and without a COM port node, its console device in the device
// lists, line settings that follow SetAttributes (refused values and injected failures leave them), and the
// serial and terminal drivers answering a console path with other settings or another terminal type.
#include "devices/serial_port.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Library/UefiLib.h"

#include <gtest/gtest.h>

namespace {

namespace dev = simvm::devices;

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { simvm::machine().reset(); }
    dev::Bytes Uart(UINT64 baud, std::uint8_t bits, std::uint8_t parity, std::uint8_t stop) {
        return dev::UartNode(baud, bits, parity, stop);
    }
    simvm::dxe::DxeCore core_;
};

TEST_F(SerialPortTest, PathsNameTheComPortOnlyWhenThePortHasOne) {
    dev::SerialPort com1(core_);
    dev::SerialPortConfig bare_config;
    bare_config.controller = dev::Path({dev::PciRootNode(), dev::PciNode(0x1E)});
    bare_config.com_uid.reset();
    bare_config.terminal.reset();
    dev::SerialPort bare(core_, bare_config);

    EXPECT_EQ(com1.DevicePath(), dev::Path({dev::PciRootNode(), dev::PciNode(0x1F), dev::AcpiNode(0x0501, 1),
                                            Uart(115200, 8, NoParity, OneStopBit)}));
    EXPECT_EQ(com1.TerminalPath(),
              dev::Append(com1.DevicePath(), {dev::VendorMessagingNode(dev::kVt100TerminalGuid)}));
    EXPECT_EQ(bare.DevicePath(),
              dev::Path({dev::PciRootNode(), dev::PciNode(0x1E), Uart(115200, 8, NoParity, OneStopBit)}));
    EXPECT_TRUE(bare.TerminalPath().empty());
    // Only the port with a console publishes it.
    for (const char16_t* name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"}) {
        const auto* list = core_.Variables().Find(name, gEfiGlobalVariableGuid);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->data, com1.TerminalPath());
    }
}

TEST_F(SerialPortTest, SetAttributesChangesTheModeAndThePathsOrLeavesThemOnARefusal) {
    dev::SerialPort port(core_);
    EFI_SERIAL_IO_PROTOCOL* io = port.SerialIo();
    EXPECT_EQ(io->SetAttributes(io, 9600, 0, 0, EvenParity, 7, TwoStopBits), EFI_SUCCESS);
    EXPECT_EQ(port.Mode().BaudRate, 9600u);
    EXPECT_EQ(port.Mode().DataBits, 7u);
    const dev::Bytes slow = Uart(9600, 7, EvenParity, TwoStopBits);
    EXPECT_EQ(port.DevicePath(),
              dev::Path({dev::PciRootNode(), dev::PciNode(0x1F), dev::AcpiNode(0x0501, 1), slow}));
    EXPECT_EQ(port.TerminalPath(),
              dev::Append(port.DevicePath(), {dev::VendorMessagingNode(dev::kVt100TerminalGuid)}));

    EXPECT_EQ(io->SetAttributes(io, 115200, 0, 0, NoParity, 9, OneStopBit), EFI_INVALID_PARAMETER);
    port.FailSetAttributes(EFI_DEVICE_ERROR);
    EXPECT_EQ(io->SetAttributes(io, 115200, 0, 0, NoParity, 8, OneStopBit), EFI_DEVICE_ERROR);
    EXPECT_EQ(port.Mode().BaudRate, 9600u);
    ASSERT_EQ(port.AttributesCalls().size(), 3u);
    EXPECT_EQ(port.AttributesCalls()[2].status, EFI_DEVICE_ERROR);

    UINTN size = 2;
    EXPECT_EQ(io->Write(io, &size, const_cast<char*>("ok")), EFI_SUCCESS);
    port.FailWrites(EFI_DEVICE_ERROR);
    size = 1;
    EXPECT_EQ(io->Write(io, &size, const_cast<char*>("x")), EFI_DEVICE_ERROR);
    EXPECT_EQ(port.Written(), "ok");
}

TEST_F(SerialPortTest, ConnectingAConsolePathSetsItsLineAndMakesItsTerminalType) {
    dev::SerialPort port(core_);
    // The serial driver takes the UART node of a path below the port.
    dev::Bytes remaining = dev::Path({Uart(19200, 8, OddParity, OneStopBit)});
    EXPECT_EQ(core_.ConnectController(port.Port(), nullptr, dev::AsPath(remaining), false), EFI_SUCCESS);
    EXPECT_EQ(port.Mode().BaudRate, 19200u);
    EXPECT_EQ(port.Mode().Parity, static_cast<UINT32>(OddParity));
    // The terminal driver makes a console device of another type once.
    dev::Bytes ansi = dev::Path({dev::VendorMessagingNode(dev::kPcAnsiTerminalGuid)});
    EXPECT_EQ(core_.ConnectController(port.Handle(), nullptr, dev::AsPath(ansi), false), EFI_SUCCESS);
    EXPECT_EQ(core_.ConnectController(port.Handle(), nullptr, dev::AsPath(ansi), false), EFI_NOT_FOUND);
    EXPECT_EQ(port.TerminalCount(), 2u);
}

} // namespace
