// The variable volume's template header, and the checks a volume header read from flash must pass.
#include "FlashBlockService.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

namespace {

constexpr EFI_GUID kNvFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// Read and write enabled (capability and status), memory mapped, erase polarity 1, alignment 16.
constexpr EFI_FVB_ATTRIBUTES_2 kVariableFvAttributes = 0x00040C36;

// FvbInfo and End together form one continuous 72-byte header. Both the checksum and the flash
// write run from FvbInfo through End.
struct FVB_MEDIA_INFO {
    UINT64 FvLength;
    EFI_FIRMWARE_VOLUME_HEADER FvbInfo;
    EFI_FV_BLOCK_MAP_ENTRY End; // the block map's terminating entry
};
// Padding between the two would put the terminating entry outside the place where HeaderLength
// says it is.
static_assert(offsetof(FVB_MEDIA_INFO, End) - offsetof(FVB_MEDIA_INFO, FvbInfo) == 64);

// Not const, because the checksum starts as 0 and is filled in by the first GetFvbInfo call.
FVB_MEDIA_INFO mPlatformFvbMediaInfo = {
    VARIABLE_FV_LENGTH,
    {{0},
     kNvFileSystemGuid,
     VARIABLE_FV_LENGTH,
     EFI_FVH_SIGNATURE,
     kVariableFvAttributes,
     sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY),
     0,
     0,
     {0},
     EFI_FVH_REVISION,
     {{static_cast<UINT32>(VARIABLE_FV_LENGTH / QEMU_FLASH_BLOCK_SIZE), QEMU_FLASH_BLOCK_SIZE}}},
    {0, 0}};
BOOLEAN mChecksumSet = FALSE;

// Adds little-endian 16-bit words modulo 0x10000. A last odd byte is not counted, which is why
// ValidateFvHeader refuses odd lengths before it sums.
UINT16 Sum16(const VOID* Buffer, UINTN Length) {
    const auto* Bytes = static_cast<const UINT8*>(Buffer);
    UINT16 Sum = 0;
    for (UINTN Index = 0; Index + 1 < Length; Index += 2) {
        Sum = static_cast<UINT16>(Sum + (Bytes[Index] | (Bytes[Index + 1] << 8)));
    }
    return Sum;
}

} // namespace

EFI_STATUS GetFvbInfo(IN UINT64 FvLength, OUT EFI_FIRMWARE_VOLUME_HEADER** FvbInfo) {
    if (FvLength != mPlatformFvbMediaInfo.FvLength) {
        return EFI_NOT_FOUND;
    }
    EFI_FIRMWARE_VOLUME_HEADER* Header = &mPlatformFvbMediaInfo.FvbInfo;
    if (!mChecksumSet) {
        Header->Checksum = 0;
        // Makes the header's words add up to 0: a sum of 0x1234 gives the checksum 0xEDCC. The
        // field is zeroed first so that it does not count itself.
        Header->Checksum = static_cast<UINT16>(0x10000 - Sum16(Header, Header->HeaderLength));
        mChecksumSet = TRUE;
    }
    *FvbInfo = Header;
    return EFI_SUCCESS;
}

// HeaderLength must reach at least to BlockMap, or the unsigned subtraction wraps. For the
// template, (72 - 56) / 8 = 2 entries: the first gives 132 blocks and 0x84000 bytes, the second
// ends the map, and the byte total equals FvLength.
BOOLEAN FvBlockMapCount(IN CONST EFI_FIRMWARE_VOLUME_HEADER* Header, OUT UINT64* Blocks) {
    *Blocks = 0;
    UINT64 Bytes = 0;
    const UINTN Entries = (Header->HeaderLength - offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) /
                          sizeof(EFI_FV_BLOCK_MAP_ENTRY);
    for (UINTN Index = 0; Index < Entries; ++Index) {
        const EFI_FV_BLOCK_MAP_ENTRY& Entry = Header->BlockMap[Index];
        if (Entry.NumBlocks == 0 || Entry.Length == 0) {
            // Only an entry with both fields zero ends the map; one with a single zero field makes
            // it invalid.
            return Entry.NumBlocks == 0 && Entry.Length == 0 && Bytes == Header->FvLength ? TRUE : FALSE;
        }
        *Blocks += Entry.NumBlocks;
        // Widened before multiplying, since a 32-bit product could wrap and match FvLength by
        // accident.
        Bytes += static_cast<UINT64>(Entry.NumBlocks) * Entry.Length;
    }
    return FALSE; // no terminating entry inside the header
}

EFI_STATUS ValidateFvHeader(IN CONST EFI_FIRMWARE_VOLUME_HEADER* Header) {
    if (Header->Revision != EFI_FVH_REVISION || Header->Signature != EFI_FVH_SIGNATURE ||
        Header->FvLength == MAX_UINT64 || (Header->HeaderLength & 1) != 0) {
        return EFI_NOT_FOUND;
    }
    const UINT16 Sum = Sum16(Header, Header->HeaderLength);
    if (Sum != 0) {
        // Sum already includes the stored checksum, so subtracting it gives the right value:
        // stored 0x1000 with a sum of 3 gives 0x0FFD.
        const UINT16 Expected = static_cast<UINT16>((Header->Checksum + 0x10000u - Sum) & 0xFFFF);
        DEBUG((DEBUG_INFO, "FV@%p Checksum is 0x%x, expected 0x%x\n", Header, Header->Checksum, Expected));
        return EFI_VOLUME_CORRUPTED;
    }
    // The variable volume, and a block map that describes exactly its bytes: the block count bounds every
    // block number the services accept.
    UINT64 Blocks = 0;
    if (Header->FvLength != VARIABLE_FV_LENGTH || Header->BlockMap[0].Length != QEMU_FLASH_BLOCK_SIZE ||
        !FvBlockMapCount(Header, &Blocks)) {
        return EFI_VOLUME_CORRUPTED;
    }
    return EFI_SUCCESS;
}
