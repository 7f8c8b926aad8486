// The #VC/#VE instruction decoder against a disassembler (capstone): for a table of MMIO and I/O encodings
// with prefixes, register extensions, SIB bytes, RIP-relative and 16-bit operands, the length, the
// register operand, the immediate and the memory address agree.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <cstring>
#include <vector>

#include "Library/CcInstructionDecoder.h"

namespace {

// Decodes each table row with both the library's decoder and capstone and compares the results;
// two further tests pin down the error codes and the register write-back. Registers gives each
// register its own value, from 0x1000 for number 0 to 0x10F00 for number 15 in steps of 0x1100, so
// a wrong base or index changes the computed address. CapstoneRegister reads the same context
// through the disassembler's register names, which yields the expected address independently of
// the decoder's own calculation.
EFI_SYSTEM_CONTEXT_X64 Registers() {
    EFI_SYSTEM_CONTEXT_X64 c{};
    std::uint64_t value = 0x1000;
    for (unsigned r = 0; r < 16; ++r) {
        *CcRegisterPointer(&c, r) = value;
        value += 0x1100;
    }
    return c;
}

// Both tables follow the hardware numbering that CcRegisterPointer takes, so the index of a match
// is the register number: RBX is 3, not 1. A 32-bit name yields the low half of the register, and
// a register in neither table counts as 0.
std::uint64_t CapstoneRegister(const EFI_SYSTEM_CONTEXT_X64& c, x86_reg reg) {
    static const x86_reg order[16] = {X86_REG_RAX, X86_REG_RCX, X86_REG_RDX, X86_REG_RBX,
                                      X86_REG_RSP, X86_REG_RBP, X86_REG_RSI, X86_REG_RDI,
                                      X86_REG_R8,  X86_REG_R9,  X86_REG_R10, X86_REG_R11,
                                      X86_REG_R12, X86_REG_R13, X86_REG_R14, X86_REG_R15};
    static const x86_reg order32[16] = {X86_REG_EAX,  X86_REG_ECX,  X86_REG_EDX,  X86_REG_EBX,
                                        X86_REG_ESP,  X86_REG_EBP,  X86_REG_ESI,  X86_REG_EDI,
                                        X86_REG_R8D,  X86_REG_R9D,  X86_REG_R10D, X86_REG_R11D,
                                        X86_REG_R12D, X86_REG_R13D, X86_REG_R14D, X86_REG_R15D};
    for (unsigned i = 0; i < 16; ++i) {
        if (order[i] == reg) {
            return *CcRegisterPointer(const_cast<EFI_SYSTEM_CONTEXT_X64*>(&c), i);
        }
        if (order32[i] == reg) {
            return *CcRegisterPointer(const_cast<EFI_SYSTEM_CONTEXT_X64*>(&c), i) & 0xFFFFFFFF;
        }
    }
    return 0;
}

struct Encoding {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
};

// Worked row: in 4F 89 4C EC 80 the REX prefix extends all three register fields. SIB byte EC
// means scale 8, index 13 and base 12, and the last byte is the displacement -0x80. With the
// values from Registers that is 0xDC00 + 0xED00 * 8 - 0x80 = 0x84380.
const Encoding kMmio[] = {
    {"mov [rax], ecx", {0x89, 0x08}},
    {"mov [rax+rcx*4+0x10], edx", {0x89, 0x54, 0x88, 0x10}},
    {"mov [r12+r13*8-0x80], r9 (REX.WRXB)", {0x4F, 0x89, 0x4C, 0xEC, 0x80}},
    {"mov [rbp+0x12345678], bx", {0x66, 0x89, 0x9D, 0x78, 0x56, 0x34, 0x12}},
    {"mov [rip+0x100], eax", {0x89, 0x05, 0x00, 0x01, 0x00, 0x00}},
    {"mov byte [rip-0x20], 0x5A", {0xC6, 0x05, 0xE0, 0xFF, 0xFF, 0xFF, 0x5A}},
    {"mov qword [rdi], -2 (imm32 sign-extended)", {0x48, 0xC7, 0x07, 0xFE, 0xFF, 0xFF, 0xFF}},
    {"mov word [rsi], 0x1234", {0x66, 0xC7, 0x06, 0x34, 0x12}},
    {"mov eax, [rsp]", {0x8B, 0x04, 0x24}},
    {"mov r15, [r13]", {0x4D, 0x8B, 0x7D, 0x00}},
    {"mov ah, [rbx]", {0x8A, 0x23}},
    {"mov sil, [rbx] (REX)", {0x40, 0x8A, 0x33}},
    {"mov eax, [disp32] (SIB, no base)", {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0xFE}},
    {"mov eax, [ecx+edx] (0x67)", {0x67, 0x8B, 0x04, 0x11}},
    {"movzx eax, byte [rdx+1]", {0x0F, 0xB6, 0x42, 0x01}},
    {"movzx ecx, word [r8]", {0x41, 0x0F, 0xB7, 0x08}},
    {"movsx rax, byte [rcx]", {0x48, 0x0F, 0xBE, 0x01}},
    {"movsx edx, word [rax+r11]", {0x42, 0x0F, 0xBF, 0x14, 0x18}},
    {"mov eax, [moffs64]", {0xA1, 0x00, 0x00, 0xE0, 0xFE, 0x00, 0x00, 0x00, 0x00}},
    {"mov [moffs64], al", {0xA2, 0x08, 0x00, 0xE0, 0xFE, 0x00, 0x00, 0x00, 0x00}},
    {"mov gs:[rax], ecx (segment, lock-free prefixes)", {0x65, 0x3E, 0x89, 0x08}},
};

TEST(InstructionDecoderTest, MmioMovesAgreeWithTheDisassembler) {
    csh handle;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    const std::uint64_t rip = 0x7F001000;
    for (const Encoding& e : kMmio) {
        EFI_SYSTEM_CONTEXT_X64 c = Registers();
        CC_INSTRUCTION_DATA data;
        CC_MMIO_ACCESS access;
        // The decoder reads the bytes where RIP points: copy them to a buffer and decode there.
        std::vector<std::uint8_t> code = e.Bytes;
        // The buffer is padded with NOPs to 16 bytes, yet the decoder is told the true length, so
        // it has to stop at the end of the encoding.
        code.resize(16, 0x90);
        ASSERT_EQ(CcDecodeMmio(code.data(), e.Bytes.size(), &c, &data, &access), EFI_SUCCESS) << e.Name;
        cs_insn* insn = nullptr;
        ASSERT_EQ(cs_disasm(handle, e.Bytes.data(), e.Bytes.size(), rip, 1, &insn), 1u) << e.Name;
        EXPECT_EQ(data.Length, insn->size) << e.Name;
        const cs_x86& x86 = insn->detail->x86;
        for (unsigned i = 0; i < x86.op_count; ++i) {
            const cs_x86_op& op = x86.operands[i];
            if (op.type == X86_OP_MEM) {
                // A negative displacement wraps in 64 bits and still adds up correctly. No segment
                // base is added, so the gs row expects plain RAX, 0x1000.
                std::uint64_t address = static_cast<std::uint64_t>(op.mem.disp);
                // The end lies after the immediate as well: the 7-byte mov byte [rip-0x20], 0x5A
                // addresses the start of the copy + 7 - 0x20.
                if (op.mem.base == X86_REG_RIP) {
                    // Relative to the end of the instruction: the decoder counts from its own copy.
                    address += reinterpret_cast<std::uint64_t>(code.data()) + insn->size;
                } else {
                    if (op.mem.base != X86_REG_INVALID) {
                        address += CapstoneRegister(c, op.mem.base);
                    }
                    if (op.mem.index != X86_REG_INVALID) {
                        address +=
                            CapstoneRegister(c, op.mem.index) * static_cast<std::uint64_t>(op.mem.scale);
                    }
                    // Capstone reports an address-size prefix in prefix[3]; such an address wraps
                    // at 4 GiB. For [ecx+edx] it is 0x2100 + 0x3200 = 0x5300.
                    if (x86.prefix[3] == 0x67) {
                        address &= 0xFFFFFFFF;
                    }
                }
                EXPECT_EQ(access.Address, address) << e.Name;
                EXPECT_EQ(access.Size, op.size) << e.Name;
            } else if (op.type == X86_OP_IMM && access.Write) {
                // The immediate is compared at the access width: -2 in a qword move keeps all 64
                // bits, 0x1234 in a word move is cut to 16. Width 8 has its own case because
                // shifting a 64-bit value by 64 is undefined.
                EXPECT_EQ(access.Value, static_cast<std::uint64_t>(op.imm) &
                                            (access.Size == 8 ? ~0ull : (1ull << (8 * access.Size)) - 1))
                    << e.Name;
            }
        }
        cs_free(insn, 1);
    }
    cs_close(&handle);
}

// The port instructions: only their length and prefixes matter to the I/O exit.
const Encoding kIo[] = {
    {"in al, dx", {0xEC}},
    {"out 0x80, al", {0xE6, 0x80}},
    {"in eax, 0x71", {0xE5, 0x71}},
    {"out dx, ax", {0x66, 0xEF}},
    {"rep outsb", {0xF3, 0x6E}},
    {"rep insd", {0xF3, 0x6D}},
    {"outsw (0x66 0x67)", {0x66, 0x67, 0x6F}},
};

TEST(InstructionDecoderTest, PortInstructionsHaveTheLengthOfTheDisassembler) {
    csh handle;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
    for (const Encoding& e : kIo) {
        CC_INSTRUCTION_DATA data;
        ASSERT_EQ(CcDecodePrefixesAndOpcode(e.Bytes.data(), e.Bytes.size(), &data), EFI_SUCCESS) << e.Name;
        // Opcodes E4 to E7 take a port number in a byte after the opcode, which needs a decoding
        // step of its own. It brings E6 80 to length 2; the DX and string forms end at the opcode.
        if (data.OpCode[0] == 0xE4 || data.OpCode[0] == 0xE5 || data.OpCode[0] == 0xE6 ||
            data.OpCode[0] == 0xE7) {
            ASSERT_EQ(CcDecodeImmediate(&data, 1, e.Bytes.size()), EFI_SUCCESS);
        }
        cs_insn* insn = nullptr;
        ASSERT_EQ(cs_disasm(handle, e.Bytes.data(), e.Bytes.size(), 0, 1, &insn), 1u) << e.Name;
        EXPECT_EQ(data.Length, insn->size) << e.Name;
        cs_free(insn, 1);
    }
    cs_close(&handle);
}

TEST(InstructionDecoderTest, SixteenPrefixesAbortAndRegisterOperandsAddressNothing) {
    // An x86 instruction has at most 15 bytes, so 16 prefixes can't belong to a valid one.
    std::vector<std::uint8_t> prefixes(16, 0x66);
    prefixes.push_back(0x89);
    CC_INSTRUCTION_DATA data;
    EXPECT_EQ(CcDecodePrefixesAndOpcode(prefixes.data(), prefixes.size(), &data), EFI_ABORTED);
    EFI_SYSTEM_CONTEXT_X64 c = Registers();
    CC_MMIO_ACCESS access;
    // ModRM C8 has mod 3, a register operand, so there is no memory address to report.
    const std::uint8_t reg[] = {0x89, 0xC8}; // mov eax, ecx
    EXPECT_EQ(CcDecodeMmio(reg, sizeof(reg), &c, &data, &access), EFI_INVALID_PARAMETER);
    const std::uint8_t other[] = {0x01, 0x08}; // add [rax], ecx
    EXPECT_EQ(CcDecodeMmio(other, sizeof(other), &c, &data, &access), EFI_UNSUPPORTED);
    // ModRM 80 calls for a 4-byte displacement, but only one byte follows.
    const std::uint8_t cut[] = {0x89, 0x80, 0x00}; // a displacement that ends early
    EXPECT_EQ(CcDecodeMmio(cut, sizeof(cut), &c, &data, &access), EFI_INVALID_PARAMETER);
}

TEST(InstructionDecoderTest, ReadsLandInTheirRegistersAsTheInstructionSays) {
    EFI_SYSTEM_CONTEXT_X64 c = Registers();
    CC_INSTRUCTION_DATA data;
    CC_MMIO_ACCESS access;
    // All ones beforehand, so that an upper half left uncleared would show in the result.
    c.Rax = 0xFFFFFFFFFFFFFFFF;
    const std::uint8_t mov32[] = {0x8B, 0x03}; // mov eax, [rbx]: the upper half cleared
    ASSERT_EQ(CcDecodeMmio(mov32, sizeof(mov32), &c, &data, &access), EFI_SUCCESS);
    CcMmioComplete(&access, 0x12345678);
    EXPECT_EQ(c.Rax, 0x12345678u);
    // The value 0x8001 has bit 15 set, so the sign must fill bits 16 to 63.
    const std::uint8_t movsx[] = {0x48, 0x0F, 0xBF, 0x03}; // movsx rax, word [rbx]
    ASSERT_EQ(CcDecodeMmio(movsx, sizeof(movsx), &c, &data, &access), EFI_SUCCESS);
    CcMmioComplete(&access, 0x8001);
    EXPECT_EQ(c.Rax, 0xFFFFFFFFFFFF8001u);
    c.Rcx = 0x1111;
    // Register field 5 in a byte move without REX is CH, bits 8 to 15 of RCX, so the low byte 0x11
    // has to survive.
    const std::uint8_t movh[] = {0x8A, 0x2B}; // mov ch, [rbx]
    ASSERT_EQ(CcDecodeMmio(movh, sizeof(movh), &c, &data, &access), EFI_SUCCESS);
    CcMmioComplete(&access, 0xAB);
    EXPECT_EQ(c.Rcx, 0xAB11u);
}

} // namespace
