// The instruction decoder of the confidential-guest exception handlers: enough of the x86-64 encoding to
// emulate what raised a #VC or #VE (port I/O, MMIO moves, MSR and CPUID), starting at the faulting RIP in
// 64-bit mode with operand size 32 and address size 64.
#pragma once

#include "Protocol/DebugSupport.h"

inline constexpr UINTN CC_INSTRUCTION_MAX_BYTES = 15;

struct CC_INSTRUCTION_DATA {
    const UINT8* Begin;
    const UINT8* End; // the next byte to read
    UINTN Length;     // bytes consumed: prefixes, opcode, ModRM, SIB, displacement, immediate
    UINT8 OpCode[2];
    UINTN OpCodeSize; // 1, or 2 after 0x0F
    // Prefixes.
    BOOLEAN OperandSizeOverride; // 0x66
    BOOLEAN AddressSizeOverride; // 0x67
    BOOLEAN RepPrefix;           // 0xF3
    BOOLEAN RepnzPrefix;         // 0xF2
    UINT8 Segment;               // 0x64 FS, 0x65 GS, else 0
    BOOLEAN RexPresent;
    UINT8 RexW, RexR, RexX, RexB;
    UINTN DataSize;    // operand size: 1, 2, 4 or 8 (2 and 4 as the prefixes say; 1 set by handlers)
    UINTN AddressSize; // 2? no: 4 or 8
    // ModRM and SIB, once read.
    BOOLEAN ModRmPresent;
    UINT8 Mod, Reg, Rm; // Reg and Rm with their extension bits
    BOOLEAN SibPresent;
    UINT8 Scale, Index, Base;
    INT64 Displacement;
    UINT64 Immediate;
    UINTN ImmediateSize;
    // The memory operand (when ModRM names memory) and the register operands.
    UINT64 EffectiveAddress;
    BOOLEAN RipRelative;
};

// Reads the prefixes and the opcode at RIP. EFI_ABORTED after sixteen prefix bytes in a row.
EFI_STATUS EFIAPI CcDecodePrefixesAndOpcode(IN CONST UINT8* Rip, IN UINTN Available,
                                            OUT CC_INSTRUCTION_DATA* Data);
// Reads ModRM, SIB and the displacement, and works out the memory operand from the context's registers.
// EFI_INVALID_PARAMETER when the bytes end first.
EFI_STATUS EFIAPI CcDecodeModRm(IN OUT CC_INSTRUCTION_DATA* Data, IN CONST EFI_SYSTEM_CONTEXT_X64* Context,
                                IN UINTN Available);
// Reads an immediate of Size bytes (sign-extended to 64 bits when Size is below 8).
EFI_STATUS EFIAPI CcDecodeImmediate(IN OUT CC_INSTRUCTION_DATA* Data, IN UINTN Size, IN UINTN Available);
// The RIP-relative address is counted from the end of the instruction: fixed once the immediate is read.
VOID EFIAPI CcDecodeFinish(IN OUT CC_INSTRUCTION_DATA* Data, IN UINT64 Rip);
// The register numbered 0-15 (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15) in the context.
UINT64* EFIAPI CcRegisterPointer(IN EFI_SYSTEM_CONTEXT_X64* Context, IN UINTN Register);

// An MMIO move decoded: its direction, size and address, and for a read where the result goes.
enum class CC_MMIO_EXTEND : UINT8 { None, Zero, Sign };
struct CC_MMIO_ACCESS {
    BOOLEAN Write;
    UINTN Size;            // bytes moved on the bus
    UINT64 Address;        // the effective address
    UINT64 Value;          // a write's data
    UINT64* Destination;   // a read's register
    UINTN DestinationSize; // the register's operand size
    BOOLEAN HighByte;      // AH, CH, DH, BH (a byte register without a register-extension prefix)
    CC_MMIO_EXTEND Extend;
};

// Decodes an MMIO move at RIP (the opcodes 88, 89, 8A, 8B, A0-A3, C6, C7, 0F B6, B7, BE, BF).
// EFI_UNSUPPORTED for any other opcode, EFI_INVALID_PARAMETER for a register operand or bytes that end.
EFI_STATUS EFIAPI CcDecodeMmio(IN CONST UINT8* Rip, IN UINTN Available, IN EFI_SYSTEM_CONTEXT_X64* Context,
                               OUT CC_INSTRUCTION_DATA* Data, OUT CC_MMIO_ACCESS* Access);
// Stores a read's value into its register as the instruction does.
VOID EFIAPI CcMmioComplete(IN CONST CC_MMIO_ACCESS* Access, IN UINT64 Value);
