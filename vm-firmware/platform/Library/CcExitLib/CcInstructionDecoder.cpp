// Decoding the faulting instruction of a #VC or #VE, following the x86-64 encoding rules.
#include "Library/CcInstructionDecoder.h"
#include "Library/BaseMemoryLib.h"

namespace {

// The sixteenth prefix aborts the decode; fifteen bytes are already the longest legal x86
// instruction.
constexpr UINTN kMaxPrefixes = 16;

// Single gate for reading instruction bytes: Length counts the bytes taken and never passes
// Available, so End stays within the caller's bytes. On failure nothing is changed.
BOOLEAN Take(CC_INSTRUCTION_DATA* Data, UINTN Available, UINT8* Byte) {
    if (Data->Length >= Available) {
        return FALSE;
    }
    *Byte = *Data->End;
    ++Data->End;
    ++Data->Length;
    return TRUE;
}

// Reads a little-endian value of Size bytes (1 to 8) and sign-extends it: the single byte 0xF0
// gives -16. Bytes taken before a failure stay taken, but *Value is left alone.
BOOLEAN TakeSigned(CC_INSTRUCTION_DATA* Data, UINTN Available, UINTN Size, INT64* Value) {
    UINT64 Raw = 0;
    for (UINTN Index = 0; Index < Size; ++Index) {
        UINT8 Byte = 0;
        if (!Take(Data, Available, &Byte)) {
            return FALSE;
        }
        Raw |= static_cast<UINT64>(Byte) << (8 * Index);
    }
    // Eight bytes need no extension, and a shift by 64 would be undefined.
    if (Size < 8 && (Raw & (1ull << (8 * Size - 1))) != 0) {
        Raw |= ~0ull << (8 * Size);
    }
    *Value = static_cast<INT64>(Raw);
    return TRUE;
}

} // namespace

// Numbers follow the instruction encoding, where 1 is RCX and 3 is RBX. The pointer leads into the
// saved context, so a write through it changes that register there; only the low four bits of
// Register count.
UINT64* EFIAPI CcRegisterPointer(IN EFI_SYSTEM_CONTEXT_X64* Context, IN UINTN Register) {
    switch (Register & 0xF) {
    case 0:
        return &Context->Rax;
    case 1:
        return &Context->Rcx;
    case 2:
        return &Context->Rdx;
    case 3:
        return &Context->Rbx;
    case 4:
        return &Context->Rsp;
    case 5:
        return &Context->Rbp;
    case 6:
        return &Context->Rsi;
    case 7:
        return &Context->Rdi;
    case 8:
        return &Context->R8;
    case 9:
        return &Context->R9;
    case 10:
        return &Context->R10;
    case 11:
        return &Context->R11;
    case 12:
        return &Context->R12;
    case 13:
        return &Context->R13;
    case 14:
        return &Context->R14;
    default:
        return &Context->R15;
    }
}

EFI_STATUS EFIAPI CcDecodePrefixesAndOpcode(IN CONST UINT8* Rip, IN UINTN Available,
                                            OUT CC_INSTRUCTION_DATA* Data) {
    ZeroMem(Data, sizeof(*Data));
    Data->Begin = Rip;
    Data->End = Rip;
    // Defaults of 64-bit mode: 4-byte operands and 8-byte addresses until a prefix says otherwise.
    Data->DataSize = 4;
    Data->AddressSize = 8;
    UINTN Prefixes = 0;
    for (;;) {
        UINT8 Byte = 0;
        if (!Take(Data, Available, &Byte)) {
            return EFI_INVALID_PARAMETER;
        }
        if (Byte >= 0x40 && Byte <= 0x4F) {
            Data->RexPresent = TRUE;
            Data->RexW = (Byte >> 3) & 1;
            Data->RexR = (Byte >> 2) & 1;
            Data->RexX = (Byte >> 1) & 1;
            Data->RexB = Byte & 1;
            if (Data->RexW) {
                Data->DataSize = 8;
            }
        } else if (Byte == 0x66) {
            Data->OperandSizeOverride = TRUE;
            if (!Data->RexPresent) {
                Data->DataSize = 2;
            }
        } else if (Byte == 0x67) {
            Data->AddressSizeOverride = TRUE;
            Data->AddressSize = 4;
        } else if (Byte == 0x64 || Byte == 0x65) {
            Data->Segment = Byte;
        } else if (Byte == 0xF3) {
            Data->RepPrefix = TRUE;
        } else if (Byte == 0xF2) {
            Data->RepnzPrefix = TRUE;
        } else if (Byte == 0x26 || Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0xF0) {
            // passed over
        } else {
            // The first byte that is no prefix is the opcode; 0x0F announces a second opcode byte.
            Data->OpCode[0] = Byte;
            Data->OpCodeSize = 1;
            if (Byte == 0x0F) {
                if (!Take(Data, Available, &Data->OpCode[1])) {
                    return EFI_INVALID_PARAMETER;
                }
                Data->OpCodeSize = 2;
            }
            return EFI_SUCCESS;
        }
        if (++Prefixes >= kMaxPrefixes) {
            return EFI_ABORTED;
        }
    }
}

