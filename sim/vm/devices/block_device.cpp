/*
 * Serves block reads and writes either from an image in memory or through callbacks, behind a
 * block I/O protocol table. Calls through the table come back to the object by the pointer stored
 * after the protocol, pass the shared checks, and only then touch data. Media presence and the
 * last block follow from a block count, and a media id ties each request to the medium it was
 * meant for.
 */
#include "devices/block_device.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

// Works only for a protocol embedded in a Table, where it is the first member and so shares the
// address.
BlockDevice& BlockDevice::Of(EFI_BLOCK_IO_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

BlockDevice::BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media,
                         std::vector<std::uint8_t> image)
    : core_(core), handle_(handle), image_(std::move(image)) {
    Install(media);
}

BlockDevice::BlockDevice(dxe::DxeCore& core, EFI_HANDLE handle, BlockMedia media, UINT64 blocks,
                         Reader reader, Writer writer)
    : core_(core), handle_(handle), reader_(std::move(reader)), writer_(std::move(writer)) {
    // Install counts blocks from image_, which is empty here, so the real count must be set after
    // it.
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
    // BlockSize has to be set first and must not be zero. A partial block at the end is not
    // counted: 1000 bytes in blocks of 512 make one block.
    DescribeMedia(image_.size() / media_.BlockSize);
    table_.self = this;
    table_.protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
    table_.protocol.Media = &media_;
    table_.protocol.Reset = [](EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    table_.protocol.ReadBlocks =
        [](EFI_BLOCK_IO_PROTOCOL* This, UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer)
            EFIAPI { return Of(This).Read(media_id, lba, size, buffer); };
    table_.protocol.WriteBlocks =
        [](EFI_BLOCK_IO_PROTOCOL* This, UINT32 media_id, EFI_LBA lba, UINTN size, VOID* buffer)
            EFIAPI { return Of(This).Write(media_id, lba, size, buffer); };
    table_.protocol.FlushBlocks = [](EFI_BLOCK_IO_PROTOCOL*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    MustInstall(core_, &handle_, gEfiBlockIoProtocolGuid, &table_.protocol);
}

BlockDevice::~BlockDevice() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiBlockIoProtocolGuid, &table_.protocol);
    }
}

// LastBlock is inclusive, so 2048 blocks give 2047. Zero is handled apart because 0 - 1 would wrap
// to a huge block number.
void BlockDevice::DescribeMedia(UINT64 blocks) {
    media_.MediaPresent = blocks == 0 ? FALSE : TRUE;
    media_.LastBlock = blocks == 0 ? 0 : blocks - 1;
}

// Raising the id makes requests with the old one fail with EFI_MEDIA_CHANGED. The media fields are
// updated before the reinstall, so whoever it notifies reads the new state.
void BlockDevice::ChangeMedia(std::vector<std::uint8_t> image) {
    image_ = std::move(image);
    ++media_.MediaId;
    DescribeMedia(image_.size() / media_.BlockSize);
    core_.ReinstallProtocol(handle_, gEfiBlockIoProtocolGuid, &table_.protocol, &table_.protocol);
}

// The order decides which error wins: an empty drive answers EFI_NO_MEDIA even for an outdated id
// or a null buffer.
EFI_STATUS BlockDevice::Check(UINT32 media_id, EFI_LBA lba, UINTN size, const void* buffer,
                              const std::vector<std::pair<EFI_LBA, EFI_LBA>>& failing) const {
    if (!media_.MediaPresent) {
        return EFI_NO_MEDIA;
    }
    if (media_id != media_.MediaId) {
        return EFI_MEDIA_CHANGED;
    }
    if (buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (size % media_.BlockSize != 0) {
        return EFI_BAD_BUFFER_SIZE;
    }
    const UINT64 blocks = size / media_.BlockSize;
    // Compares with the blocks left instead of adding, which could overflow. With LastBlock 99 and
    // lba 98, two blocks are left, so three are refused. A size of zero passes at any lba.
    if (size != 0 && (lba > media_.LastBlock || blocks > media_.LastBlock - lba + 1)) {
        return EFI_INVALID_PARAMETER;
    }
    for (const auto& [first, last] : failing) {
        // Two inclusive ranges overlap if each starts no later than the other ends. With 10 to 12
        // failing, four blocks at 7 reach 10 and fail; three end at 9 and pass.
        if (blocks != 0 && lba <= last && lba + blocks - 1 >= first) {
            return EFI_DEVICE_ERROR;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS BlockDevice::Read(UINT32 media_id, EFI_LBA lba, UINTN size, void* buffer) {
    // Counted before the checks, so refused reads are included.
    ++reads_;
    const EFI_STATUS status = Check(media_id, lba, size, buffer, failing_reads_);
    if (status != EFI_SUCCESS || size == 0) {
        return status;
    }
    if (reader_) {
        return reader_(lba, size / media_.BlockSize, buffer);
    }
    std::memcpy(buffer, image_.data() + lba * media_.BlockSize, size);
    return EFI_SUCCESS;
}

EFI_STATUS BlockDevice::Write(UINT32 media_id, EFI_LBA lba, UINTN size, const void* buffer) {
    ++writes_;
    // Presence is tested first so that an empty drive falls through to Check and gets
    // EFI_NO_MEDIA. Write protection is answered before a wrong id or range.
    if (media_.MediaPresent && (media_.ReadOnly || (reader_ && !writer_))) {
        return EFI_WRITE_PROTECTED;
    }
    const EFI_STATUS status = Check(media_id, lba, size, buffer, failing_writes_);
    if (status != EFI_SUCCESS || size == 0) {
        return status;
    }
    // The callback takes whole blocks, not bytes; Check has already made sure that the size
    // divides evenly.
    if (writer_) {
        return writer_(lba, size / media_.BlockSize, buffer);
    }
    std::memcpy(image_.data() + lba * media_.BlockSize, buffer, size);
    return EFI_SUCCESS;
}

} // namespace simvm::devices
