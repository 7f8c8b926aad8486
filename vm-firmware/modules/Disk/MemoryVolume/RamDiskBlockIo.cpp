// The Block I/O and Block I/O 2 interfaces of a RAM disk: copies between the caller's buffer and the disk's
// memory, after the checks of the Block I/O protocol.
#include "MemoryVolume.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/UefiServiceTables.h"

namespace {

RamDiskPrivate* Checked(RamDiskPrivate* Disk) {
    if (Disk->Signature != RAM_DISK_PRIVATE_DATA_SIGNATURE) {
        ReportAssert(__FILE__, __LINE__, "CR has Bad Signature");
    }
    return Disk;
}

EFI_STATUS EFIAPI BlockReset(IN EFI_BLOCK_IO_PROTOCOL*, IN BOOLEAN) {
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BlockFlush(IN EFI_BLOCK_IO_PROTOCOL*) {
    return EFI_SUCCESS;
}

// The checks and the copy of a read (Write FALSE) or a write.
EFI_STATUS Transfer(RamDiskPrivate* Disk, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer,
                    BOOLEAN Write) {
    const EFI_BLOCK_IO_MEDIA& Media = Disk->Media;
    if (MediaId != Media.MediaId) {
        return EFI_MEDIA_CHANGED;
    }
    if (Write && Media.ReadOnly) {
        return EFI_WRITE_PROTECTED;
    }
    if (Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (BufferSize == 0) {
        return EFI_SUCCESS;
    }
    if (BufferSize % Media.BlockSize != 0) {
        return EFI_BAD_BUFFER_SIZE;
    }
    // The block count is compared with the blocks left from Lba on, so that a huge BufferSize cannot wrap
    // the end past the disk.
    if (Lba > Media.LastBlock || BufferSize / Media.BlockSize > Media.LastBlock - Lba + 1) {
        return EFI_INVALID_PARAMETER;
    }
    auto* Disk0 = reinterpret_cast<UINT8*>(static_cast<UINTN>(Disk->DiskStart));
    UINT8* At = Disk0 + Lba * Media.BlockSize;
    if (Write) {
        CopyMem(At, Buffer, BufferSize);
    } else {
        CopyMem(Buffer, At, BufferSize);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                            IN UINTN BufferSize, OUT VOID* Buffer) {
    return Transfer(RamDiskFromBlockIo(This), MediaId, Lba, BufferSize, Buffer, FALSE);
}
EFI_STATUS EFIAPI BlockWrite(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                             IN UINTN BufferSize, IN VOID* Buffer) {
    return Transfer(RamDiskFromBlockIo(This), MediaId, Lba, BufferSize, Buffer, TRUE);
}

// A request that completed: its token (when it has an event) reports success and is signalled.
VOID TokenComplete(EFI_BLOCK_IO2_TOKEN* Token) {
    if (Token != NULL && Token->Event != NULL) {
        Token->TransactionStatus = EFI_SUCCESS;
        gBS->SignalEvent(Token->Event);
    }
}

EFI_STATUS EFIAPI BlockResetEx(IN EFI_BLOCK_IO2_PROTOCOL*, IN BOOLEAN) {
    return EFI_SUCCESS;
}
// Block I/O 2 requests run the Block I/O path at once: an error is returned as it is and the token is
// left alone.
EFI_STATUS TransferEx(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN* Token,
                      UINTN BufferSize, VOID* Buffer, BOOLEAN Write) {
    const EFI_STATUS Status = Transfer(RamDiskFromBlockIo2(This), MediaId, Lba, BufferSize, Buffer, Write);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    TokenComplete(Token);
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BlockReadEx(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                              IN OUT EFI_BLOCK_IO2_TOKEN* Token, IN UINTN BufferSize, OUT VOID* Buffer) {
    return TransferEx(This, MediaId, Lba, Token, BufferSize, Buffer, FALSE);
}
EFI_STATUS EFIAPI BlockWriteEx(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                               IN OUT EFI_BLOCK_IO2_TOKEN* Token, IN UINTN BufferSize, IN VOID* Buffer) {
    return TransferEx(This, MediaId, Lba, Token, BufferSize, Buffer, TRUE);
}
EFI_STATUS EFIAPI BlockFlushEx(IN EFI_BLOCK_IO2_PROTOCOL* This, IN OUT EFI_BLOCK_IO2_TOKEN* Token) {
    RamDiskPrivate* Disk = RamDiskFromBlockIo2(This);
    if (Disk->Media.ReadOnly) {
        return EFI_WRITE_PROTECTED;
    }
    TokenComplete(Token);
    return EFI_SUCCESS;
}

} // namespace

RamDiskPrivate* RamDiskFromBlockIo(EFI_BLOCK_IO_PROTOCOL* BlockIo) {
    return Checked(BASE_CR(BlockIo, RamDiskPrivate, BlockIo));
}
RamDiskPrivate* RamDiskFromBlockIo2(EFI_BLOCK_IO2_PROTOCOL* BlockIo2) {
    return Checked(BASE_CR(BlockIo2, RamDiskPrivate, BlockIo2));
}
RamDiskPrivate* RamDiskFromLink(ListLink* Link) {
    return Checked(BASE_CR(Link, RamDiskPrivate, Link));
}

VOID RamDiskInitBlockIo(RamDiskPrivate* Disk) {
    Disk->BlockIo =
        EFI_BLOCK_IO_PROTOCOL{0x00010000, &Disk->Media, BlockReset, BlockRead, BlockWrite, BlockFlush};
    Disk->BlockIo2 =
        EFI_BLOCK_IO2_PROTOCOL{&Disk->Media, BlockResetEx, BlockReadEx, BlockWriteEx, BlockFlushEx};
    Disk->Media = EFI_BLOCK_IO_MEDIA{};
    Disk->Media.MediaPresent = TRUE;
    // The largest of 512, 256, ..., 1 that divides the disk's size.
    UINT32 BlockSize = 512;
    while (Disk->DiskSize % BlockSize != 0) {
        BlockSize /= 2;
    }
    Disk->Media.BlockSize = BlockSize;
    Disk->Media.LastBlock = Disk->DiskSize / BlockSize - 1;
}
