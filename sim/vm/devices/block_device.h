// A block device of the simulated machine: the block I/O protocol over an image held in memory, fixed or
// removable, with fault injection (no media, media inserted or removed later, read errors). It is installed
// on a handle that already carries the device's path (a disk, a USB or NVMe device, a RAM disk).
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/BlockIo.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace simvm::devices {

struct BlockMedia {
    UINT32 block_size = 512;
    bool removable = false;
    bool read_only = false;
    bool logical_partition = false;
};

class BlockDevice {
public:
    // Reads `blocks` whole blocks from `lba` on; the range lies inside the medium.
    using Reader = std::function<EFI_STATUS(EFI_LBA lba, UINTN blocks, void* buffer)>;

    // An empty image is a drive without media.
    BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, std::vector<std::uint8_t> image);
    // A medium of `blocks` blocks read through `reader` (a partition reads through its disk).
    BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, UINT64 blocks, Reader reader);
    ~BlockDevice();
    BlockDevice(const BlockDevice&) = delete;
    BlockDevice& operator=(const BlockDevice&) = delete;

    EFI_BLOCK_IO_PROTOCOL* BlockIo() { return &table_.protocol; }
    EFI_HANDLE Handle() const { return handle_; }
    const EFI_BLOCK_IO_MEDIA& Media() const { return media_; }
    const std::vector<std::uint8_t>& Image() const { return image_; }

    // A new medium in a removable drive (or none for an empty image): the media id changes and the block I/O
    // protocol is installed again, as drivers do when they see the change.
    void ChangeMedia(std::vector<std::uint8_t> image);
    // Reads that touch a block in [first, last] fail with EFI_DEVICE_ERROR.
    void FailReads(EFI_LBA first, EFI_LBA last) { failing_reads_.push_back({first, last}); }
    unsigned Reads() const { return reads_; }

private:
    struct Table {
        EFI_BLOCK_IO_PROTOCOL protocol;
        BlockDevice* self;
    };
    static BlockDevice& Of(EFI_BLOCK_IO_PROTOCOL* protocol);
    void Install(BlockMedia media);
    EFI_STATUS Read(UINT32 media_id, EFI_LBA lba, UINTN size, void* buffer);
    void DescribeMedia(UINT64 blocks);

    dxe::DxeCore& core_;
    EFI_HANDLE handle_;
    std::vector<std::uint8_t> image_;
    Reader reader_;
    EFI_BLOCK_IO_MEDIA media_{};
    Table table_{};
    std::vector<std::pair<EFI_LBA, EFI_LBA>> failing_reads_;
    unsigned reads_ = 0;
};

} // namespace simvm::devices
