/*
 * Simulates a USB host controller as a PCI function plus a bus driver whose start and stop
 * callbacks create and remove one child handle per configured device. The constructor only
 * prepares paths and configurations; a child appears when the driver is started, either for each
 * device or for those a short-form node selects. Each device record owns its protocol table, and
 * the protocol functions find their way back to that record through a pointer stored beside the
 * table. Creating and removing a child use the PCI handle and the driver's handle, so both must
 * outlive the children.
 */
#include "devices/usb_host_controller.h"

#include <cstring>

namespace simvm::devices {

namespace {

// PCI class code in three bytes: base class 0x0C, subclass 0x03, programming interface 0x20.
constexpr std::uint32_t kUsbHostControllerClass = 0x0C0320;

// Reads byte by byte because device path nodes are packed and may be unaligned. The offset counts
// from the node's start, header included, and is not checked here, so callers test NodeLength
// first. Bytes F4 46 give 0x46F4.
std::uint16_t Le16(const EFI_DEVICE_PATH_PROTOCOL* node, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(node);
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The length covers the 4-byte header too and is stored low byte first: 0B 00 means 11.
std::size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return node->Length[0] | (std::size_t{node->Length[1]} << 8);
}

} // namespace

// The cast holds only while `protocol` stays the first member of Table, which gives both the same
// address. Create must have set `self` before a protocol function runs.
UsbHostController::Device& UsbHostController::Of(EFI_USB_IO_PROTOCOL* protocol) {
    return *reinterpret_cast<Device::Table*>(protocol)->self;
}

UsbHostController::UsbHostController(dxe::DxeCore& core, std::uint8_t pci_device,
                                     std::vector<UsbDeviceConfig> devices)
    : core_(core) {
    // Must come before the loop below, since each device's path extends this function's path.
    pci_ = std::make_unique<PciFunction>(core_, Path({PciRootNode(), PciNode(pci_device)}), 0x8086, 0x24CD,
                                         kUsbHostControllerClass);
    for (auto& config : devices) {
        // Allocated singly so that the record keeps its address when the vector grows; the
        // protocol table and its `self` pointer live inside it.
        auto device = std::make_unique<Device>();
        device->path = Append(pci_->DevicePath(), {UsbNode(config.port, config.interface_number)});
        // Moved only after the path has been built from the port and interface number in `config`.
        device->config = std::move(config);
        devices_.push_back(std::move(device));
    }
    bus_driver_ = std::make_unique<DriverBinding>(
        core_, 0x10,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            // Only this object's own PCI handle is accepted; the remaining path plays no part in
            // the decision.
            return controller == pci_->Handle() ? EFI_SUCCESS : EFI_UNSUPPORTED;
        },
        [this](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* remaining) -> EFI_STATUS {
            ++start_calls_;
            void* pci = nullptr;
            // The result is not consulted, so the loop below runs whatever the open answers.
            core_.OpenProtocol(pci_->Handle(), gEfiPciIoProtocolGuid, &pci, bus_driver_->Handle(),
                               pci_->Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER);
            bool created = false;
            for (auto& device : devices_) {
                // A device that already has a handle is skipped, so a repeated start makes no
                // second child for it. With a null remaining path each device still lacking a
                // child gets one.
                if (device->handle == nullptr &&
                    (remaining == nullptr || remaining->Type == END_DEVICE_PATH_TYPE ||
                     Matches(*device, remaining))) {
                    Create(*device);
                    created = true;
                }
            }
            // A short form that names no device on this controller is not started here.
            return created || remaining == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
        },
        [this](EFI_HANDLE, std::span<EFI_HANDLE> children) -> EFI_STATUS {
            for (auto& device : devices_) {
                for (EFI_HANDLE child : children) {
                    if (device->handle == child) {
                        Remove(*device);
                    }
                }
            }
            // UEFI stops a bus driver first with the list of children and then with an empty list.
            // Only the empty call gives up the driver's own open of the PCI protocol, because the
            // children depend on it until then.
            if (children.empty()) {
                core_.CloseProtocol(pci_->Handle(), gEfiPciIoProtocolGuid, bus_driver_->Handle(),
                                    pci_->Handle());
            }
            return EFI_SUCCESS;
        });
}

UsbHostController::~UsbHostController() {
    // Children go first: Remove needs the handles of both the driver and the PCI function, which
    // are released afterwards in that order.
    for (auto& device : devices_) {
        Remove(*device);
    }
    bus_driver_.reset();
    pci_.reset();
}

