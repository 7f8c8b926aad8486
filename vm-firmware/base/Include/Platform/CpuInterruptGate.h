// How the processor of this platform enters the target of an interrupt gate of the IDT. A real processor
// pushes SS, RSP, RFLAGS, CS, RIP and, for some vectors, an error code on the gate's stack and jumps to
// the gate's offset; the code there saves the general registers itself. Here the general registers of the
// interrupted code cannot be read by the target, so the processor stores them too: on the gate's stack
// (the IST stack the gate names, else the current one) it builds a CPU_INTERRUPT_FRAME and calls the gate's
// offset as a CPU_INTERRUPT_GATE_TARGET with the frame. When the target returns, the processor resumes the
// interrupted code from the frame (IRETQ), with the RIP and general registers the frame then holds.
#pragma once

#include "Base.h"

struct CPU_INTERRUPT_FRAME {
    // The general registers of the interrupted code.
    UINT64 Rax, Rcx, Rdx, Rbx, Rbp, Rsi, Rdi;
    UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
    // The vector, and the error code (0 for vectors that push none).
    UINT64 Vector;
    UINT64 ErrorCode;
    // The frame the processor pushes.
    UINT64 Rip;
    UINT64 Cs;
    UINT64 Rflags;
    UINT64 Rsp;
    UINT64 Ss;
};
static_assert(sizeof(CPU_INTERRUPT_FRAME) == 22 * 8);
static_assert(offsetof(CPU_INTERRUPT_FRAME, Vector) == 15 * 8 &&
              offsetof(CPU_INTERRUPT_FRAME, Rip) == 17 * 8);

using CPU_INTERRUPT_GATE_TARGET = VOID(EFIAPI*)(CPU_INTERRUPT_FRAME* Frame);

// A 64-bit IDT gate (16 bytes): the target's address split over three fields, the code selector, the
// IST index (bits 2:0 of byte 4) and the type byte (0x8E: present, ring 0, 64-bit interrupt gate).
#pragma pack(push, 1)
struct IA32_IDT_GATE_DESCRIPTOR {
    UINT16 OffsetLow;
    UINT16 Selector;
    UINT8 Ist;
    UINT8 Type;
    UINT16 OffsetHigh;
    UINT32 OffsetUpper;
    UINT32 Reserved;
};
#pragma pack(pop)
static_assert(sizeof(IA32_IDT_GATE_DESCRIPTOR) == 16 && offsetof(IA32_IDT_GATE_DESCRIPTOR, Type) == 5);

// The 64-bit TSS: the field the processor reads when a gate names an IST stack.
inline constexpr UINTN IA32_TSS_IST1_OFFSET = 0x24;
