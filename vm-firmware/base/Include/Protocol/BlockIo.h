// Block I/O protocol (UEFI specification): whole-block reads and writes of a disk, a partition or a medium,
// with the medium's description.
#pragma once

#include "Uefi/UefiSpec.h"

// Describes the function table through which callers move whole blocks, and the media record that
// sets the terms for those calls. A caller reads Media first, then passes its MediaId and a byte
// count that is a multiple of BlockSize to ReadBlocks or WriteBlocks.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;

struct EFI_BLOCK_IO_MEDIA {
    UINT32 MediaId;
    BOOLEAN RemovableMedia;
    BOOLEAN MediaPresent;
    BOOLEAN LogicalPartition; // a partition of a disk rather than the disk
    BOOLEAN ReadOnly;
    BOOLEAN WriteCaching;
    UINT32 BlockSize;
    UINT32 IoAlign;
    // The last valid block number, not a count: 2047 with 512-byte blocks means 2048 blocks, or 1
    // MiB.
    EFI_LBA LastBlock;
    EFI_LBA LowestAlignedLba;
    UINT32 LogicalBlocksPerPhysicalBlock;
    UINT32 OptimalTransferLengthGranularity;
};
// MediaId and five one-byte flags end at byte 9, so three padding bytes precede BlockSize.
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL;

using EFI_BLOCK_RESET = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
using EFI_BLOCK_READ = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                           IN UINTN BufferSize, OUT VOID* Buffer);
using EFI_BLOCK_WRITE = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                            IN UINTN BufferSize, IN VOID* Buffer);
using EFI_BLOCK_FLUSH = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
    UINT64 Revision;
    EFI_BLOCK_IO_MEDIA* Media;
    EFI_BLOCK_RESET Reset;
    EFI_BLOCK_READ ReadBlocks;
    EFI_BLOCK_WRITE WriteBlocks;
    // When WriteCaching is set, written data may still sit in the device's cache until this call
    // succeeds.
    EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
