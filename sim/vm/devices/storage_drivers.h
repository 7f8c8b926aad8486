// The storage drivers of the simulated machine: the partition driver makes a child with a hard-drive node
// for each partition of a disk's MBR or GPT, and the FAT driver puts a simple file system on every block
// device (disk or partition) that holds a FAT volume, writable unless the medium is read only. Both read and
// write through block I/O, as firmware drivers do.
#pragma once

#include "devices/block_device.h"
#include "devices/driver_binding.h"
#include "devices/partition_table.h"
#include "devices/simple_file_system.h"

#include <map>
#include <memory>
#include <vector>

namespace simvm::devices {

class StorageDrivers {
public:
    explicit StorageDrivers(dxe::DxeCore& core);
    ~StorageDrivers();
    StorageDrivers(const StorageDrivers&) = delete;
    StorageDrivers& operator=(const StorageDrivers&) = delete;

    // The partitions made of a disk, in table order.
    std::vector<EFI_HANDLE> PartitionsOf(EFI_HANDLE disk) const;
    bool HasFileSystem(EFI_HANDLE handle) const { return file_systems_.count(handle) != 0; }
    SimpleFileSystem* FileSystemOf(EFI_HANDLE handle);

private:
    struct Partition {
        EFI_HANDLE disk;
        std::vector<std::uint8_t> path;
        EFI_HANDLE handle = nullptr;
        std::unique_ptr<BlockDevice> block;
    };
    EFI_STATUS PartitionStart(EFI_HANDLE disk);
    EFI_STATUS PartitionStop(EFI_HANDLE disk, std::span<EFI_HANDLE> children);
    EFI_STATUS FatStart(EFI_HANDLE handle);
    EFI_STATUS FatStop(EFI_HANDLE handle);

    dxe::DxeCore& core_;
    std::unique_ptr<DriverBinding> partition_driver_;
    std::unique_ptr<DriverBinding> fat_driver_;
    std::vector<std::unique_ptr<Partition>> partitions_;
    std::map<EFI_HANDLE, std::unique_ptr<SimpleFileSystem>> file_systems_;
    std::vector<EFI_HANDLE> partitioned_disks_;
};

// A block reader and a block writer over a block I/O protocol (for the partition and FAT readers, and the FAT
// writer).
BlockReader BlockIoReader(EFI_BLOCK_IO_PROTOCOL* block_io);
BlockWriter BlockIoWriter(EFI_BLOCK_IO_PROTOCOL* block_io);

} // namespace simvm::devices
