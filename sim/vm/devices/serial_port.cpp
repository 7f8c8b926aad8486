/*
 * Emulates a UEFI serial port with a serial I/O function table whose callbacks work on shared
 * state: the line mode, the text written so far and a log of attribute calls. The constructor
 * builds the device paths, fills the table, installs both, and last registers two driver bindings
 * that react to the remaining path of a connect. Line settings arrive through the table or in a
 * UART node, and both ways end in SetAttributes, which patches the installed path bytes in place.
 * Those buffers must therefore keep their address and size for as long as they are installed.
 */
#include "devices/serial_port.h"

#include "Library/UefiLib.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr UINT32 kComPortPnp = 0x0501;
constexpr UINT32 kReceiveFifoDepth = 16;
constexpr UINT32 kTimeout = 1000000; // one second, in microseconds

constexpr EFI_GUID kTerminalTypes[] = {
    kPcAnsiTerminalGuid,
    kVt100TerminalGuid,
    {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}},  // VT_100_PLUS
    {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}}}; // VT_UTF8

// The node length is two little-endian bytes, so 0x13, 0x00 gives 19, the size of a UART node. A
// longer node passes too, while a null or shorter one fails, so callers can copy the whole
// structure once this has returned true.
bool IsNode(const EFI_DEVICE_PATH_PROTOCOL* node, std::uint8_t type, std::uint8_t sub_type,
            std::size_t size) {
    return node != nullptr && node->Type == type && node->SubType == sub_type &&
           static_cast<std::size_t>(node->Length[0] | (node->Length[1] << 8)) >= size;
}

// The terminal type a remaining path asks for; none for a path that names no known terminal.
std::optional<EFI_GUID> TerminalTypeOf(const EFI_DEVICE_PATH_PROTOCOL* remaining) {
    if (!IsNode(remaining, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH))) {
        return std::nullopt;
    }
    EFI_GUID guid;
    // The GUID follows the 4-byte node header. It is copied out because device path nodes are
    // packed and may lie unaligned.
    std::memcpy(&guid, reinterpret_cast<const std::uint8_t*>(remaining) + 4, sizeof guid);
    for (const EFI_GUID& known : kTerminalTypes) {
        if (std::memcmp(&known, &guid, sizeof guid) == 0) {
            return guid;
        }
    }
    return std::nullopt;
}

// A device list with Path added as one more instance.
Bytes InstanceAdded(const Bytes* list, const Bytes& path) {
    // Fewer than 4 bytes cannot hold even an end node, so such a list counts as empty and the path
    // stands alone.
    if (list == nullptr || list->size() < 4) {
        return path;
    }
    // The list's closing end node gives way to an end-of-instance node, and the added path brings
    // the new closing node. A 40-byte list and a 50-byte path give 36 + 4 + 50 = 90 bytes.
    Bytes out(list->begin(), list->end() - 4);
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

} // namespace

SerialPort& SerialPort::Of(EFI_SERIAL_IO_PROTOCOL* protocol) {
    // The protocol is the first member of Table, so both have the same address and the cast
    // recovers the table. A copy of the protocol structure made elsewhere would not lead back to
    // the port.
    return *reinterpret_cast<Table*>(protocol)->self;
}

