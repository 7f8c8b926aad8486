// TDCALL and the host calls made through it.
#include "Library/CcProbeLib.h"
#include "Platform/CpuInstructions.h"

#if VMFW_TDX_SUPPORT

namespace {
// The registers whose values the host may see on a VMCALL: RCX bit n hands register n over.
constexpr UINT64 TDVMCALL_EXPOSED_REGISTERS = 0xFFCC; // R2, R3, R6, R7, R8 to R15

// Host data must not stay behind in memory after the call.
void ClearRegisters(TDCALL_REGISTERS* Registers) {
    volatile UINT64* Word = reinterpret_cast<volatile UINT64*>(Registers);
    for (UINTN Index = 0; Index < sizeof(*Registers) / sizeof(UINT64); ++Index) {
        Word[Index] = 0;
    }
}
} // namespace

UINT64 EFIAPI TdxHostCall(IN UINT64 SubFunction, IN UINT64 Arg1, IN UINT64 Arg2, IN UINT64 Arg3,
                          IN UINT64 Arg4, OUT UINT64* Output OPTIONAL) {
    // Every register the host sees starts at zero, so no stale guest data reaches it.
    TDCALL_REGISTERS Registers{};
    Registers.Rax = TDCALL_TDVMCALL;
    Registers.Rcx = TDVMCALL_EXPOSED_REGISTERS;
    Registers.R10 = 0;
    Registers.R11 = SubFunction;
    Registers.R12 = Arg1;
    Registers.R13 = Arg2;
    Registers.R14 = Arg3;
    Registers.R15 = Arg4;
    CpuTdCall(&Registers);

    UINT64 Status = Registers.Rax;
    if (Status == 0) {
        Status = Registers.R10;
        if (Output != NULL) {
            *Output = Registers.R11;
        }
    }
    ClearRegisters(&Registers);
    return Status;
}

UINT64 EFIAPI TdxModuleCall(IN UINT64 Leaf, IN UINT64 Rcx, IN UINT64 Rdx, IN UINT64 R8,
                            OUT UINT64* Results OPTIONAL) {
    TDCALL_REGISTERS Registers{};
    Registers.Rax = Leaf;
    Registers.Rcx = Rcx;
    Registers.Rdx = Rdx;
    Registers.R8 = R8;
    CpuTdCall(&Registers);

    const UINT64 Status = Registers.Rax;
    if (Status == 0 && Results != NULL) {
        Results[0] = Registers.Rcx;
        Results[1] = Registers.Rdx;
        Results[2] = Registers.R8;
        Results[3] = Registers.R9;
        Results[4] = Registers.R10;
        Results[5] = Registers.R11;
    }
    ClearRegisters(&Registers);
    return Status;
}

#endif
