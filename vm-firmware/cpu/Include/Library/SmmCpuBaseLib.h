// Base routines of the SMM processor driver: patching immediates of the SMI entry code, sorting, set-jump
// and long-jump, 64-bit bit fields and shifts, the speculation barrier, the interrupt state, the TLB flush,
// the processor vendor and checked multiplication.
#pragma once

#include "Library/BaseLib.h" // the stack switch (SwitchStack) is the base library's
#include "Uefi/UefiBaseType.h"

// Writes PatchValue into the ValueSize (1, 2, 4 or 8) bytes just before InstructionEnd.
VOID EFIAPI PatchImmediate(OUT VOID* InstructionEnd, IN UINT64 PatchValue, IN UINTN ValueSize);

// In-place quick sort; the last element is the pivot. Scratch holds one element.
using BASE_SORT_COMPARE = INTN(EFIAPI*)(IN CONST VOID* Buffer1, IN CONST VOID* Buffer2);
VOID EFIAPI QuickSort(IN OUT VOID* BufferToSort, IN CONST UINTN Count, IN CONST UINTN ElementSize,
                      IN BASE_SORT_COMPARE CompareFunction, OUT VOID* BufferOneElement);

// The jump buffer of set-jump and long-jump (8-byte aligned).
struct BASE_LIBRARY_JUMP_BUFFER {
    VOID* Words[5];
};
#define SetJump(JumpBuffer) (SetJumpCheck(JumpBuffer), __builtin_setjmp((JumpBuffer)->Words))
VOID EFIAPI SetJumpCheck(IN BASE_LIBRARY_JUMP_BUFFER* JumpBuffer);
[[noreturn]] VOID EFIAPI LongJump(IN BASE_LIBRARY_JUMP_BUFFER* JumpBuffer, IN UINTN Value);

UINT64 EFIAPI BitFieldRead64(IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT64 EFIAPI BitFieldAndThenOr64(IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 AndData,
                                  IN UINT64 OrData);
UINT64 EFIAPI LShiftU64(IN UINT64 Operand, IN UINTN Count);
UINT64 EFIAPI RShiftU64(IN UINT64 Operand, IN UINTN Count);

VOID EFIAPI SpeculationBarrier();
// Disables interrupts and returns whether they were enabled; SetInterruptState puts the state back.
BOOLEAN EFIAPI SaveAndDisableInterrupts();
BOOLEAN EFIAPI SetInterruptState(IN BOOLEAN InterruptState);
VOID EFIAPI CpuFlushTlb();
// CPUID leaf 0 EBX, EDX, ECX spell "AuthenticAMD".
BOOLEAN EFIAPI StandardSignatureIsAuthenticAMD();
// The highest set bit of Operand, -1 for 0.
INTN EFIAPI HighBitSet32(IN UINT32 Operand);
INTN EFIAPI HighBitSet64(IN UINT64 Operand);
// Multiplier times Multiplicand; an overflow gives EFI_BUFFER_TOO_SMALL and all ones.
RETURN_STATUS EFIAPI SafeUint64Mult(IN UINT64 Multiplicand, IN UINT64 Multiplier, OUT UINT64* Result);
RETURN_STATUS EFIAPI SafeUint64Add(IN UINT64 Augend, IN UINT64 Addend, OUT UINT64* Result);
