// EFI_SMM_CPU_PROTOCOL: the registers a processor saved when it entered SMM, by PI register number,
// translated to the AMD64 save-state map at SMBASE + 0xFC00.
#include "Library/BaseMemoryLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmServicesTableLib.h"
#include "SecureModeCores.h"

namespace {

// Serves reads and writes of the registers in a processor's SMM save state. A register number is
// turned by GetRegisterIndex into a row of mSmmCpuWidthOffset, which gives the width, the offsets
// of the two halves and whether writing is allowed. Reads go from SmmReadSaveState through
// SaveStateRegisterRead, which handles the LMA and IO pseudo-registers itself, to
// SaveStateFieldCopy. SmmWriteSaveState does its own lookup and copies in the other direction. The
// processor index is checked at these two entry points, and the helpers below rely on that.
struct CPU_SMM_SAVE_STATE_LOOKUP_ENTRY {
    UINT8 Width32;
    UINT8 Width64;
    UINT16 Offset32;
    UINT16 Offset64Lo;
    UINT16 Offset64Hi;
    BOOLEAN Writeable;
};

// Fills Offset64Hi in rows at most four bytes wide. It is never used as an offset, because a copy
// reaches the high half only when Width exceeds 4, and such a width is refused for these rows.
constexpr UINT16 kNone = 0;

// Index 0: not found; 1: the SMM revision identifier; then the three ranges of register numbers.
constexpr CPU_SMM_SAVE_STATE_LOOKUP_ENTRY mSmmCpuWidthOffset[] = {
    {0, 0, 0, 0, 0, FALSE},         // 0 reserved
    {0, 4, 0, 0x2FC, kNone, FALSE}, // 1 SMM revision identifier
    {0, 8, 0, 0x268, 0x26C, FALSE}, // 2 GDTBASE
    {0, 8, 0, 0x288, 0x28C, FALSE}, // 3 IDTBASE
    {0, 8, 0, 0x278, 0x27C, FALSE}, // 4 LDTBASE
    {0, 2, 0, 0x264, kNone, FALSE}, // 5 GDTLIMIT
    {0, 2, 0, 0x284, kNone, FALSE}, // 6 IDTLIMIT
    {0, 4, 0, 0x274, kNone, FALSE}, // 7 LDTLIMIT
    {0, 0, 0, 0, 0, FALSE},         // 8 LDTINFO
    {0, 2, 0, 0x200, kNone, FALSE}, // 9 ES
    {0, 2, 0, 0x210, kNone, FALSE}, // 10 CS
    {0, 2, 0, 0x220, kNone, FALSE}, // 11 SS
    {0, 2, 0, 0x230, kNone, FALSE}, // 12 DS
    {0, 2, 0, 0x240, kNone, FALSE}, // 13 FS
    {0, 2, 0, 0x250, kNone, FALSE}, // 14 GS
    {0, 2, 0, 0x270, kNone, FALSE}, // 15 LDTR_SEL
    {0, 2, 0, 0x290, kNone, FALSE}, // 16 TR_SEL
    {0, 8, 0, 0x360, 0x364, FALSE}, // 17 DR7
    {0, 8, 0, 0x368, 0x36C, FALSE}, // 18 DR6
    {0, 8, 0, 0x3B8, 0x3BC, TRUE},  // 19 R8
    {0, 8, 0, 0x3B0, 0x3B4, TRUE},  // 20 R9
    {0, 8, 0, 0x3A8, 0x3AC, TRUE},  // 21 R10
    {0, 8, 0, 0x3A0, 0x3A4, TRUE},  // 22 R11
    {0, 8, 0, 0x398, 0x39C, TRUE},  // 23 R12
    {0, 8, 0, 0x390, 0x394, TRUE},  // 24 R13
    {0, 8, 0, 0x388, 0x38C, TRUE},  // 25 R14
    {0, 8, 0, 0x380, 0x384, TRUE},  // 26 R15
    {0, 8, 0, 0x3F8, 0x3FC, TRUE},  // 27 RAX
    {0, 8, 0, 0x3E0, 0x3E4, TRUE},  // 28 RBX
    {0, 8, 0, 0x3F0, 0x3F4, TRUE},  // 29 RCX
    {0, 8, 0, 0x3E8, 0x3EC, TRUE},  // 30 RDX
    {0, 8, 0, 0x3D8, 0x3DC, TRUE},  // 31 RSP
    {0, 8, 0, 0x3D0, 0x3D4, TRUE},  // 32 RBP
    {0, 8, 0, 0x3C8, 0x3CC, TRUE},  // 33 RSI
    {0, 8, 0, 0x3C0, 0x3C4, TRUE},  // 34 RDI
    {0, 8, 0, 0x378, 0x37C, TRUE},  // 35 RIP
    {0, 8, 0, 0x370, 0x374, TRUE},  // 36 RFLAGS
    {0, 8, 0, 0x358, 0x35C, FALSE}, // 37 CR0
    {0, 8, 0, 0x350, 0x354, FALSE}, // 38 CR3
    {0, 8, 0, 0x348, 0x34C, FALSE}, // 39 CR4
};

struct CPU_SMM_SAVE_STATE_REGISTER_RANGE {
    UINT32 Start;
    UINT32 End;
    UINTN Length;
};

// Length must equal End - Start + 1, as in 46 - 20 + 1 = 27, and the ranges must follow the order
// of the table rows. The lengths 7 + 27 + 4 plus the two leading rows make the table's 40 entries.
constexpr CPU_SMM_SAVE_STATE_REGISTER_RANGE mSmmCpuRegisterRanges[] = {{4, 10, 7}, {20, 46, 27}, {51, 54, 4}};

// GetRegisterIndex starts its results at 2, so this row can be reached only by code that names it.
constexpr UINTN kRevisionIndex = 1;
constexpr UINT32 kIoTrapOffset = 0x2C0;
constexpr UINT32 kMinimumIoRevision = 0x30064;

// Adds up the lengths of the ranges before the matching one. Register 38 lies in the second range,
// so its row is 38 - 20 + (2 + 7) = 27, RAX. A number in a gap, such as 11, yields 0, which
// callers treat as not found.
UINTN GetRegisterIndex(EFI_SMM_SAVE_STATE_REGISTER Register) {
    UINTN Offset = 2;
    for (const CPU_SMM_SAVE_STATE_REGISTER_RANGE& Range : mSmmCpuRegisterRanges) {
        if (Register >= Range.Start && Register <= Range.End) {
            return Register - Range.Start + Offset;
        }
        Offset += Range.Length;
    }
    return 0;
}

// The table offsets count from this pointer. The highest field ends at 0x3FC + 4 = 0x400, the size
// of the map. CpuIndex must already be within bounds.
UINT8* SaveStateOf(UINTN CpuIndex) {
    return static_cast<UINT8*>(gSmst->CpuSaveState[CpuIndex]);
}

EFI_STATUS SaveStateFieldCopy(UINTN CpuIndex, UINTN Index, UINTN Width, VOID* Buffer) {
    const CPU_SMM_SAVE_STATE_LOOKUP_ENTRY& Entry = mSmmCpuWidthOffset[Index];
    // LDTINFO has a valid row but no width, so it is reported as not found here and not by the
    // index lookup.
    if (Entry.Width64 == 0) {
        return EFI_NOT_FOUND;
    }
    if (Width > Entry.Width64) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT8* Map = SaveStateOf(CpuIndex);
    // The halves are copied separately, so the table need not keep them adjacent. A read of RAX
    // with Width 8 takes four bytes at 0x3F8 and four at 0x3FC; Width 2 takes just the two lowest
    // bytes.
    CopyMem(Buffer, Map + Entry.Offset64Lo, Width < 4 ? Width : 4);
    if (Width > 4) {
        CopyMem(static_cast<UINT8*>(Buffer) + 4, Map + Entry.Offset64Hi, Width - 4);
    }
    return EFI_SUCCESS;
}

EFI_STATUS SaveStateRegisterRead(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                 VOID* Buffer) {
    // The answer is a constant and the map is not consulted, but the width must still be exactly
    // one byte.
    if (Register == EFI_SMM_SAVE_STATE_REGISTER_LMA) {
        if (Width != 1) {
            return EFI_INVALID_PARAMETER;
        }
        *static_cast<UINT8*>(Buffer) = EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT;
        return EFI_SUCCESS;
    }
    if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
        UINT32 Revision = 0;
        SaveStateFieldCopy(CpuIndex, kRevisionIndex, sizeof(Revision), &Revision);
        UINT32 IoTrap = 0;
        CopyMem(&IoTrap, SaveStateOf(CpuIndex) + kIoTrapOffset, sizeof(IoTrap));
        // The trap word is meaningful only from this revision on and with bit 1 set; otherwise the
        // SMI has no I/O access to report.
        if (Revision < kMinimumIoRevision || (IoTrap & BIT1) == 0) {
            return EFI_NOT_FOUND;
        }
        // The structure is written whole, so the buffer must have room for all of it. A trap word
        // of 0x03F80013 decodes to port 0x3F8, one byte wide (bit 4), input (bit 0).
        auto* IoInfo = static_cast<EFI_SMM_SAVE_STATE_IO_INFO*>(Buffer);
        // RAX is later copied in only DataWidth bytes, so clearing first leaves the upper bytes of
        // IoData zero.
        ZeroMem(IoInfo, sizeof(*IoInfo));
        IoInfo->IoPort = static_cast<UINT16>(IoTrap >> 16);
        UINTN DataWidth = 4;
        if ((IoTrap & BIT4) != 0) {
            IoInfo->IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8;
            DataWidth = 1;
        } else if ((IoTrap & BIT5) != 0) {
            IoInfo->IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16;
            DataWidth = 2;
        } else {
            IoInfo->IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32;
        }
        IoInfo->IoType =
            (IoTrap & BIT0) != 0 ? EFI_SMM_SAVE_STATE_IO_TYPE_INPUT : EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT;
        // This recurses once only, since RAX is an ordinary table register.
        return SaveStateRegisterRead(CpuIndex, EFI_SMM_SAVE_STATE_REGISTER_RAX, DataWidth, &IoInfo->IoData);
    }
    const UINTN Index = GetRegisterIndex(Register);
    if (Index == 0) {
        return EFI_NOT_FOUND;
    }
    return SaveStateFieldCopy(CpuIndex, Index, Width, Buffer);
}