// With two devices configured on one port, the first in configuration order answers. The result is
// null again after Remove.
EFI_HANDLE UsbHostController::Child(std::uint8_t port) const {
    for (const auto& device : devices_) {
        if (device->config.port == port) {
            return device->handle;
        }
    }
    return nullptr;
}

// Null for an unknown port, for a device without storage and before the child is made. The pointer
// is valid only until Remove destroys the block device.
BlockDevice* UsbHostController::Storage(std::uint8_t port) {
    for (auto& device : devices_) {
        if (device->config.port == port) {
            return device->storage.get();
        }
    }
    return nullptr;
}

bool UsbHostController::Matches(const Device& device, const EFI_DEVICE_PATH_PROTOCOL* node) {
    const UsbDeviceConfig& config = device.config;
    // Eleven bytes are the header (4), vendor (2), product (2) and three class bytes, so the last
    // read, at offset 10, stays inside the node.
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_USB_CLASS_DP && NodeLength(node) >= 11) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(node);
        // A device class of 0 defers to the interface, and the subclass and protocol follow the
        // same switch. With the default configuration, a node with vendor and product FFFF and
        // class bytes 08 FF FF is compared with interface class 08 and matches.
        const std::uint8_t device_class =
            config.device_class != 0 ? config.device_class : config.interface_class;
        const std::uint8_t sub_class =
            config.device_class != 0 ? config.device_sub_class : config.interface_sub_class;
        const std::uint8_t protocol =
            config.device_class != 0 ? config.device_protocol : config.interface_protocol;
        return (Le16(node, 4) == 0xFFFF || Le16(node, 4) == config.vendor) &&
               (Le16(node, 6) == 0xFFFF || Le16(node, 6) == config.product) &&
               (bytes[8] == 0xFF || bytes[8] == device_class) &&
               (bytes[9] == 0xFF || bytes[9] == sub_class) && (bytes[10] == 0xFF || bytes[10] == protocol);
    }
    // The fixed part is ten bytes: header, interface number, vendor and product. The rest of the
    // node is serial text, so a length of 16 yields three characters, at offsets 10, 12 and 14; an
    // odd last byte is ignored.
    if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_USB_WWID_DP && NodeLength(node) >= 10) {
        std::u16string serial;
        for (std::size_t at = 10; at + 1 < NodeLength(node); at += 2) {
            serial.push_back(static_cast<char16_t>(Le16(node, at)));
        }
        // The text may come with or without a terminator; one is dropped so that both compare
        // alike.
        if (!serial.empty() && serial.back() == 0) {
            serial.pop_back();
        }
        // The node's serial needs to match only the end of the device's: "3456" matches "123456",
        // compared from position 6 - 4 = 2. The size test must come before the subtraction, which
        // would wrap for a longer node serial. A node without serial text matches any serial.
        return Le16(node, 4) == config.interface_number && Le16(node, 6) == config.vendor &&
               Le16(node, 8) == config.product && config.serial.size() >= serial.size() &&
               config.serial.compare(config.serial.size() - serial.size(), serial.size(), serial) == 0;
    }
    return false;
}

