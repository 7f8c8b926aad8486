// MMIO moves: which access an instruction makes and where a read's value goes.
#include "Library/BaseMemoryLib.h"
#include "Library/CcInstructionDecoder.h"

namespace {

// All ones over Size bytes: 1 gives 0xFF. Size 8 is kept apart because a shift by 64 is undefined.
UINT64 Mask(UINTN Size) {
    return Size >= 8 ? ~0ull : (1ull << (8 * Size)) - 1;
}

// A byte register without a register-extension prefix: 4-7 name AH, CH, DH, BH.
UINT64* ByteRegister(EFI_SYSTEM_CONTEXT_X64* Context, const CC_INSTRUCTION_DATA* Data, UINT8 Register,
                     BOOLEAN* High) {
    *High = !Data->RexPresent && Register >= 4 && Register <= 7 ? TRUE : FALSE;
    // The high bytes lie in the first four registers: number 7 (BH) gives RBX with *High set, and
    // the caller must move the value by 8 bits.
    return CcRegisterPointer(Context, *High ? Register - 4 : Register);
}

} // namespace

// Fills Access without making the access or changing a register. A store's data is ready in Value;
// a load's target is in Destination, for CcMmioComplete to fill once the value is known. Opcodes
// outside the handled moves give EFI_UNSUPPORTED.
EFI_STATUS EFIAPI CcDecodeMmio(IN CONST UINT8* Rip, IN UINTN Available, IN EFI_SYSTEM_CONTEXT_X64* Context,
                               OUT CC_INSTRUCTION_DATA* Data, OUT CC_MMIO_ACCESS* Access) {
    ZeroMem(Access, sizeof(*Access));
    EFI_STATUS Status = CcDecodePrefixesAndOpcode(Rip, Available, Data);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const UINT8 Op = Data->OpCode[0];
    const UINT8 Op2 = Data->OpCodeSize == 2 ? Data->OpCode[1] : 0;
    const BOOLEAN ModRmForm = Op == 0x88 || Op == 0x89 || Op == 0x8A || Op == 0x8B || Op == 0xC6 ||
                              Op == 0xC7 ||
                              (Op == 0x0F && (Op2 == 0xB6 || Op2 == 0xB7 || Op2 == 0xBE || Op2 == 0xBF));
    const BOOLEAN Moffs = Op >= 0xA0 && Op <= 0xA3;
    if (!ModRmForm && !Moffs) {
        return EFI_UNSUPPORTED;
    }
    if (Moffs) {
        INT64 Address = 0;
        // Decoding on a copy leaves *Data as it was if the address bytes run out.
        CC_INSTRUCTION_DATA Copy = *Data;
        if (EFI_ERROR(CcDecodeImmediate(&Copy, Data->AddressSize, Available))) {
            return EFI_INVALID_PARAMETER;
        }
        // The address was read as a signed immediate; the mask undoes the extension, so a 4-byte
        // 0xFEC00000 does not become 0xFFFFFFFFFEC00000.
        Address = static_cast<INT64>(Copy.Immediate & Mask(Data->AddressSize));
        *Data = Copy;
        Data->ImmediateSize = 0;
        Data->EffectiveAddress = static_cast<UINT64>(Address);
        Access->Address = Data->EffectiveAddress;
        // Even opcodes (A0, A2) move one byte.
        Access->Size = (Op & 1) == 0 ? 1 : Data->DataSize;
        Access->Write = Op >= 0xA2 ? TRUE : FALSE;
        if (Access->Write) {
            Access->Value = Context->Rax & Mask(Access->Size);
        } else {
            Access->Destination = &Context->Rax;
            Access->DestinationSize = Access->Size;
        }
        return EFI_SUCCESS;
    }
    Status = CcDecodeModRm(Data, Context, Available);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if (Data->Mod == 3) {
        return EFI_INVALID_PARAMETER; // a register operand addresses no memory
    }
    switch (Op) {
    case 0x88:
    case 0x89: {
        Access->Write = TRUE;
        Access->Size = Op == 0x88 ? 1 : Data->DataSize;
        BOOLEAN High = FALSE;
        const UINT64 Source = Op == 0x88 ? *ByteRegister(Context, Data, Data->Reg, &High)
                                         : *CcRegisterPointer(Context, Data->Reg);
        // With RAX = 0x1234, a store of AH takes 0x12.
        Access->Value = (High ? Source >> 8 : Source) & Mask(Access->Size);
        break;
    }
    case 0xC6:
    case 0xC7: {
        Access->Write = TRUE;
        Access->Size = Op == 0xC6 ? 1 : Data->DataSize;
        const UINTN ImmediateSize = Op == 0xC6 ? 1 : (Access->Size == 8 ? 4 : Access->Size);
        if (EFI_ERROR(CcDecodeImmediate(Data, ImmediateSize, Available))) {
            return EFI_INVALID_PARAMETER;
        }
        Access->Value = Data->Immediate & Mask(Access->Size); // a 4-byte immediate sign-extended to 8 bytes
        break;
    }
    case 0x8A:
    case 0x8B:
        Access->Size = Op == 0x8A ? 1 : Data->DataSize;
        Access->DestinationSize = Access->Size;
        Access->Destination = Op == 0x8A ? ByteRegister(Context, Data, Data->Reg, &Access->HighByte)
                                         : CcRegisterPointer(Context, Data->Reg);
        break;
    default: // 0F B6, B7, BE, BF
        Access->Size = (Op2 == 0xB6 || Op2 == 0xBE) ? 1 : 2;
        // The load is 1 or 2 bytes wide, while the register written has the operand size.
        Access->DestinationSize = Data->DataSize;
        Access->Destination = CcRegisterPointer(Context, Data->Reg);
        Access->Extend = (Op2 == 0xB6 || Op2 == 0xB7) ? CC_MMIO_EXTEND::Zero : CC_MMIO_EXTEND::Sign;
        break;
    }
    // Comes after the switch because C6 and C7 still add immediate bytes to Length, and a
    // RIP-relative address counts from the instruction's end.
    CcDecodeFinish(Data, reinterpret_cast<UINT64>(Rip));
    Access->Address = Data->EffectiveAddress;
    return EFI_SUCCESS;
}

// Access must come from a successful CcDecodeMmio. For a store Destination is null and nothing
// happens.
VOID EFIAPI CcMmioComplete(IN CONST CC_MMIO_ACCESS* Access, IN UINT64 Value) {
    if (Access->Destination == NULL) {
        return;
    }
    Value &= Mask(Access->Size);
    // Sign extension starts at the top bit of the loaded size: byte 0x80 becomes
    // 0xFFFFFFFFFFFFFF80, of which a 4-byte destination then keeps 0xFFFFFF80.
    if (Access->Extend == CC_MMIO_EXTEND::Sign && (Value & (1ull << (8 * Access->Size - 1))) != 0) {
        Value |= ~Mask(Access->Size);
    }
    UINT64& Register = *Access->Destination;
    if (Access->HighByte) {
        Register = (Register & ~0xFF00ull) | ((Value & 0xFF) << 8);
    } else if (Access->DestinationSize == 4) {
        Register = Value & 0xFFFFFFFFull; // a 32-bit destination clears the upper half
    } else if (Access->DestinationSize == 8) {
        Register = Value;
    } else {
        // 1- and 2-byte destinations keep the other bits: 0x11223344 loaded with the 2-byte 0xABCD
        // becomes 0x1122ABCD.
        const UINT64 M = Mask(Access->DestinationSize);
        Register = (Register & ~M) | (Value & M);
    }
}
