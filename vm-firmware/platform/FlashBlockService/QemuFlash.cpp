// The flash device's command layer: array reads, byte programs and block erases through MMIO, the status
// read after each operation, and the probe that tells flash from ROM and RAM.
#include "FlashBlockService.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PcdLib.h"

namespace {

// The part of [Offset, Offset + *NumBytes) that lies inside one block: *NumBytes is cut to it, and a range
// that went past the block's end gives EFI_BAD_BUFFER_SIZE (the firmware-volume-block rule).
EFI_STATUS ClipToBlock(UINTN Offset, UINTN* NumBytes) {
    if (Offset >= QEMU_FLASH_BLOCK_SIZE) {
        *NumBytes = 0;
        return EFI_BAD_BUFFER_SIZE;
    }
    if (*NumBytes > QEMU_FLASH_BLOCK_SIZE - Offset) {
        *NumBytes = QEMU_FLASH_BLOCK_SIZE - Offset;
        return EFI_BAD_BUFFER_SIZE;
    }
    return EFI_SUCCESS;
}

// After an operation: the status once; an error in it is cleared and reported. Read-array mode again.
EFI_STATUS OperationStatus(UINT64 Address, UINT8 ErrorBits) {
    MmioStore8(Address, READ_STATUS_CMD);
    const UINT8 Status = MmioLoad8(Address);
    EFI_STATUS Result = EFI_SUCCESS;
    if ((Status & ErrorBits) != 0) {
        MmioStore8(Address, CLEAR_STATUS_CMD);
        Result = EFI_DEVICE_ERROR;
    }
    MmioStore8(Address, READ_ARRAY_CMD);
    return Result;
}

BOOLEAN SevEsActive() {
    const UINT64 Attribute = LibPcdGet64(PCD_CONFIDENTIAL_GUEST_ATTRIBUTE);
    const UINT64 Mode = Attribute & 0xFF;
    return CcGuestIsSev() && (Mode == 1 || Mode == 2) ? TRUE : FALSE;
}

} // namespace

UINT64 QemuFlashAddress(IN EFI_LBA Lba, IN UINTN Offset) {
    return QEMU_FLASH_BASE + Lba * QEMU_FLASH_BLOCK_SIZE + Offset;
}

