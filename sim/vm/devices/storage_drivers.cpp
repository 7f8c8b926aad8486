/*
 * Implements two UEFI-style drivers over block I/O and registers them through DriverBinding with
 * supported, start and stop callbacks. The partition driver reads a disk's table and publishes a
 * child handle with a device path and a shifted block device for each entry; the FAT driver can
 * then mount a volume on such a child or directly on a disk. Both claim block I/O with a BY_DRIVER
 * open, so the two cannot manage the same handle at once. The vectors and the map record what is
 * started, and the supported callbacks read them to answer EFI_ALREADY_STARTED.
 */
#include "devices/storage_drivers.h"

#include "devices/device_path_nodes.h"
#include "devices/fat_volume.h"
#include "devices/partition_table.h"
#include "dxe/device_path_size.h"

#include <algorithm>

namespace simvm::devices {

namespace {

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(dxe::DxeCore& core, EFI_HANDLE handle) {
    void* interface = nullptr;
    return core.HandleProtocol(handle, gEfiBlockIoProtocolGuid, &interface) == EFI_SUCCESS
               ? static_cast<EFI_BLOCK_IO_PROTOCOL*>(interface)
               : nullptr;
}

// Returns a copy of the path's bytes, or an empty vector when the handle has no device path or its
// size cannot be determined. Callers treat both cases alike.
std::vector<std::uint8_t> DevicePathOf(dxe::DxeCore& core, EFI_HANDLE handle) {
    void* interface = nullptr;
    if (core.HandleProtocol(handle, gEfiDevicePathProtocolGuid, &interface) != EFI_SUCCESS) {
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(interface);
    const auto size = dxe::BoundedDevicePathSize(bytes);
    return size ? std::vector<std::uint8_t>(bytes, bytes + *size) : std::vector<std::uint8_t>{};
}

} // namespace

BlockReader BlockIoReader(EFI_BLOCK_IO_PROTOCOL* block_io) {
    // The media is looked up on each call, so a changed MediaId or a removed medium is noticed.
    // The protocol is held as a plain pointer and has to outlive the reader.
    return [block_io](std::uint64_t lba, std::uint64_t count, std::uint8_t* out) {
        const EFI_BLOCK_IO_MEDIA* media = block_io->Media;
        // Testing lba first keeps the subtraction from wrapping, and comparing count with the
        // blocks left avoids the overflow that lba + count could have. With LastBlock 99 and lba
        // 98, a count of 2 passes and 3 is refused.
        if (!media->MediaPresent || lba > media->LastBlock || count > media->LastBlock - lba + 1) {
            return false;
        }
        return block_io->ReadBlocks(block_io, media->MediaId, lba, count * media->BlockSize, out) ==
               EFI_SUCCESS;
    };
}

BlockWriter BlockIoWriter(EFI_BLOCK_IO_PROTOCOL* block_io) {
    // Same range rule as in BlockIoReader. ReadOnly is not tested here; FatStart handles it by
    // passing an empty writer instead.
    return [block_io](std::uint64_t lba, std::uint64_t count, const std::uint8_t* data) {
        const EFI_BLOCK_IO_MEDIA* media = block_io->Media;
        if (!media->MediaPresent || lba > media->LastBlock || count > media->LastBlock - lba + 1) {
            return false;
        }
        // WriteBlocks takes a non-const buffer although it is an input, hence the cast.
        return block_io->WriteBlocks(block_io, media->MediaId, lba, count * media->BlockSize,
                                     const_cast<std::uint8_t*>(data)) == EFI_SUCCESS;
    };
}

StorageDrivers::StorageDrivers(dxe::DxeCore& core) : core_(core) {
    partition_driver_ = std::make_unique<DriverBinding>(
        core_, 0xA,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            EFI_BLOCK_IO_PROTOCOL* block_io = BlockIoOf(core_, controller);
            // Refusing logical partitions keeps the driver from looking for a partition table
            // inside the children it made itself.
            if (block_io == nullptr || block_io->Media->LogicalPartition || !block_io->Media->MediaPresent) {
                return EFI_UNSUPPORTED;
            }
            const bool started = std::find(partitioned_disks_.begin(), partitioned_disks_.end(),
                                           controller) != partitioned_disks_.end();
            return started ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        },
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) { return PartitionStart(controller); },
        [this](EFI_HANDLE controller, std::span<EFI_HANDLE> children) {
            return PartitionStop(controller, children);
        });
    fat_driver_ = std::make_unique<DriverBinding>(
        core_, 0xA,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            EFI_BLOCK_IO_PROTOCOL* block_io = BlockIoOf(core_, controller);
            // This checks for a medium, not for a FAT volume. Whether one is there is decided in
            // FatStart, which answers EFI_UNSUPPORTED when mounting fails.
            if (block_io == nullptr || !block_io->Media->MediaPresent) {
                return EFI_UNSUPPORTED;
            }
            return file_systems_.count(controller) ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        },
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) { return FatStart(controller); },
        [this](EFI_HANDLE controller, std::span<EFI_HANDLE>) { return FatStop(controller); });
}

