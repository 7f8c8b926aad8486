/*
 * Publishes a PCI function whose configuration space is a 256-byte array in memory. The
 * constructor writes the identification codes into the array, fills the protocol table and
 * installs the device path and then the protocol on one new handle. Configuration reads and writes
 * come in through the table, find their object with Of() and copy to or from the array, while
 * memory and I/O port accesses are refused.
 */
#include "devices/pci_function.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

namespace {

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
    // The width enumeration repeats the sizes 1, 2, 4 and 8 in groups of four (plain, FIFO, fill),
    // so the low two bits give the size in each group.
    switch (width & 3) {
    case EfiPciIoWidthUint8:
        return 1;
    case EfiPciIoWidthUint16:
        return 2;
    case EfiPciIoWidthUint32:
        return 4;
    default:
        return 8;
    }
}

} // namespace

PciFunction& PciFunction::Of(EFI_PCI_IO_PROTOCOL* protocol) {
    // Valid only for a protocol that is the first member of a Table; a pointer to a copy of the
    // protocol would lead to a wrong self.
    return *reinterpret_cast<Table*>(protocol)->self;
}

PciFunction::PciFunction(dxe::DxeCore& core, Bytes path, std::uint16_t vendor, std::uint16_t device,
                         std::uint32_t class_code)
    : core_(core), path_(std::move(path)) {
    // Multi-byte values are stored low byte first: vendor 0x8086 becomes 0x86, 0x80.
    config_[0] = static_cast<std::uint8_t>(vendor);
    config_[1] = static_cast<std::uint8_t>(vendor >> 8);
    config_[2] = static_cast<std::uint8_t>(device);
    config_[3] = static_cast<std::uint8_t>(device >> 8);
    // Class code 0x0C0320 is stored as 0x20, 0x03, 0x0C.
    config_[9] = static_cast<std::uint8_t>(class_code);        // programming interface
    config_[10] = static_cast<std::uint8_t>(class_code >> 8);  // subclass
    config_[11] = static_cast<std::uint8_t>(class_code >> 16); // base class
    table_.self = this;
    auto unsupported_config = [](EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.Mem = {unsupported_config, unsupported_config};
    table_.protocol.Io = {unsupported_config, unsupported_config};
    table_.protocol.Pci.Read = [](EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                  UINTN count, VOID* buffer) EFIAPI -> EFI_STATUS {
        PciFunction& self = Of(This);
        const UINTN bytes = WidthBytes(width) * count;
        // offset is tested first because 256 - offset would wrap for a larger one. Four bytes at
        // offset 252 fit; at 254 they do not.
        if (buffer == nullptr || width >= EfiPciIoWidthMaximum || offset > 256 || bytes > 256 - offset) {
            return EFI_INVALID_PARAMETER;
        }
        // Counts successful calls, not the units read: one call with count 64 adds 1.
        ++self.config_reads_;
        std::memcpy(buffer, self.config_.data() + offset, bytes);
        return EFI_SUCCESS;
    };
    table_.protocol.Pci.Write = [](EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID* buffer) EFIAPI -> EFI_STATUS {
        PciFunction& self = Of(This);
        const UINTN bytes = WidthBytes(width) * count;
        if (buffer == nullptr || width >= EfiPciIoWidthMaximum || offset > 256 || bytes > 256 - offset) {
            return EFI_INVALID_PARAMETER;
        }
        // No byte is treated as read-only, so a driver's write can change the identification codes
        // too.
        std::memcpy(self.config_.data() + offset, buffer, bytes);
        return EFI_SUCCESS;
    };
    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    MustInstall(core_, &handle_, gEfiPciIoProtocolGuid, &table_.protocol);
}

PciFunction::~PciFunction() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiPciIoProtocolGuid, &table_.protocol);
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

} // namespace simvm::devices
