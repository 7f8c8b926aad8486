// A serial port of the simulated machine: the port's handle behind its controller (the controller's path and
// a COM port node PNP0501 with its UID, unless the port has none), the serial I/O child a serial driver makes
// on it (a UART node with the line settings appended), and the terminal console devices a terminal driver
// makes on that (a terminal-type vendor node appended), the first of which it publishes in "ConInDev",
// "ConOutDev" and "ErrOutDev" as the console drivers do. Connecting a console path with other line settings
// sets them (the serial driver takes the UART node of the remaining path), and one with another terminal
// type makes that terminal. SetAttributes changes the mode and the UART node of every path below the port;
// every call is logged, and SetAttributes and Write can be made to fail.
#pragma once

#include "devices/device_path_nodes.h"
#include "devices/driver_binding.h"
#include "dxe/dxe_core.h"

#include "Protocol/SerialIo.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

// The terminal types a terminal driver knows, by their vendor GUIDs.
inline constexpr EFI_GUID kPcAnsiTerminalGuid = {
    0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kVt100TerminalGuid = {
    0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct SerialPortConfig {
    Bytes controller = Path({PciRootNode(), PciNode(0x1F)}); // the controller the port sits behind
    std::optional<std::uint32_t> com_uid =
        1; // the COM port node's UID; none: the UART follows the controller
    UINT64 baud_rate = 115200;
    UINT8 data_bits = 8;
    EFI_PARITY_TYPE parity = NoParity;
    EFI_STOP_BITS_TYPE stop_bits = OneStopBit;
    std::optional<EFI_GUID> terminal = kVt100TerminalGuid; // its console device's type; none: no console
};

class SerialPort {
public:
    SerialPort(dxe::DxeCore& core, SerialPortConfig config = {});
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    EFI_HANDLE Port() const { return port_; }
    EFI_HANDLE Handle() const { return handle_; }
    const Bytes& DevicePath() const { return path_; }
    // The first terminal console device's path; empty when the port has none.
    const Bytes& TerminalPath() const { return terminals_.empty() ? kNoPath : terminals_.front()->path; }
    std::size_t TerminalCount() const { return terminals_.size(); }
    EFI_SERIAL_IO_PROTOCOL* SerialIo() { return &table_.protocol; }
    const EFI_SERIAL_IO_MODE& Mode() const { return mode_; }

    struct AttributesCall {
        UINT64 baud_rate;
        UINT32 receive_fifo_depth;
        UINT32 timeout;
        EFI_PARITY_TYPE parity;
        UINT8 data_bits;
        EFI_STOP_BITS_TYPE stop_bits;
        EFI_STATUS status;
    };
    const std::vector<AttributesCall>& AttributesCalls() const { return attributes_calls_; }
    const std::string& Written() const { return written_; }

    // Fault injection: the next calls answer Status (EFI_SUCCESS: back to normal).
    void FailSetAttributes(EFI_STATUS status) { set_attributes_fails_ = status; }
    void FailWrites(EFI_STATUS status) { write_fails_ = status; }

private:
    struct Table {
        EFI_SERIAL_IO_PROTOCOL protocol;
        SerialPort* self;
    };
    static SerialPort& Of(EFI_SERIAL_IO_PROTOCOL* protocol);
    EFI_STATUS SetAttributes(UINT64 baud_rate, UINT32 fifo, UINT32 timeout, EFI_PARITY_TYPE parity,
                             UINT8 data_bits, EFI_STOP_BITS_TYPE stop_bits);
    void PublishConsoleDevice();
    EFI_STATUS TerminalCreate(const EFI_GUID& type);

    struct Terminal {
        EFI_GUID type;
        Bytes path;
        EFI_HANDLE handle = nullptr;
    };
    static inline const Bytes kNoPath;

    dxe::DxeCore& core_;
    SerialPortConfig config_;
    Bytes port_path_;
    Bytes path_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
    std::unique_ptr<DriverBinding> serial_driver_;
    std::unique_ptr<DriverBinding> terminal_driver_;
    EFI_HANDLE port_ = nullptr;
    std::size_t uart_at_ = 0; // where the UART node lies in path_
    EFI_SERIAL_IO_MODE mode_{};
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<AttributesCall> attributes_calls_;
    std::string written_;
    EFI_STATUS set_attributes_fails_ = EFI_SUCCESS;
    EFI_STATUS write_fails_ = EFI_SUCCESS;
};

} // namespace simvm::devices
