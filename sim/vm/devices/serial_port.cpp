#include "devices/serial_port.h"

#include "devices/driver_binding.h"

#include "Library/UefiLib.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr UINT32 kComPortPnp = 0x0501;
constexpr UINT32 kReceiveFifoDepth = 16;
constexpr UINT32 kTimeout = 1000000; // one second, in microseconds

// A device list with Path added as one more instance.
Bytes InstanceAdded(const Bytes* list, const Bytes& path) {
    if (list == nullptr || list->size() < 4) {
        return path;
    }
    Bytes out(list->begin(), list->end() - 4);
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

} // namespace

SerialPort& SerialPort::Of(EFI_SERIAL_IO_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

SerialPort::SerialPort(dxe::DxeCore& core, SerialPortConfig config)
    : core_(core), config_(std::move(config)) {
    path_ = WithoutEnd(config_.controller);
    if (config_.com_uid) {
        const Bytes com = AcpiNode(kComPortPnp, *config_.com_uid);
        path_.insert(path_.end(), com.begin(), com.end());
    }
    uart_at_ = path_.size();
    const Bytes uart =
        UartNode(config_.baud_rate, config_.data_bits, static_cast<std::uint8_t>(config_.parity),
                 static_cast<std::uint8_t>(config_.stop_bits));
    path_.insert(path_.end(), uart.begin(), uart.end());
    path_.insert(path_.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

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
        const bool asked = *size != 0;
        *size = 0;
        return asked ? EFI_TIMEOUT : EFI_SUCCESS;
    };

    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    MustInstall(core_, &handle_, gEfiSerialIoProtocolGuid, &table_.protocol);
    if (config_.terminal) {
        terminal_path_ = Append(path_, {VendorMessagingNode(*config_.terminal)});
        PublishConsoleDevice();
    }
}

SerialPort::~SerialPort() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiSerialIoProtocolGuid, &table_.protocol);
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

EFI_STATUS SerialPort::SetAttributes(UINT64 baud_rate, UINT32 fifo, UINT32 timeout, EFI_PARITY_TYPE parity,
                                     UINT8 data_bits, EFI_STOP_BITS_TYPE stop_bits) {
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
    // The driver's path follows the line settings (same size: the installed path is changed in place).
    const Bytes uart = UartNode(baud, bits, static_cast<std::uint8_t>(par), static_cast<std::uint8_t>(stop));
    std::memcpy(path_.data() + uart_at_, uart.data(), uart.size());
    return EFI_SUCCESS;
}

void SerialPort::PublishConsoleDevice() {
    for (const char16_t* name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"}) {
        const auto* now = core_.Variables().Find(name, gEfiGlobalVariableGuid);
        const Bytes list = InstanceAdded(now != nullptr ? &now->data : nullptr, terminal_path_);
        core_.Variables().SetUnlogged(reinterpret_cast<const CHAR16*>(name), &gEfiGlobalVariableGuid, 6,
                                      list.size(), list.data());
    }
}

} // namespace simvm::devices
