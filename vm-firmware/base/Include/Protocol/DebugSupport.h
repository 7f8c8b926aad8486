// The processor context that exception handlers receive (UEFI specification, debug support: the x64
// system context), and the handler type.
#pragma once

#include "Uefi/UefiBaseType.h"

using EFI_EXCEPTION_TYPE = INTN;

// These are processor vector numbers. Vectors 13, 14 and 29 push an error code; 0, 6 and 20 do
// not.
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_DIVIDE_ERROR = 0;
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_VIRTUALIZATION = 20;
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_PAGE_FAULT = 14;
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_GP_FAULT = 13;
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_INVALID_OPCODE = 6;
inline constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_VMM_COMMUNICATION = 29;

struct EFI_FX_SAVE_STATE_X64 {
    UINT8 Bytes[512];
};

struct EFI_SYSTEM_CONTEXT_X64 {
    UINT64 ExceptionData;
    // FXSAVE needs a 16-byte aligned operand and this area starts at offset 8, so a context filled
    // in place must itself start 8 bytes past a 16-byte boundary.
    EFI_FX_SAVE_STATE_X64 FxSaveState;
    UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
    UINT64 Rflags;
    UINT64 Ldtr, Tr;
    UINT64 Gdtr[2];
    UINT64 Idtr[2];
    UINT64 Rip;
    UINT64 Gs, Fs, Es, Ds, Cs, Ss;
    UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
    UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
// Nineteen 8-byte slots lie between Dr0 and Rip: 6 debug, 6 control, Rflags, Ldtr, Tr, and two
// each for Gdtr and Idtr, which puts Rip at 672.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 520 + 19 * 8);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 520 + 42 * 8);

union EFI_SYSTEM_CONTEXT {
    EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};

using EFI_CPU_INTERRUPT_HANDLER = VOID(EFIAPI*)(IN EFI_EXCEPTION_TYPE InterruptType,
                                                IN EFI_SYSTEM_CONTEXT SystemContext);