StorageDrivers::~StorageDrivers() {
    // File systems go before partitions, because a volume on a partition reads and writes through
    // that partition's block device.
    file_systems_.clear();
    partitions_.clear();
    fat_driver_.reset();
    partition_driver_.reset();
}

std::vector<EFI_HANDLE> StorageDrivers::PartitionsOf(EFI_HANDLE disk) const {
    std::vector<EFI_HANDLE> handles;
    for (const auto& partition : partitions_) {
        if (partition->disk == disk) {
            handles.push_back(partition->handle);
        }
    }
    return handles;
}

SimpleFileSystem* StorageDrivers::FileSystemOf(EFI_HANDLE handle) {
    auto it = file_systems_.find(handle);
    // The pointer stays owned by the map and is valid until FatStop erases the entry or this
    // object is destroyed.
    return it == file_systems_.end() ? nullptr : it->second.get();
}

EFI_STATUS StorageDrivers::PartitionStart(EFI_HANDLE disk) {
    EFI_BLOCK_IO_PROTOCOL* block_io = BlockIoOf(core_, disk);
    const EFI_BLOCK_IO_MEDIA media = *block_io->Media;
    // LastBlock is an index, so the block count is one more. The table and the path are read
    // before the disk is claimed, so the failure return below has nothing to undo.
    const auto entries = ReadPartitionTable(media.BlockSize, media.LastBlock + 1, BlockIoReader(block_io));
    const auto disk_path = DevicePathOf(core_, disk);
    if (entries.empty() || disk_path.empty()) {
        return EFI_UNSUPPORTED;
    }
    void* interface = nullptr;
    if (core_.OpenProtocol(disk, gEfiBlockIoProtocolGuid, &interface, partition_driver_->Handle(), disk,
                           EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS) {
        return EFI_UNSUPPORTED; // another driver manages the disk
    }
    partitioned_disks_.push_back(disk);
    for (const PartitionEntry& entry : entries) {
        // Allocated separately so that the partition's address stays the same while partitions_
        // grows.
        auto partition = std::make_unique<Partition>();
        partition->disk = disk;
        partition->path =
            Append(disk_path, {HardDriveNode(entry.number, entry.start, entry.blocks, entry.signature,
                                             entry.mbr_type, entry.signature_type)});
        // The null handle makes the core create a new one, which the block device below needs. The
        // protocol interface is the vector's own storage, so path must not be resized or freed
        // while it is installed.
        MustInstall(core_, &partition->handle, gEfiDevicePathProtocolGuid, partition->path.data());
        const std::uint64_t start = entry.start;
        partition->block = std::make_unique<BlockDevice>(
            core_, partition->handle,
            BlockMedia{media.BlockSize, media.RemovableMedia != 0, media.ReadOnly != 0, true}, entry.blocks,
            [block_io, start](EFI_LBA lba, UINTN blocks, void* buffer) {
                // Shifts the partition's block numbers to the disk's: with start 2048, block 5 is
                // read from disk block 2053. The lambda keeps its own copy of start because
                // entries is gone once this function returns.
                return block_io->ReadBlocks(block_io, block_io->Media->MediaId, start + lba,
                                            blocks * block_io->Media->BlockSize, buffer);
            },
            [block_io, start](EFI_LBA lba, UINTN blocks, const void* buffer) {
                return block_io->WriteBlocks(block_io, block_io->Media->MediaId, start + lba,
                                             blocks * block_io->Media->BlockSize, const_cast<void*>(buffer));
            });
        // Records the child as a user of the disk's block I/O, which is how UEFI links a bus
        // driver's children to their parent. PartitionStop closes it with the same agent and child
        // handle.
        core_.OpenProtocol(disk, gEfiBlockIoProtocolGuid, &interface, partition_driver_->Handle(),
                           partition->handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        partitions_.push_back(std::move(partition));
    }
    return EFI_SUCCESS;
}

EFI_STATUS StorageDrivers::PartitionStop(EFI_HANDLE disk, std::span<EFI_HANDLE> children) {
    // UEFI stops a bus driver in two steps: first with the children to destroy, then with none to
    // release the controller. Only the second step closes the BY_DRIVER open and lets the disk be
    // started again.
    if (children.empty()) {
        core_.CloseProtocol(disk, gEfiBlockIoProtocolGuid, partition_driver_->Handle(), disk);
        std::erase(partitioned_disks_, disk);
        return EFI_SUCCESS;
    }
    for (EFI_HANDLE child : children) {
        auto it = std::find_if(partitions_.begin(), partitions_.end(),
                               [&](const auto& p) { return p->handle == child; });
        if (it == partitions_.end()) {
            // A handle that is not one of this driver's partitions is skipped without an error.
            continue;
        }
        core_.CloseProtocol(disk, gEfiBlockIoProtocolGuid, partition_driver_->Handle(), child);
        (*it)->block.reset();
        // The path has to be uninstalled before the erase frees its bytes.
        core_.UninstallProtocol(child, gEfiDevicePathProtocolGuid, (*it)->path.data());
        partitions_.erase(it);
    }
    return EFI_SUCCESS;
}

EFI_STATUS StorageDrivers::FatStart(EFI_HANDLE handle) {
    EFI_BLOCK_IO_PROTOCOL* block_io = BlockIoOf(core_, handle);
    // An empty writer stands for a read-only medium. Mounting comes before the open, so a handle
    // without a FAT volume is left unclaimed.
    auto volume =
        FatVolume::Mount(block_io->Media->BlockSize, block_io->Media->LastBlock + 1, BlockIoReader(block_io),
                         block_io->Media->ReadOnly ? BlockWriter{} : BlockIoWriter(block_io));
    if (volume == nullptr) {
        return EFI_UNSUPPORTED;
    }
    void* interface = nullptr;
    if (core_.OpenProtocol(handle, gEfiBlockIoProtocolGuid, &interface, fat_driver_->Handle(), handle,
                           EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS) {
        return EFI_UNSUPPORTED;
    }
    // This entry is what marks the handle as started for the supported callback and HasFileSystem.
    file_systems_[handle] = std::make_unique<SimpleFileSystem>(core_, handle, std::move(volume));
    return EFI_SUCCESS;
}

EFI_STATUS StorageDrivers::FatStop(EFI_HANDLE handle) {
    // The file system goes first, while the driver still holds block I/O open. Erasing a handle
    // without an entry does nothing.
    file_systems_.erase(handle);
    core_.CloseProtocol(handle, gEfiBlockIoProtocolGuid, fat_driver_->Handle(), handle);
    return EFI_SUCCESS;
}

} // namespace simvm::devices