SerialPort::SerialPort(dxe::DxeCore& core, SerialPortConfig config)
    : core_(core), config_(std::move(config)) {
    port_path_ = config_.controller;
    if (config_.com_uid) {
        port_path_ = Append(config_.controller, {AcpiNode(kComPortPnp, *config_.com_uid)});
    }
    // The UART node goes where the port path has its 4-byte end node: a 34-byte port path puts it
    // at offset 30. Terminal paths begin with the same bytes, so the offset holds for them as
    // well.
    uart_at_ = port_path_.size() - 4;
    path_ = Append(port_path_,
                   {UartNode(config_.baud_rate, config_.data_bits, static_cast<std::uint8_t>(config_.parity),
                             static_cast<std::uint8_t>(config_.stop_bits))});

    mode_.ControlMask = 0;
    mode_.Timeout = kTimeout;
    mode_.BaudRate = config_.baud_rate;
    mode_.ReceiveFifoDepth = kReceiveFifoDepth;
    mode_.DataBits = config_.data_bits;
    mode_.Parity = config_.parity;
    mode_.StopBits = config_.stop_bits;

    table_.self = this;
    table_.protocol.Revision = 0x00010000;
    table_.protocol.Mode = &mode_;
    table_.protocol.Reset = [](EFI_SERIAL_IO_PROTOCOL*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    table_.protocol.SetAttributes = [](EFI_SERIAL_IO_PROTOCOL* This, UINT64 baud_rate, UINT32 fifo,
                                       UINT32 timeout, EFI_PARITY_TYPE parity, UINT8 data_bits,
                                       EFI_STOP_BITS_TYPE stop_bits) EFIAPI -> EFI_STATUS {
        return Of(This).SetAttributes(baud_rate, fifo, timeout, parity, data_bits, stop_bits);
    };
    table_.protocol.SetControl = [](EFI_SERIAL_IO_PROTOCOL* This, UINT32 control) EFIAPI -> EFI_STATUS {
        Of(This).mode_.ControlMask = control;
        return EFI_SUCCESS;
    };
    table_.protocol.GetControl = [](EFI_SERIAL_IO_PROTOCOL* This, UINT32* control) EFIAPI -> EFI_STATUS {
        if (control == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *control = Of(This).mode_.ControlMask;
        return EFI_SUCCESS;
    };
    table_.protocol.Write = [](EFI_SERIAL_IO_PROTOCOL* This, UINTN* size, VOID* buffer) EFIAPI -> EFI_STATUS {
        SerialPort& self = Of(This);
        if (size == nullptr || (*size != 0 && buffer == nullptr)) {
            return EFI_INVALID_PARAMETER;
        }
        // An injected failure reports zero bytes taken and leaves the collected text as it was.
        if (self.write_fails_ != EFI_SUCCESS) {
            *size = 0;
            return self.write_fails_;
        }
        self.written_.append(static_cast<const char*>(buffer), *size);
        return EFI_SUCCESS;
    };
    // Nothing is ever received: a read times out with no bytes.
    table_.protocol.Read = [](EFI_SERIAL_IO_PROTOCOL*, UINTN* size, VOID*) EFIAPI -> EFI_STATUS {
        if (size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Noted before the size is cleared, since a zero-byte read succeeds and a larger one times
        // out.
        const bool asked = *size != 0;
        *size = 0;
        return asked ? EFI_TIMEOUT : EFI_SUCCESS;
    };

    // The port and its serial child have separate handles. The first install on handle_ fills it
    // in, so the second one puts serial I/O beside the device path. The core is given raw pointers
    // into members, which have to stay valid until the destructor uninstalls them.
    MustInstall(core_, &port_, gEfiDevicePathProtocolGuid, port_path_.data());
    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    MustInstall(core_, &handle_, gEfiSerialIoProtocolGuid, &table_.protocol);

    // The serial driver: its child exists already; a UART node in the remaining path sets the line.
    serial_driver_ = std::make_unique<DriverBinding>(
        core_, 0x10,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) -> EFI_STATUS {
            if (controller != port_) {
                return EFI_UNSUPPORTED;
            }
            // Without a UART node there is nothing to change and the child already exists, hence
            // "already started". With one, success lets the start callback below apply the
            // settings, even though the child is there.
            return IsNode(remaining, MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH))
                       ? EFI_SUCCESS
                       : EFI_ALREADY_STARTED;
        },
        [this](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* remaining) -> EFI_STATUS {
            // The node is read without a check, relying on the callback above having accepted the
            // same path. The zeros for FIFO depth and timeout select the defaults.
            UART_DEVICE_PATH uart;
            std::memcpy(&uart, remaining, sizeof uart);
            return SetAttributes(uart.BaudRate, 0, 0, static_cast<EFI_PARITY_TYPE>(uart.Parity),
                                 uart.DataBits, static_cast<EFI_STOP_BITS_TYPE>(uart.StopBits));
        },
        [](EFI_HANDLE, std::span<EFI_HANDLE>) -> EFI_STATUS { return EFI_SUCCESS; });
    // The terminal driver: one console device per terminal type asked for.
    terminal_driver_ = std::make_unique<DriverBinding>(
        core_, 0x10,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) -> EFI_STATUS {
            const std::optional<EFI_GUID> type = TerminalTypeOf(remaining);
            if (controller != handle_ || !type) {
                return EFI_UNSUPPORTED;
            }
            // Each terminal type gets at most one device through this driver; asking for it again
            // makes no second one.
            for (const auto& terminal : terminals_) {
                if (std::memcmp(&terminal->type, &*type, sizeof(EFI_GUID)) == 0) {
                    return EFI_ALREADY_STARTED;
                }
            }
            return EFI_SUCCESS;
        },
        [this](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* remaining) -> EFI_STATUS {
            // The optional may be dereferenced here only because the check above found a known
            // type in this path.
            return TerminalCreate(*TerminalTypeOf(remaining));
        },
        [](EFI_HANDLE, std::span<EFI_HANDLE>) -> EFI_STATUS { return EFI_SUCCESS; });
    if (config_.terminal) {
        // The terminal has to exist first, because publishing takes its path from the front of the
        // list. Terminals made later by a connect are not published.
        TerminalCreate(*config_.terminal);
        PublishConsoleDevice();
    }
}

