// Block I/O 2 protocol (UEFI specification): block reads and writes that complete through a token's event.
#pragma once

#include "Protocol/BlockIo.h"

inline constexpr EFI_GUID gEfiBlockIo2ProtocolGuid = {
    0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

struct EFI_BLOCK_IO2_TOKEN {
    EFI_EVENT Event;
    EFI_STATUS TransactionStatus;
};
static_assert(sizeof(EFI_BLOCK_IO2_TOKEN) == 16);

struct EFI_BLOCK_IO2_PROTOCOL;
using EFI_BLOCK_RESET_EX = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO2_PROTOCOL* This,
                                               IN BOOLEAN ExtendedVerification);
using EFI_BLOCK_READ_EX = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId,
                                              IN EFI_LBA Lba, IN OUT EFI_BLOCK_IO2_TOKEN* Token,
                                              IN UINTN BufferSize, OUT VOID* Buffer);
using EFI_BLOCK_WRITE_EX = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId,
                                               IN EFI_LBA Lba, IN OUT EFI_BLOCK_IO2_TOKEN* Token,
                                               IN UINTN BufferSize, IN VOID* Buffer);
using EFI_BLOCK_FLUSH_EX = EFI_STATUS(EFIAPI*)(IN EFI_BLOCK_IO2_PROTOCOL* This,
                                               IN OUT EFI_BLOCK_IO2_TOKEN* Token);

struct EFI_BLOCK_IO2_PROTOCOL {
    EFI_BLOCK_IO_MEDIA* Media;
    EFI_BLOCK_RESET_EX Reset;
    EFI_BLOCK_READ_EX ReadBlocksEx;
    EFI_BLOCK_WRITE_EX WriteBlocksEx;
    EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
