// Jumps, barriers, interrupt state, TLB flush and the vendor test.
#include "Library/DebugLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Platform/CpuInstructions.h"

// The buffer must be non-null and aligned to 8 bytes.
VOID EFIAPI SetJumpCheck(IN BASE_LIBRARY_JUMP_BUFFER* JumpBuffer) {
    if (JumpBuffer == NULL) {
        ReportAssert(__FILE__, __LINE__, "JumpBuffer != ((void *) 0)");
    }
    if (((UINTN)JumpBuffer & (8 - 1)) != 0) {
        ReportAssert(__FILE__, __LINE__, "((UINTN)JumpBuffer & (8 - 1)) == 0");
    }
}

VOID EFIAPI LongJump(IN BASE_LIBRARY_JUMP_BUFFER* JumpBuffer, IN UINTN Value) {
    SetJumpCheck(JumpBuffer);
    if (Value == 0) {
        ReportAssert(__FILE__, __LINE__, "Value != 0");
    }
    // The builtin accepts only the constant 1 as its second argument, so Value is checked but not
    // passed on.
    __builtin_longjmp(JumpBuffer->Words, 1);
}

VOID EFIAPI SpeculationBarrier() {
    CpuLoadFence();
}

BOOLEAN EFIAPI SaveAndDisableInterrupts() {
    // The state must be read before interrupts go off. The result is what SetInterruptState later
    // takes to restore it, so nested pairs leave interrupts off until the outermost one.
    const BOOLEAN Enabled = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    return Enabled;
}

BOOLEAN EFIAPI SetInterruptState(IN BOOLEAN InterruptState) {
    if (InterruptState) {
        CpuInterruptsEnable();
    } else {
        CpuInterruptsDisable();
    }
    return InterruptState;
}

VOID EFIAPI CpuFlushTlb() {
    // Writing CR3 back unchanged drops the cached translations, except those of global pages.
    CpuWriteCr3(CpuReadCr3());
}

BOOLEAN EFIAPI StandardSignatureIsAuthenticAMD() {
    CPUID_REGISTERS Leaf0{};
    CpuCpuid(0, 0, &Leaf0);
    // "Auth" "enti" "cAMD" in EBX, EDX, ECX.
    return Leaf0.Ebx == 0x68747541 && Leaf0.Edx == 0x69746E65 && Leaf0.Ecx == 0x444D4163 ? TRUE : FALSE;
}