EFI_STATUS EFIAPI SmmReadSaveState(IN CONST EFI_SMM_CPU_PROTOCOL*, IN UINTN Width,
                                   IN EFI_SMM_SAVE_STATE_REGISTER Register, IN UINTN CpuIndex,
                                   OUT VOID* Buffer) {
    if (CpuIndex >= gSmst->NumberOfCpus || Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // Keeps the processor from using CpuIndex speculatively in the array accesses below before the
    // bound check has resolved.
    SpeculationBarrier();
    const BOOLEAN Present = *mSmmMpSyncData->CpuData[CpuIndex].Present;
    // The processor ID is not part of the save-state map and comes from ProcessorInfo. An absent
    // processor gives EFI_NOT_FOUND here but EFI_INVALID_PARAMETER for other registers.
    if (Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) {
        if (Width != sizeof(UINT64)) {
            return EFI_INVALID_PARAMETER;
        }
        if (!Present) {
            return EFI_NOT_FOUND;
        }
        *static_cast<UINT64*>(Buffer) = gSmmCpuPrivate->ProcessorInfo[CpuIndex].ProcessorId;
        return EFI_SUCCESS;
    }
    if (!Present) {
        return EFI_INVALID_PARAMETER;
    }
    return SaveStateRegisterRead(CpuIndex, Register, Width, Buffer);
}

EFI_STATUS EFIAPI SmmWriteSaveState(IN CONST EFI_SMM_CPU_PROTOCOL*, IN UINTN Width,
                                    IN EFI_SMM_SAVE_STATE_REGISTER Register, IN UINTN CpuIndex,
                                    IN CONST VOID* Buffer) {
    if (CpuIndex >= gSmst->NumberOfCpus || Buffer == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    SpeculationBarrier();
    // Such writes are accepted and dropped: the caller sees success and nothing changes.
    if (Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID || Register == EFI_SMM_SAVE_STATE_REGISTER_LMA) {
        return EFI_SUCCESS;
    }
    if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
        return EFI_NOT_FOUND;
    }
    const UINTN Index = GetRegisterIndex(Register);
    if (Index == 0) {
        return EFI_NOT_FOUND;
    }
    const CPU_SMM_SAVE_STATE_LOOKUP_ENTRY& Entry = mSmmCpuWidthOffset[Index];
    // Tested before the width, so descriptor, segment, debug and control registers return
    // EFI_UNSUPPORTED whatever Width is.
    if (!Entry.Writeable) {
        return EFI_UNSUPPORTED;
    }
    if (Entry.Width64 == 0) {
        return EFI_NOT_FOUND;
    }
    if (Width > Entry.Width64) {
        return EFI_INVALID_PARAMETER;
    }
    UINT8* Map = SaveStateOf(CpuIndex);
    // A narrow write replaces only the low bytes. Writing four bytes to RAX leaves the saved high
    // half as it was, with no zero extension.
    CopyMem(Map + Entry.Offset64Lo, Buffer, Width < 4 ? Width : 4);
    if (Width > 4) {
        CopyMem(Map + Entry.Offset64Hi, static_cast<const UINT8*>(Buffer) + 4, Width - 4);
    }
    return EFI_SUCCESS;
}

} // namespace

EFI_SMM_CPU_PROTOCOL mSmmCpu = {SmmReadSaveState, SmmWriteSaveState};
