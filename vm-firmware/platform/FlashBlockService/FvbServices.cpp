// The SMM firmware-volume-block protocol of the flash's one volume.
#include "FlashBlockService.h"
#include "Library/DebugLib.h"

namespace {

// Attribute bits that SetAttributes may not change, the status bits it may, and the capability that
// each status needs.
constexpr EFI_FVB_ATTRIBUTES_2 kFixedAttributes = 0x001F5E5B;
constexpr EFI_FVB_ATTRIBUTES_2 kStatusAttributes =
    EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_STATUS;

// Goes from the protocol pointer back to the enclosing device record, then uses its Instance
// number to find the volume. With the one volume installed, the number is 0 and the loop does not
// run.
EFI_FW_VOL_INSTANCE* InstanceOf(CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This) {
    const EFI_FW_VOL_BLOCK_DEVICE* Device =
        CR(This, EFI_FW_VOL_BLOCK_DEVICE, FwVolBlockInstance, FVB_DEVICE_SIGNATURE);
    if (!(Device->Instance < mFvbModuleGlobal->NumFv)) {
        ReportAssert(__FILE__, __LINE__, "Instance < mFvbModuleGlobal->NumFv");
    }
    // The instances follow each other, each with its header copy.
    auto* Instance = mFvbModuleGlobal->FvInstance;
    for (UINT64 Index = 0; Index < Device->Instance; ++Index) {
        // Steps in bytes, because each instance is as long as its own header copy and array
        // indexing by the structure's size would land in the wrong place.
        Instance = reinterpret_cast<EFI_FW_VOL_INSTANCE*>(reinterpret_cast<UINT8*>(Instance) +
                                                          offsetof(EFI_FW_VOL_INSTANCE, VolumeHeader) +
                                                          Instance->VolumeHeader.HeaderLength);
    }
    return Instance;
}

} // namespace

EFI_STATUS EFIAPI FvbProtocolGetAttributes(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                           OUT EFI_FVB_ATTRIBUTES_2* Attributes) {
    *Attributes = InstanceOf(This)->VolumeHeader.Attributes;
    return EFI_SUCCESS;
}

