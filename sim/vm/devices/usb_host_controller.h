// A USB host controller of the simulated machine (a PCI function of class 0x0C03) and its bus driver:
// connecting the controller makes a USB I/O child for each device on its ports, or only for those that match
// a USB short-form node (class or WWID) given as the remaining device path. Devices have their device and
// interface descriptors and string descriptors; a mass-storage device also carries block I/O.
#pragma once

#include "devices/block_device.h"
#include "devices/driver_binding.h"
#include "devices/pci_function.h"

#include "Protocol/UsbIo.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

struct UsbDeviceConfig {
    std::uint8_t port = 1;
    std::uint16_t vendor = 0x46F4;
    std::uint16_t product = 0x0001;
    std::uint8_t device_class = 0; // 0: the class is the interface's
    std::uint8_t device_sub_class = 0;
    std::uint8_t device_protocol = 0;
    std::uint8_t interface_number = 0;
    std::uint8_t interface_class = 0x08; // mass storage
    std::uint8_t interface_sub_class = 0x06;
    std::uint8_t interface_protocol = 0x50;
    std::u16string manufacturer;
    std::u16string product_name;
    std::u16string serial;
    std::vector<std::uint16_t> languages = {0x0409};
    // Mass storage: the medium (empty: no medium in the drive).
    std::optional<std::vector<std::uint8_t>> storage;
    bool descriptor_fails = false; // GetDeviceDescriptor answers EFI_DEVICE_ERROR
};

class UsbHostController {
public:
    UsbHostController(dxe::DxeCore& core, std::uint8_t pci_device, std::vector<UsbDeviceConfig> devices);
    ~UsbHostController();
    UsbHostController(const UsbHostController&) = delete;
    UsbHostController& operator=(const UsbHostController&) = delete;

    EFI_HANDLE Controller() const { return pci_->Handle(); }
    const Bytes& ControllerPath() const { return pci_->DevicePath(); }
    // The child of a port, once the bus driver made it (nullptr before).
    EFI_HANDLE Child(std::uint8_t port) const;
    BlockDevice* Storage(std::uint8_t port);
    unsigned StartCalls() const { return start_calls_; }

private:
    struct Device {
        UsbDeviceConfig config;
        Bytes path;
        EFI_HANDLE handle = nullptr;
        struct Table {
            EFI_USB_IO_PROTOCOL protocol;
            Device* self;
        } table{};
        std::unique_ptr<BlockDevice> storage;
    };
    static Device& Of(EFI_USB_IO_PROTOCOL* protocol);
    static bool Matches(const Device& device, const EFI_DEVICE_PATH_PROTOCOL* node);
    void Create(Device& device);
    void Remove(Device& device);

    dxe::DxeCore& core_;
    std::unique_ptr<PciFunction> pci_;
    std::unique_ptr<DriverBinding> bus_driver_;
    std::vector<std::unique_ptr<Device>> devices_;
    unsigned start_calls_ = 0;
};

} // namespace simvm::devices