// Needs the prefixes decoded first, for the REX bits and the address size. A RIP-relative operand
// gets only its displacement here: its address depends on the full instruction length, so
// CcDecodeFinish sets it after any immediate.
EFI_STATUS EFIAPI CcDecodeModRm(IN OUT CC_INSTRUCTION_DATA* Data, IN CONST EFI_SYSTEM_CONTEXT_X64* Context,
                                IN UINTN Available) {
    UINT8 ModRm = 0;
    if (!Take(Data, Available, &ModRm)) {
        return EFI_INVALID_PARAMETER;
    }
    Data->ModRmPresent = TRUE;
    Data->Mod = (ModRm >> 6) & 3;
    // REX.R supplies the fourth bit: field 1 with REX.R set is register 9.
    Data->Reg = static_cast<UINT8>(((ModRm >> 3) & 7) | (Data->RexR << 3));
    const UINT8 RmLow = ModRm & 7;
    Data->Rm = static_cast<UINT8>(RmLow | (Data->RexB << 3));
    if (Data->Mod == 3) {
        return EFI_SUCCESS; // a register, no address
    }
    auto* Registers = const_cast<EFI_SYSTEM_CONTEXT_X64*>(Context);
    UINT64 Address = 0;
    // Only the low three bits announce a SIB byte, so R12 as a base needs one just as RSP does.
    if (RmLow == 4) {
        UINT8 Sib = 0;
        if (!Take(Data, Available, &Sib)) {
            return EFI_INVALID_PARAMETER;
        }
        Data->SibPresent = TRUE;
        Data->Scale = (Sib >> 6) & 3;
        const UINT8 IndexLow = (Sib >> 3) & 7;
        const UINT8 BaseLow = Sib & 7;
        Data->Index = static_cast<UINT8>(IndexLow | (Data->RexX << 3));
        Data->Base = static_cast<UINT8>(BaseLow | (Data->RexB << 3));
        // Index 4 means no index, but the test uses the REX-extended number, so 12 (R12) still
        // counts as one.
        if (Data->Index != 4) {
            Address += *CcRegisterPointer(Registers, Data->Index) << Data->Scale;
        }
        // No base register here, whatever REX.B says: a 32-bit displacement takes its place and is
        // added below.
        if (Data->Mod == 0 && BaseLow == 5) {
            INT64 Displacement = 0;
            if (!TakeSigned(Data, Available, 4, &Displacement)) {
                return EFI_INVALID_PARAMETER;
            }
            Data->Displacement = Displacement;
        } else {
            Address += *CcRegisterPointer(Registers, Data->Base);
        }
    } else if (Data->Mod == 0 && RmLow == 5) {
        // With mod 0, low bits of 5 mean RIP plus a 32-bit displacement, not RBP or R13.
        INT64 Displacement = 0;
        if (!TakeSigned(Data, Available, 4, &Displacement)) {
            return EFI_INVALID_PARAMETER;
        }
        Data->Displacement = Displacement;
        Data->RipRelative = TRUE;
    } else {
        Address += *CcRegisterPointer(Registers, Data->Rm);
    }
    if (Data->Mod == 1 || Data->Mod == 2) {
        INT64 Displacement = 0;
        const UINTN Size = Data->Mod == 1 ? 1 : (Data->AddressSize == 2 ? 2 : 4);
        if (!TakeSigned(Data, Available, Size, &Displacement)) {
            return EFI_INVALID_PARAMETER;
        }
        Data->Displacement = Displacement;
    }
    if (!Data->RipRelative) {
        Address += static_cast<UINT64>(Data->Displacement);
        // A 0x67 prefix wraps the sum to 32 bits: 0xFFFFFFF0 + 0x20 becomes 0x10.
        if (Data->AddressSize == 4) {
            Address &= 0xFFFFFFFFull;
        }
    }
    Data->EffectiveAddress = Address;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CcDecodeImmediate(IN OUT CC_INSTRUCTION_DATA* Data, IN UINTN Size, IN UINTN Available) {
    INT64 Value = 0;
    if (!TakeSigned(Data, Available, Size, &Value)) {
        return EFI_INVALID_PARAMETER;
    }
    // The value is kept sign-extended; CcDecodeMmio masks it to the size it needs.
    Data->Immediate = static_cast<UINT64>(Value);
    Data->ImmediateSize = Size;
    return EFI_SUCCESS;
}

// Call it last: Length must already cover displacement and immediate, as RIP-relative addresses
// count from the next instruction. A 10-byte instruction at 0x1000 with displacement 0x20
// addresses 0x102A.
VOID EFIAPI CcDecodeFinish(IN OUT CC_INSTRUCTION_DATA* Data, IN UINT64 Rip) {
    if (Data->RipRelative) {
        Data->EffectiveAddress = Rip + Data->Length + static_cast<UINT64>(Data->Displacement);
    }
}