// Changes only the header copy in memory. The flash keeps its attributes and checksum, so a change
// lasts until the driver is initialised again.
EFI_STATUS EFIAPI FvbProtocolSetAttributes(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                           IN OUT EFI_FVB_ATTRIBUTES_2* Attributes) {
    EFI_FW_VOL_INSTANCE* Instance = InstanceOf(This);
    const EFI_FVB_ATTRIBUTES_2 Old = Instance->VolumeHeader.Attributes;
    const EFI_FVB_ATTRIBUTES_2 New = *Attributes;
    if ((Old & kFixedAttributes) != (New & kFixedAttributes)) {
        return EFI_INVALID_PARAMETER;
    }
    // Once the lock status is set, no status bit can change, the lock itself included. A request
    // that repeats the current status still passes.
    if ((Old & EFI_FVB2_LOCK_STATUS) != 0 && (Old & kStatusAttributes) != (New & kStatusAttributes)) {
        return EFI_ACCESS_DENIED;
    }
    const auto Allows = [Old](EFI_FVB_ATTRIBUTES_2 Capability) { return (Old & Capability) != 0; };
    // Each requested status needs its matching capability in the old attributes. With the
    // template's 0x00040C36, a request for 0x00040C16 turns writing off, but the write-disable
    // capability is absent, so it is refused.
    if (((New & EFI_FVB2_READ_STATUS) == 0 && !Allows(EFI_FVB2_READ_DISABLED_CAP)) ||
        ((New & EFI_FVB2_READ_STATUS) != 0 && !Allows(EFI_FVB2_READ_ENABLED_CAP)) ||
        ((New & EFI_FVB2_WRITE_STATUS) == 0 && !Allows(EFI_FVB2_WRITE_DISABLED_CAP)) ||
        ((New & EFI_FVB2_WRITE_STATUS) != 0 && !Allows(EFI_FVB2_WRITE_ENABLED_CAP)) ||
        ((New & EFI_FVB2_LOCK_STATUS) != 0 && !Allows(EFI_FVB2_LOCK_CAP))) {
        return EFI_INVALID_PARAMETER;
    }
    // Bits in neither mask keep their old value without an error, so the caller should look at the
    // value handed back in *Attributes.
    Instance->VolumeHeader.Attributes = (Old & ~kStatusAttributes) | (New & kStatusAttributes);
    *Attributes = Instance->VolumeHeader.Attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbProtocolGetPhysicalAddress(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                OUT EFI_PHYSICAL_ADDRESS* Address) {
    *Address = InstanceOf(This)->FvBase;
    return EFI_SUCCESS;
}

// Finds the block map entry that holds Lba; NumOfBlocks is the count from Lba to the end of that
// entry. With 132 blocks of 0x1000, Lba 130 gives 2, and Lba 132 gives EFI_INVALID_PARAMETER.
// Either output pointer may be NULL.
EFI_STATUS EFIAPI FvbProtocolGetBlockSize(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                          OUT UINTN* BlockSize, OUT UINTN* NumOfBlocks) {
    const EFI_FIRMWARE_VOLUME_HEADER& Header = InstanceOf(This)->VolumeHeader;
    const UINTN Entries = (Header.HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) /
                          sizeof(EFI_FV_BLOCK_MAP_ENTRY);
    UINT64 First = 0;
    for (UINTN Index = 0; Index < Entries; ++Index) {
        const EFI_FV_BLOCK_MAP_ENTRY& Entry = Header.BlockMap[Index];
        if (Entry.NumBlocks == 0 || Entry.Length == 0) {
            break;
        }
        // Lba is at least First here, because the earlier entries did not contain it, so the
        // subtraction below cannot wrap.
        if (Lba < First + Entry.NumBlocks) {
            if (BlockSize != NULL) {
                *BlockSize = Entry.Length;
            }
            if (NumOfBlocks != NULL) {
                *NumOfBlocks = First + Entry.NumBlocks - Lba;
            }
            return EFI_SUCCESS;
        }
        First += Entry.NumBlocks;
    }
    return EFI_INVALID_PARAMETER;
}

// Block numbers are checked against the volume's own block count, so that no service reaches the blocks
// behind the volume; a range past the end of its block is cut there (EFI_BAD_BUFFER_SIZE).
EFI_STATUS EFIAPI FvbProtocolRead(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                  IN UINTN Offset, IN OUT UINTN* NumBytes, IN OUT UINT8* Buffer) {
    const EFI_FW_VOL_INSTANCE* Instance = InstanceOf(This);
    // QemuFlashRead alone would accept every block below 1024; this narrower limit stops at the
    // volume's end, block 131 for the template.
    if (NumBytes == NULL || Buffer == NULL || Lba >= Instance->NumOfBlocks) {
        return EFI_INVALID_PARAMETER;
    }
    // With Offset 0xFF0 and *NumBytes 0x20, the first 0x10 bytes are still read, *NumBytes becomes
    // 0x10 and EFI_BAD_BUFFER_SIZE comes back.
    return QemuFlashRead(Lba, Offset, NumBytes, Buffer);
}

EFI_STATUS EFIAPI FvbProtocolWrite(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, IN EFI_LBA Lba,
                                   IN UINTN Offset, IN OUT UINTN* NumBytes, IN UINT8* Buffer) {
    const EFI_FW_VOL_INSTANCE* Instance = InstanceOf(This);
    if (NumBytes == NULL || Buffer == NULL || Lba >= Instance->NumOfBlocks) {
        return EFI_INVALID_PARAMETER;
    }
    // Nothing is erased here, so the caller must have erased the target if bits have to return to
    // the erased state. A device error takes precedence over EFI_BAD_BUFFER_SIZE.
    return QemuFlashWrite(Lba, Offset, NumBytes, Buffer);
}

// The arguments are pairs of EFI_LBA and UINTN, closed by EFI_LBA_LIST_TERMINATOR. Callers must
// pass exactly these types, since VA_ARG reads them by size. An empty list succeeds.
EFI_STATUS EFIAPI FvbProtocolEraseBlocks(IN CONST EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...) {
    const UINT64 Blocks = InstanceOf(This)->NumOfBlocks;
    // Every pair is checked before anything is erased: a count must fit behind its first block.
    VA_LIST Args;
    VA_START(Args, This);
    for (;;) {
        const EFI_LBA Lba = VA_ARG(Args, EFI_LBA);
        if (Lba == EFI_LBA_LIST_TERMINATOR) {
            break;
        }
        const UINTN Count = VA_ARG(Args, UINTN);
        // Lba is tested first so that Blocks - Lba cannot wrap, and comparing Count with the
        // difference avoids an overflowing Lba + Count. With 132 blocks, Lba 130 takes a Count of
        // 2 but not 3.
        if (Count == 0 || Lba >= Blocks || Count > Blocks - Lba) {
            VA_END(Args);
            return EFI_INVALID_PARAMETER;
        }
    }
    VA_END(Args);
    // A finished list cannot be read again, so the second pass starts it anew.
    VA_START(Args, This);
    EFI_STATUS Status = EFI_SUCCESS;
    for (;;) {
        const EFI_LBA Lba = VA_ARG(Args, EFI_LBA);
        if (Lba == EFI_LBA_LIST_TERMINATOR) {
            break;
        }
        const UINTN Count = VA_ARG(Args, UINTN);
        // The first failure ends the walk; ranges erased before it stay erased.
        Status = QemuFlashEraseBlocks(Lba, Count);
        if (EFI_ERROR(Status)) {
            break;
        }
    }
    VA_END(Args);
    return Status;
}
