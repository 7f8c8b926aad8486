/*
 * Builds a tree of handles (PCI function, MAC, then one load file per configured boot) and answers
 * load requests from the image bytes in the configuration. A child's device path is its parent's
 * path with nodes appended, so the constructor works from the top down and the destructor from the
 * bottom up. A firmware call enters through the function table, which leads back to its Boot and
 * card, and ends in Load(). Disk images are also handed to the RAM disk protocol, which must be
 * installed by then.
 */
#include "devices/network_card.h"

#include "devices/driver_binding.h"
#include "dxe/device_path_size.h"

#include "Protocol/RamDisk.h"

#include <cstring>

namespace simvm::devices {

NetworkCard::NetworkCard(dxe::DxeCore& core, NetworkCardConfig config) : core_(core) {
    pci_ = std::make_unique<PciFunction>(core_, Path({PciRootNode(), PciNode(config.pci_device)}), 0x8086,
                                         0x100E, 0x020000);
    mac_path_ = Append(pci_->DevicePath(), {MacNode(config.mac)});
    MustInstall(core_, &mac_, gEfiDevicePathProtocolGuid, mac_path_.data());
    for (auto& boot_config : config.boots) {
        // A Boot lives on the heap because the core is given pointers to its path bytes and its
        // table; those must not move when boots_ grows.
        auto boot = std::make_unique<Boot>();
        // HTTP over IPv6 with a VLAN gives PCI, MAC, VLAN, IPv6, URI; PXE over IPv4 without one
        // gives PCI, MAC, IPv4.
        Bytes path = config.vlan ? Append(mac_path_, {VlanNode(*config.vlan)}) : mac_path_;
        path = Append(path, {boot_config.ipv6 ? Ipv6Node() : Ipv4Node()});
        if (boot_config.http) {
            path = Append(path, {UriNode("")});
        }
        boot->path = std::move(path);
        boot->config = std::move(boot_config);
        boot->table.self = boot.get();
        boot->table.card = this;
        boot->table.protocol.LoadFile = [](EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                           BOOLEAN policy, UINTN* size, VOID* buffer) EFIAPI {
            auto* table = reinterpret_cast<Boot::Table*>(This);
            return table->card->Load(*table->self, file_path, policy != FALSE, size, buffer);
        };
        MustInstall(core_, &boot->handle, gEfiDevicePathProtocolGuid, boot->path.data());
        MustInstall(core_, &boot->handle, gEfiLoadFileProtocolGuid, &boot->table.protocol);
        boots_.push_back(std::move(boot));
    }
}

NetworkCard::~NetworkCard() {
    for (auto& boot : boots_) {
        if (core_.IsHandle(boot->handle)) {
            core_.UninstallProtocol(boot->handle, gEfiLoadFileProtocolGuid, &boot->table.protocol);
            core_.UninstallProtocol(boot->handle, gEfiDevicePathProtocolGuid, boot->path.data());
        }
    }
    if (core_.IsHandle(mac_)) {
        core_.UninstallProtocol(mac_, gEfiDevicePathProtocolGuid, mac_path_.data());
    }
    pci_.reset();
}

EFI_STATUS NetworkCard::Load(Boot& boot, const EFI_DEVICE_PATH_PROTOCOL* path, bool policy, UINTN* size,
                             void* buffer) {
    // The size is taken now because *size is overwritten below; the log keeps what the caller
    // offered.
    Request request{{}, policy, size != nullptr ? *size : 0, EFI_SUCCESS};
    if (path != nullptr) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
        if (auto length = dxe::BoundedDevicePathSize(bytes)) {
            request.path.assign(bytes, bytes + *length);
        }
    }
    // Each return of Load() goes through here, so refused requests are logged with their status as
    // well.
    auto finish = [&](EFI_STATUS status) {
        request.status = status;
        requests_.push_back(request);
        return status;
    };
    if (size == nullptr || path == nullptr) {
        return finish(EFI_INVALID_PARAMETER);
    }
    if (!policy) {
        return finish(EFI_UNSUPPORTED); // a network boot file is only served for booting
    }
    // PXE serves the boot file the DHCP server names: there is no file path to give it.
    if (!boot.config.http && path->Type != END_DEVICE_PATH_TYPE) {
        return finish(EFI_INVALID_PARAMETER);
    }
    const NetworkBootConfig& config = boot.config;
    if (config.image.empty() && !config.zero_size) {
        return finish(EFI_NOT_FOUND);
    }
    const bool disk = config.disk_image || config.zero_size;
    const EFI_STATUS found = disk ? EFI_WARN_FILE_SYSTEM : EFI_SUCCESS;
    const UINTN needed = config.zero_size ? 0 : config.image.size();
    // A first call without a buffer learns the size. For a 4096-byte image and a *size of 1024,
    // *size becomes 4096 and nothing is copied. A disk image answers the warning here too, so the
    // caller knows the kind of file before it allocates.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return finish(disk ? EFI_WARN_FILE_SYSTEM : EFI_BUFFER_TOO_SMALL);
    }
    if (needed != 0) {
        std::memcpy(buffer, config.image.data(), needed);
    }
    *size = needed;
    if (disk) {
        // The disk image is now in the caller's memory: it becomes a RAM disk under this load file.
        void* interface = nullptr;
        if (core_.LocateProtocol(gEfiRamDiskProtocolGuid, nullptr, &interface) != EFI_SUCCESS) {
            return finish(EFI_NOT_FOUND);
        }
        auto* ram_disk = static_cast<EFI_RAM_DISK_PROTOCOL*>(interface);
        EFI_DEVICE_PATH_PROTOCOL* disk_path = nullptr;
        EFI_GUID type = gEfiVirtualDiskGuid;
        // An announced size of 0 arrives here with needed 0 if the caller gave a buffer;
        // RamDiskStandIn refuses that with EFI_INVALID_PARAMETER.
        const EFI_STATUS status =
            ram_disk->Register(reinterpret_cast<UINT64>(buffer), needed, &type,
                               reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(boot.path.data()), &disk_path);
        if (status != EFI_SUCCESS) {
            return finish(status);
        }
        // RamDiskStandIn returns a pool copy of the new disk's path; the card has no use for it,
        // so it is freed here.
        core_.FreePool(disk_path);
    }
    return finish(found);
}

} // namespace simvm::devices