EFI_STATUS SerialPort::TerminalCreate(const EFI_GUID& type) {
    // Held by pointer so that the list can grow without moving the terminal; the installed
    // interface points into its path buffer.
    auto terminal = std::make_unique<Terminal>();
    terminal->type = type;
    terminal->path = Append(path_, {VendorMessagingNode(type)});
    MustInstall(core_, &terminal->handle, gEfiDevicePathProtocolGuid, terminal->path.data());
    terminals_.push_back(std::move(terminal));
    return EFI_SUCCESS;
}

SerialPort::~SerialPort() {
    // The drivers go first, so that no connect reaches a port that is being taken apart. The path
    // buffers outlive this body, so each uninstall can still pass the pointer that was installed.
    terminal_driver_.reset();
    serial_driver_.reset();
    for (const auto& terminal : terminals_) {
        if (core_.IsHandle(terminal->handle)) {
            core_.UninstallProtocol(terminal->handle, gEfiDevicePathProtocolGuid, terminal->path.data());
        }
    }
    if (core_.IsHandle(port_)) {
        core_.UninstallProtocol(port_, gEfiDevicePathProtocolGuid, port_path_.data());
    }
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiSerialIoProtocolGuid, &table_.protocol);
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

// Resolves defaults, validates, logs, and only then applies. A call with 9 data bits is logged
// with EFI_INVALID_PARAMETER and changes neither the mode nor a path.
EFI_STATUS SerialPort::SetAttributes(UINT64 baud_rate, UINT32 fifo, UINT32 timeout, EFI_PARITY_TYPE parity,
                                     UINT8 data_bits, EFI_STOP_BITS_TYPE stop_bits) {
    // The log keeps the arguments as passed, zeros included, rather than the values they resolve
    // to.
    AttributesCall call{baud_rate, fifo, timeout, parity, data_bits, stop_bits, EFI_SUCCESS};
    // A zero (default) value keeps the port's setting of that kind at its power-on value.
    const UINT64 baud = baud_rate != 0 ? baud_rate : 115200;
    const UINT8 bits = data_bits != 0 ? data_bits : 8;
    const UINT32 par = parity != DefaultParity ? parity : NoParity;
    const UINT32 stop = stop_bits != DefaultStopBits ? stop_bits : OneStopBit;
    if (set_attributes_fails_ != EFI_SUCCESS) {
        call.status = set_attributes_fails_;
    } else if (bits < 5 || bits > 8 || par > SpaceParity || stop > TwoStopBits) {
        call.status = EFI_INVALID_PARAMETER;
    }
    attributes_calls_.push_back(call);
    if (call.status != EFI_SUCCESS) {
        return call.status;
    }
    mode_.BaudRate = baud;
    mode_.DataBits = bits;
    mode_.Parity = par;
    mode_.StopBits = stop;
    mode_.ReceiveFifoDepth = fifo != 0 ? fifo : kReceiveFifoDepth;
    mode_.Timeout = timeout != 0 ? timeout : kTimeout;
    // The paths below the port follow the line settings (same size: the installed paths change in place).
    const Bytes uart = UartNode(baud, bits, static_cast<std::uint8_t>(par), static_cast<std::uint8_t>(stop));
    // Overwrites just the UART node and keeps the nodes behind it. Assigning a new path instead
    // could move the buffer and leave the installed pointer dangling.
    std::memcpy(path_.data() + uart_at_, uart.data(), uart.size());
    for (const auto& terminal : terminals_) {
        std::memcpy(terminal->path.data() + uart_at_, uart.data(), uart.size());
    }
    return EFI_SUCCESS;
}

void SerialPort::PublishConsoleDevice() {
    for (const char16_t* name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"}) {
        // Each variable is extended from its own current value, so consoles already listed stay in
        // front of this one. A missing variable starts with this path alone.
        const auto* now = core_.Variables().Find(name, gEfiGlobalVariableGuid);
        const Bytes list = InstanceAdded(now != nullptr ? &now->data : nullptr, TerminalPath());
        core_.Variables().SetUnlogged(reinterpret_cast<const CHAR16*>(name), &gEfiGlobalVariableGuid, 6,
                                      list.size(), list.data());
    }
}

} // namespace simvm::devices
