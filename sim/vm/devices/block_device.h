// A block device of the simulated machine: the block I/O protocol over an image held in memory, fixed or
// removable, read only or writable, with fault injection (no media, media inserted or removed later, read
// and write errors). It is installed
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
    // Writes `blocks` whole blocks at `lba`; the range lies inside the medium.
    using Writer = std::function<EFI_STATUS(EFI_LBA lba, UINTN blocks, const void* buffer)>;

    // An empty image is a drive without media.
    BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, std::vector<std::uint8_t> image);
    // A medium of `blocks` blocks read through `reader` and written through `writer` (a partition reads and
    // writes through its disk); without a writer the medium takes no writes.
    BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, UINT64 blocks, Reader reader,
                Writer writer = {});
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
    // Writes that touch a block in [first, last] fail with EFI_DEVICE_ERROR and change nothing.
    void FailWrites(EFI_LBA first, EFI_LBA last) { failing_writes_.push_back({first, last}); }
    unsigned Reads() const { return reads_; }
    unsigned Writes() const { return writes_; }

private:
    struct Table {
        EFI_BLOCK_IO_PROTOCOL protocol;
        BlockDevice* self;
    };
    static BlockDevice& Of(EFI_BLOCK_IO_PROTOCOL* protocol);
    void Install(BlockMedia media);
    EFI_STATUS Read(UINT32 media_id, EFI_LBA lba, UINTN size, void* buffer);
    EFI_STATUS Write(UINT32 media_id, EFI_LBA lba, UINTN size, const void* buffer);
    // The checks reads and writes share: media, its id, the buffer, whole blocks inside the medium, and the
    // failing ranges given.
    EFI_STATUS Check(UINT32 media_id, EFI_LBA lba, UINTN size, const void* buffer,
                     const std::vector<std::pair<EFI_LBA, EFI_LBA>>& failing) const;
    void DescribeMedia(UINT64 blocks);

    dxe::DxeCore& core_;
    EFI_HANDLE handle_;
    std::vector<std::uint8_t> image_;
    Reader reader_;
    Writer writer_;
    EFI_BLOCK_IO_MEDIA media_{};
    Table table_{};
    std::vector<std::pair<EFI_LBA, EFI_LBA>> failing_reads_;
    std::vector<std::pair<EFI_LBA, EFI_LBA>> failing_writes_;
    unsigned reads_ = 0;
    unsigned writes_ = 0;
};

} // namespace simvm::devices