EFI_STATUS QemuFlashRead(IN EFI_LBA Lba, IN UINTN Offset, IN OUT UINTN* NumBytes, OUT UINT8* Buffer) {
    if (Lba >= QEMU_FLASH_BLOCKS) {
        return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS Status = ClipToBlock(Offset, NumBytes);
    const UINT64 Address = QemuFlashAddress(Lba, Offset);
    UINTN Index = 0;
    // Whole aligned words where the range allows: the same bytes in fewer array reads.
    for (; Index < *NumBytes && ((Address + Index) & 7) != 0; ++Index) {
        Buffer[Index] = MmioLoad8(Address + Index);
    }
    for (; Index + 8 <= *NumBytes; Index += 8) {
        const UINT64 Word = MmioLoad64(Address + Index);
        for (UINTN Byte = 0; Byte < 8; ++Byte) {
            Buffer[Index + Byte] = static_cast<UINT8>(Word >> (8 * Byte));
        }
    }
    for (; Index < *NumBytes; ++Index) {
        Buffer[Index] = MmioLoad8(Address + Index);
    }
    return Status;
}

EFI_STATUS QemuFlashWrite(IN EFI_LBA Lba, IN UINTN Offset, IN OUT UINTN* NumBytes, IN CONST UINT8* Buffer) {
    if (Lba >= QEMU_FLASH_BLOCKS) {
        return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS Clip = ClipToBlock(Offset, NumBytes);
    const UINT64 Address = QemuFlashAddress(Lba, Offset);
    for (UINTN Index = 0; Index < *NumBytes; ++Index) {
        MmioStore8(Address + Index, WRITE_BYTE_CMD);
        MmioStore8(Address + Index, Buffer[Index]);
    }
    if (*NumBytes == 0) {
        return Clip;
    }
    const EFI_STATUS Status = OperationStatus(Address + *NumBytes - 1, FLASH_STATUS_PROGRAM_ERROR);
    return EFI_ERROR(Status) ? Status : Clip;
}

EFI_STATUS QemuFlashEraseBlocks(IN EFI_LBA Lba, IN UINTN Count) {
    for (UINTN Index = 0; Index < Count; ++Index) {
        if (Lba + Index >= QEMU_FLASH_BLOCKS) {
            return EFI_INVALID_PARAMETER;
        }
        const UINT64 Address = QemuFlashAddress(Lba + Index, 0);
        MmioStore8(Address, BLOCK_ERASE_CMD);
        MmioStore8(Address, BLOCK_ERASE_CONFIRM_CMD);
    }
    return Count == 0 ? EFI_SUCCESS : OperationStatus(QemuFlashAddress(Lba, 0), FLASH_STATUS_ERASE_ERROR);
}

BOOLEAN QemuFlashDetected() {
    // A byte of block 0 that reads back differently from each command the probe writes.
    UINT64 Probe = 0;
    BOOLEAN Found = FALSE;
    for (UINTN Offset = 0; Offset < QEMU_FLASH_BLOCK_SIZE; ++Offset) {
        const UINT8 Value = MmioLoad8(QEMU_FLASH_BASE + Offset);
        if ((Value & 0xDF) != CLEAR_STATUS_CMD && Value != 0) {
            Probe = QEMU_FLASH_BASE + Offset;
            Found = TRUE;
            break;
        }
    }
    if (!Found) {
        DEBUG((DEBUG_INFO, "QEMU Flash: Failed to find probe location\n"));
        return FALSE;
    }
    DEBUG((DEBUG_INFO, "QEMU Flash: Attempting flash detection at %p\n", reinterpret_cast<VOID*>(Probe)));
    if (SevEsActive()) {
        DEBUG((DEBUG_INFO, "QEMU Flash: SEV-ES enabled, assuming FD behaves as FLASH\n"));
        return TRUE;
    }
    const UINT8 Original = MmioLoad8(Probe);
    BOOLEAN Detected = FALSE;
    MmioStore8(Probe, CLEAR_STATUS_CMD);
    UINT8 Value = MmioLoad8(Probe);
    if (Original != CLEAR_STATUS_CMD && Value == CLEAR_STATUS_CMD) {
        DEBUG((DEBUG_INFO, "QemuFlashDetected => FD behaves as RAM\n"));
        MmioStore8(Probe, Original);
    } else {
        MmioStore8(Probe, READ_STATUS_CMD);
        Value = MmioLoad8(Probe);
        if (Value == Original) {
            DEBUG((DEBUG_INFO, "QemuFlashDetected => FD behaves as ROM\n"));
        } else if (Value == READ_STATUS_CMD) {
            DEBUG((DEBUG_INFO, "QemuFlashDetected => FD behaves as RAM\n"));
            MmioStore8(Probe, Original);
        } else if (Value == CLEARED_ARRAY_STATUS) {
            // Programming the byte it holds changes nothing, and tells a write-protected device.
            MmioStore8(Probe, WRITE_BYTE_CMD);
            MmioStore8(Probe, Original);
            MmioStore8(Probe, READ_STATUS_CMD);
            Value = MmioLoad8(Probe);
            MmioStore8(Probe, READ_ARRAY_CMD);
            if ((Value & FLASH_STATUS_PROGRAM_ERROR) != 0) {
                DEBUG((DEBUG_INFO, "QemuFlashDetected => FD behaves as FLASH, write-protected\n"));
            } else {
                DEBUG((DEBUG_INFO, "QemuFlashDetected => FD behaves as FLASH, writable\n"));
                Detected = TRUE;
            }
        }
    }
    DEBUG((DEBUG_INFO, "QemuFlashDetected => %a\n", Detected ? "Yes" : "No"));
    return Detected;
}