// Expects a device without a handle. The protocol functions are lambdas without captures, as plain
// function pointers require, so they reach their device through Of(This).
void UsbHostController::Create(Device& device) {
    device.table.self = &device;
    EFI_USB_IO_PROTOCOL& io = device.table.protocol;
    io.UsbControlTransfer = [](EFI_USB_IO_PROTOCOL*, EFI_USB_DEVICE_REQUEST*, EFI_USB_DATA_DIRECTION, UINT32,
                               VOID*, UINTN, UINT32*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    io.UsbGetDeviceDescriptor = [](EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* out)
                                    EFIAPI -> EFI_STATUS {
        const UsbDeviceConfig& config = Of(This).config;
        if (out == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Tested after the argument, so a null `out` gives EFI_INVALID_PARAMETER even with the
        // failure switched on. The string indexes filled in below, 1 to 3, are the ids
        // UsbGetStringDescriptor accepts; 0 marks an absent string.
        if (config.descriptor_fails) {
            return EFI_DEVICE_ERROR;
        }
        *out = EFI_USB_DEVICE_DESCRIPTOR{18,
                                         1,
                                         0x0200,
                                         config.device_class,
                                         config.device_sub_class,
                                         config.device_protocol,
                                         64,
                                         config.vendor,
                                         config.product,
                                         0x0100,
                                         static_cast<UINT8>(config.manufacturer.empty() ? 0 : 1),
                                         static_cast<UINT8>(config.product_name.empty() ? 0 : 2),
                                         static_cast<UINT8>(config.serial.empty() ? 0 : 3),
                                         1};
        return EFI_SUCCESS;
    };
    // Not affected by `descriptor_fails`, so a device can refuse its device descriptor and still
    // report its interface.
    io.UsbGetInterfaceDescriptor = [](EFI_USB_IO_PROTOCOL* This, EFI_USB_INTERFACE_DESCRIPTOR* out)
                                       EFIAPI -> EFI_STATUS {
        const UsbDeviceConfig& config = Of(This).config;
        if (out == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *out = EFI_USB_INTERFACE_DESCRIPTOR{9,
                                            4,
                                            config.interface_number,
                                            0,
                                            2,
                                            config.interface_class,
                                            config.interface_sub_class,
                                            config.interface_protocol,
                                            0};
        return EFI_SUCCESS;
    };
    io.UsbGetStringDescriptor = [](EFI_USB_IO_PROTOCOL* This, UINT16 language, UINT8 id, CHAR16** string)
                                    EFIAPI -> EFI_STATUS {
        const UsbDeviceConfig& config = Of(This).config;
        if (string == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        bool known = false;
        for (auto l : config.languages) {
            known |= l == language;
        }
        const std::u16string* text = id == 1   ? &config.manufacturer
                                     : id == 2 ? &config.product_name
                                     : id == 3 ? &config.serial
                                               : nullptr;
        // An unlisted language, an unknown id and an empty string all give the same answer.
        if (!known || text == nullptr || text->empty()) {
            return EFI_NOT_FOUND;
        }
        void* block = nullptr;
        // Counts the terminator: three characters take (3 + 1) * 2 = 8 bytes. The pool block
        // belongs to the caller, who frees it.
        const UINTN size = (text->size() + 1) * sizeof(CHAR16);
        if (dxe::DxeCore::Current().AllocatePool(EfiBootServicesData, size, &block) != EFI_SUCCESS) {
            return EFI_OUT_OF_RESOURCES;
        }
        std::memcpy(block, text->c_str(), size);
        *string = static_cast<CHAR16*>(block);
        return EFI_SUCCESS;
    };
    // Hands out the configuration's own array, which the caller must not free. The size is in
    // bytes, so one language gives 2.
    io.UsbGetSupportedLanguages = [](EFI_USB_IO_PROTOCOL* This, UINT16** table, UINT16* size)
                                      EFIAPI -> EFI_STATUS {
        Device& self = Of(This);
        if (table == nullptr || size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *table = self.config.languages.data();
        *size = static_cast<UINT16>(self.config.languages.size() * sizeof(UINT16));
        return EFI_SUCCESS;
    };
    io.UsbPortReset = [](EFI_USB_IO_PROTOCOL*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    // The handle starts null and is passed by address; both protocols and the block device must
    // end up on the same one.
    MustInstall(core_, &device.handle, gEfiDevicePathProtocolGuid, device.path.data());
    MustInstall(core_, &device.handle, gEfiUsbIoProtocolGuid, &io);
    // An absent value means no block device at all, while a present but empty one still creates
    // it, as a drive without a medium.
    if (device.config.storage) {
        device.storage = std::make_unique<BlockDevice>(
            core_, device.handle, BlockMedia{512, true, false, false}, *device.config.storage);
    }
    void* pci = nullptr;
    // Records the child as a user of the PCI protocol, which is how UEFI links a child to its
    // parent controller. Remove closes it with the same handles.
    core_.OpenProtocol(pci_->Handle(), gEfiPciIoProtocolGuid, &pci, bus_driver_->Handle(), device.handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

void UsbHostController::Remove(Device& device) {
    // Covers a child never made and a handle that has already vanished from the core, so calling
    // this again does no harm.
    if (device.handle == nullptr || !core_.IsHandle(device.handle)) {
        device.handle = nullptr;
        return;
    }
    core_.CloseProtocol(pci_->Handle(), gEfiPciIoProtocolGuid, bus_driver_->Handle(), device.handle);
    // The block device was built on this handle, so it goes while the handle still carries the
    // other protocols.
    device.storage.reset();
    core_.UninstallProtocol(device.handle, gEfiUsbIoProtocolGuid, &device.table.protocol);
    core_.UninstallProtocol(device.handle, gEfiDevicePathProtocolGuid, device.path.data());
    // A null handle lets a later start create the child anew.
    device.handle = nullptr;
}

} // namespace simvm::devices
