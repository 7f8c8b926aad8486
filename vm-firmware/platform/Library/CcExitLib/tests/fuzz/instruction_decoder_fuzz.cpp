// Instruction bytes through the confidential-guest decoder as the #VC and #VE handlers use it: the MMIO
// move decoding with its result written back, and the prefix, ModRM and immediate steps of the port and
// debug-register handlers. The first byte picks the register values; the decoder may read only the bytes
// it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/CcInstructionDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    EFI_SYSTEM_CONTEXT_X64 context{};
    for (unsigned r = 0; r < 16; ++r) {
        *CcRegisterPointer(&context, r) = (static_cast<std::uint64_t>(data[0]) << (r % 8 * 8)) ^ (r * 0x1111);
    }
    // An exact-size copy, so that a read past the instruction's bytes is a sanitizer finding.
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::uint8_t* rip = bytes.empty() ? nullptr : bytes.data();
    if (rip == nullptr) {
        return 0;
    }
    CC_INSTRUCTION_DATA instruction;
    CC_MMIO_ACCESS access;
    if (!EFI_ERROR(CcDecodeMmio(rip, bytes.size(), &context, &instruction, &access))) {
        CcMmioComplete(&access, 0x8081828384858687ull);
        if (instruction.Length > bytes.size()) {
            __builtin_trap(); // a length beyond what was read
        }
    }
    CC_INSTRUCTION_DATA port;
    if (!EFI_ERROR(CcDecodePrefixesAndOpcode(rip, bytes.size(), &port))) {
        CC_INSTRUCTION_DATA modrm = port;
        if (!EFI_ERROR(CcDecodeModRm(&modrm, &context, bytes.size()))) {
            (void)CcDecodeImmediate(&modrm, 4, bytes.size());
            CcDecodeFinish(&modrm, reinterpret_cast<std::uint64_t>(rip));
        }
        (void)CcDecodeImmediate(&port, 1, bytes.size());
    }
    return 0;
}
