// A network card of the simulated machine: a PCI function with a MAC child, and below it one load-file child
// per boot protocol it offers, with the device paths the network stack gives them (PXE: MAC, optional VLAN,
// IPv4; HTTP: MAC, IPv4 or IPv6, URI). Asked for a file, a load file answers the boot image, or a disk image
// with EFI_WARN_FILE_SYSTEM, which it registers through the RAM disk protocol in the caller's memory.
#pragma once

#include "devices/device_path_nodes.h"
#include "devices/pci_function.h"
#include "dxe/dxe_core.h"

#include "Protocol/LoadFile.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

struct NetworkBootConfig {
    bool http = false; // false: PXE
    bool ipv6 = false;
    std::string uri = "http://192.168.0.1/boot.efi"; // HTTP only
    std::vector<std::uint8_t> image = {};            // the boot file; empty when the server has none
    bool disk_image = false;                         // the file is a disk image (EFI_WARN_FILE_SYSTEM)
    bool zero_size = false;                          // the server announces a disk image of size 0
};

struct NetworkCardConfig {
    std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::uint8_t pci_device = 3;
    std::optional<std::uint16_t> vlan;
    std::vector<NetworkBootConfig> boots;
};

class NetworkCard {
public:
    NetworkCard(dxe::DxeCore& core, NetworkCardConfig config);
    ~NetworkCard();
    NetworkCard(const NetworkCard&) = delete;
    NetworkCard& operator=(const NetworkCard&) = delete;

    EFI_HANDLE Pci() const { return pci_->Handle(); }
    const Bytes& PciPath() const { return pci_->DevicePath(); }
    EFI_HANDLE Mac() const { return mac_; }
    const Bytes& MacPath() const { return mac_path_; }
    EFI_HANDLE LoadFile(std::size_t index) const { return boots_[index]->handle; }
    const Bytes& LoadFilePath(std::size_t index) const { return boots_[index]->path; }
    // The file paths LoadFile was asked for, with the boot policy and buffer size given.
    struct Request {
        Bytes path;
        bool boot_policy;
        UINTN size;
        EFI_STATUS status;
    };
    const std::vector<Request>& Requests() const { return requests_; }

private:
    struct Boot {
        NetworkBootConfig config;
        Bytes path;
        EFI_HANDLE handle = nullptr;
        struct Table {
            EFI_LOAD_FILE_PROTOCOL protocol;
            Boot* self;
            NetworkCard* card;
        } table{};
    };
    EFI_STATUS Load(Boot& boot, const EFI_DEVICE_PATH_PROTOCOL* path, bool policy, UINTN* size, void* buffer);

    dxe::DxeCore& core_;
    std::unique_ptr<PciFunction> pci_;
    Bytes mac_path_;
    EFI_HANDLE mac_ = nullptr;
    std::vector<std::unique_ptr<Boot>> boots_;
    std::vector<Request> requests_;
};

} // namespace simvm::devices
