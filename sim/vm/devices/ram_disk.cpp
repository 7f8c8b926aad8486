/*
 * Turns ranges of memory into block devices through the RAM disk protocol. Register() builds a
 * handle with a device path and a read function over the range, and keeps it in disks_ until
 * Unregister() gets the same path or the object is destroyed. The protocol functions reach the
 * object through a global, so only one may be alive at a time. Both operations log their outcome,
 * refusals included.
 */
#include "devices/ram_disk.h"

#include "devices/driver_binding.h"
#include "dxe/device_path_size.h"

#include <cstring>

namespace simvm::devices {

namespace {

RamDiskStandIn* g_ram_disk = nullptr; // the protocol's functions take no interface pointer

// Copies a path into bytes that can be compared and stored; a null path, or one for which no
// bounded size is found, gives empty bytes.
Bytes PathOf(const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (path == nullptr) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
    const auto size = dxe::BoundedDevicePathSize(bytes);
    return size ? Bytes(bytes, bytes + *size) : Bytes{};
}

} // namespace

RamDiskStandIn::RamDiskStandIn(dxe::DxeCore& core) : core_(core) {
    g_ram_disk = this;
    protocol_.Register = [](UINT64 base, UINT64 size, EFI_GUID* type, EFI_DEVICE_PATH_PROTOCOL* parent,
                            EFI_DEVICE_PATH_PROTOCOL** path)
                             EFIAPI { return g_ram_disk->Register(base, size, type, parent, path); };
    protocol_.Unregister = [](EFI_DEVICE_PATH_PROTOCOL* path) EFIAPI { return g_ram_disk->Unregister(path); };
    MustInstall(core_, &protocol_handle_, gEfiRamDiskProtocolGuid, &protocol_);
}

RamDiskStandIn::~RamDiskStandIn() {
    for (auto& disk : disks_) {
        Remove(*disk);
    }
    if (core_.IsHandle(protocol_handle_)) {
        core_.UninstallProtocol(protocol_handle_, gEfiRamDiskProtocolGuid, &protocol_);
    }
    g_ram_disk = nullptr;
}

EFI_STATUS RamDiskStandIn::Register(UINT64 base, UINT64 size, const EFI_GUID* type,
                                    const EFI_DEVICE_PATH_PROTOCOL* parent, EFI_DEVICE_PATH_PROTOCOL** path) {
    // The disk is served in 512-byte blocks, so a size of 1000 is refused while 1024 gives two
    // blocks.
    if (base == 0 || size == 0 || size % 512 != 0 || type == nullptr || path == nullptr) {
        calls_.push_back({true, {}, EFI_INVALID_PARAMETER});
        return EFI_INVALID_PARAMETER;
    }
    auto disk = std::make_unique<Disk>();
    const Bytes parent_path = parent != nullptr ? PathOf(parent) : Path({});
    // The end address is inclusive: base 0x100000 and size 0x2000 end at 0x101FFF. The instance
    // number keeps paths distinct even when the same memory is registered twice.
    disk->path = Append(parent_path, {RamDiskNode(base, base + size - 1, *type, next_instance_++)});
    MustInstall(core_, &disk->handle, gEfiDevicePathProtocolGuid, disk->path.data());
    // The memory is used in place, not copied: it has to stay allocated until the disk is removed,
    // and later changes to it show up in reads.
    auto* memory = reinterpret_cast<std::uint8_t*>(base);
    disk->block =
        std::make_unique<BlockDevice>(core_, disk->handle, BlockMedia{512, false, true, false}, size / 512,
                                      [memory](EFI_LBA lba, UINTN blocks, void* buffer) -> EFI_STATUS {
                                          std::memcpy(buffer, memory + lba * 512, blocks * 512);
                                          return EFI_SUCCESS;
                                      });
    // The core holds a pointer to disk->path, so the caller gets a separate pool copy that it can
    // free without touching the installed one.
    void* copy = nullptr;
    core_.AllocatePool(EfiBootServicesData, disk->path.size(), &copy);
    std::memcpy(copy, disk->path.data(), disk->path.size());
    *path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
    // Logged before the move below, which leaves disk empty.
    calls_.push_back({true, disk->path, EFI_SUCCESS});
    disks_.push_back(std::move(disk));
    return EFI_SUCCESS;
}

EFI_STATUS RamDiskStandIn::Unregister(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const Bytes wanted = PathOf(path);
    for (auto it = disks_.begin(); it != disks_.end(); ++it) {
        // Paths are compared by content, so the copy that Register() returned finds its disk
        // although its address differs.
        if ((*it)->path == wanted) {
            Remove(**it);
            // Remove() comes first because it needs the Disk that erase destroys. The iterator is
            // invalid afterwards, so the loop must end here.
            disks_.erase(it);
            calls_.push_back({false, wanted, EFI_SUCCESS});
            return EFI_SUCCESS;
        }
    }
    calls_.push_back({false, wanted, EFI_NOT_FOUND});
    return EFI_NOT_FOUND;
}

void RamDiskStandIn::Remove(Disk& disk) {
    // The block device goes first, while the handle still carries the device path it was created
    // with.
    disk.block.reset(); // disconnects the drivers that use it
    if (core_.IsHandle(disk.handle)) {
        core_.UninstallProtocol(disk.handle, gEfiDevicePathProtocolGuid, disk.path.data());
    }
}

} // namespace simvm::devices
