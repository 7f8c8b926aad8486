#include "devices/block_device.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

BlockDevice& BlockDevice::Of(EFI_BLOCK_IO_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

BlockDevice::BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media,
                         std::vector<std::uint8_t> image)
    : core_(core), handle_(handle), image_(std::move(image)) {
    Install(media);
}

BlockDevice::BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, UINT64 blocks,
                         Reader reader)
    : core_(core), handle_(handle), reader_(std::move(reader)) {
    Install(media);
    DescribeMedia(blocks);
}

void BlockDevice::Install(BlockMedia media) {
    media_.BlockSize = media.block_size;
    media_.RemovableMedia = media.removable ? TRUE : FALSE;
    media_.ReadOnly = media.read_only ? TRUE : FALSE;
    media_.LogicalPartition = media.logical_partition ? TRUE : FALSE;
    media_.MediaId = 1;
    media_.IoAlign = 0;
    media_.LogicalBlocksPerPhysicalBlock = 1;
    DescribeMedia(image_.size() / media_.BlockSize);
    table_.self = this;
    table_.protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    table_.protocol.Media = &media_;
    table_.protocol.Reset = [](EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    table_.protocol.ReadBlocks =
        [](EFI_BLOCK_IO_PROTOCOL* This, UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer)
            EFIAPI { return Of(This).Read(media_id, lba, size, buffer); };
    table_.protocol.WriteBlocks = [](EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA, UINTN, VOID*)
                                      EFIAPI -> EFI_STATUS {
        return Of(This).media_.MediaPresent ? EFI_WRITE_PROTECTED : EFI_NO_MEDIA;
    };
    table_.protocol.FlushBlocks = [](EFI_BLOCK_IO_PROTOCOL*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    MustInstall(core_, &handle_, gEfiBlockIoProtocolGuid, &table_.protocol);
}

BlockDevice::~BlockDevice() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiBlockIoProtocolGuid, &table_.protocol);
    }
}

void BlockDevice::DescribeMedia(UINT64 blocks) {
    media_.MediaPresent = blocks == 0 ? FALSE : TRUE;
    media_.LastBlock = blocks == 0 ? 0 : blocks - 1;
}

void BlockDevice::ChangeMedia(std::vector<std::uint8_t> image) {
    image_ = std::move(image);
    ++media_.MediaId;
    DescribeMedia(image_.size() / media_.BlockSize);
    core_.ReinstallProtocol(handle_, gEfiBlockIoProtocolGuid, &table_.protocol, &table_.protocol);
}

EFI_STATUS BlockDevice::Read(UINT32 media_id, EFI_LBA lba, UINTN size, void* buffer) {
    ++reads_;
    if (!media_.MediaPresent) {
        return EFI_NO_MEDIA;
    }
    if (media_id != media_.MediaId) {
        return EFI_MEDIA_CHANGED;
    }
    if (buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (size == 0) {
        return EFI_SUCCESS;
    }
    if (size % media_.BlockSize != 0) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const UINT64 blocks = size / media_.BlockSize;
    if (lba > media_.LastBlock || blocks > media_.LastBlock - lba + 1) {
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& [first, last] : failing_reads_) {
        if (lba <= last && lba + blocks - 1 >= first) {
            return EFI_DEVICE_ERROR;
        }
    }
    if (reader_) {
        return reader_(lba, blocks, buffer);
    }
    std::memcpy(buffer, image_.data() + lba * media_.BlockSize, size);
    return EFI_SUCCESS;
}

} // namespace simvm::devices
