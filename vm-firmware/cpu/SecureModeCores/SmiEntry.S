// The SMI entry code: one template, copied into every processor's SMRAM tile at SMBASE + 0x8000 with that
// processor's parameters patched into the immediates of the instructions that the public template header
// (SmiEntryTemplate.h) names. A processor starts it in real-address mode with CS based at SMBASE; it gets
// into 64-bit mode on the SMM GDT, stack, page tables and IDT, calls the debug-entry, rendezvous and
// debug-exit routines with its processor index, and leaves SMM through RSM.
#include "SmiEntryTemplate.h"

// The tile's processor descriptor (SMBASE + 0xFB00): GDT base and size, segment selectors.
#define PSD_DS 0xFB10
#define PSD_SS 0xFB12
#define PSD_ES 0xFB14
#define PSD_GDT_BASE 0xFB30
#define PSD_GDT_SIZE 0xFB38


    .section .data.smi_entry, "aw"
    .globl gcSmiHandlerTemplate
    .globl gcSmiHandlerSize
    .hidden gcSmiHandlerTemplate
    .hidden gcSmiHandlerSize
    .p2align 4
gcSmiHandlerTemplate:

    // 1. Real-address mode: the GDTR from the descriptor, built in the scratch area of this tile.
    .code16
    movw $(GdtrScratch - gcSmiHandlerTemplate + 0x8000), %bx
    movw %cs:PSD_GDT_SIZE, %ax
    decw %ax
    movw %ax, %cs:(%bx)
    movl %cs:PSD_GDT_BASE, %eax
    movl %eax, %cs:2(%bx)
    lgdtl %cs:(%bx)
    // The far pointer {SMBASE + offset of the 32-bit code, 0x08} into the operand of the jump below.
    movl $0, %edi
SmbaseEnd:
    leal (Code32 - gcSmiHandlerTemplate + 0x8000)(%edi), %eax
    movl %eax, %cs:-6(%bx)
    movw $0x08, %cs:-2(%bx)
    // 2. CR0: caching on, no alignment check, write protection, task switch or emulation; NE, MP, PE.
    movl %cr0, %ebx
    andl $0x9FFAFFF3, %ebx
    orl $0x23, %ebx
    movl %ebx, %cr0
    .byte 0x66, 0xEA
FarJumpOperand:
    .long 0
    .word 0
GdtrScratch:
    .word 0
    .long 0

    // 3. 32-bit protected mode: data selectors, the stack at the processor's index slot, CR3, CR4.
    .code32
Code32:
    movw $0x20, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl $0, %esp
StackEnd:
    movl $0, %eax
Cr3End:
    movl %eax, %cr3
    movl $0x668, %eax
    movb $0, %cl
Paging5End:
    testb %cl, %cl
    jz 1f
    orl $0x1000, %eax
1:
    movl %eax, %cr4
    // 4. The TSS descriptor at 0x40 available again, then TR.
    subl $8, %esp
    sgdtl (%esp)
    movl 2(%esp), %eax
    addl $8, %esp
    movb $0x89, 0x45(%eax)
    movw $0x40, %ax
    ltr %ax
    // 5. Execute-disable: save the high half of IA32_MISC_ENABLE, clear XD disable, set EFER.NXE; without
    // execute-disable keep the same 8 stack bytes.
    movb $0, %cl
XdEnd:
    testb %cl, %cl
    jz NoXd
    movb $0, %cl
MiscEnd:
    cmpb $1, %cl
    jne NoMisc
    movl $0x1A0, %ecx
    rdmsr
    pushl $0
    pushl %edx
    testl $4, %edx
    jz SetNxe
    andl $0xFFFFFFFB, %edx
    wrmsr
    jmp SetNxe
NoMisc:
    pushl $0
    pushl $0
SetNxe:
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x800, %eax
    wrmsr
    jmp LongMode
NoXd:
    subl $8, %esp
    // 6. EFER.LME, paging, and a far return into 64-bit code.
LongMode:
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    movl %cr0, %ebx
    orl $0x80010023, %ebx
    movl %ebx, %cr0
    pushl $0x38
    leal (Code64 - gcSmiHandlerTemplate + 0x8000)(%edi), %eax
    pushl %eax
    lret

    // 7. 64-bit mode: the IDT, the data selectors of the descriptor, the processor index.
    .code64
Code64:
    movabsq $0, %rax
IdtrEnd:
    lidt (%rax)
    movw PSD_DS(%rdi), %ax
    movw %ax, %ds
    movw PSD_ES(%rdi), %ax
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw PSD_SS(%rdi), %ax
    movw %ax, %ss
    movq 8(%rsp), %rbx
    // 8. Control-flow enforcement: save the four CET MSRs and turn CR4.CET on.
    movb $0, %cl
CetEnd:
    testb %cl, %cl
    jz NoCet
    .irp msr, 0x6A2, 0x6A0, 0x6A4, 0x6A8
    movl $\msr, %ecx
    rdmsr
    shlq $32, %rdx
    orq %rdx, %rax
    pushq %rax
    .endr
    movq %cr4, %rax
    orl $0x800000, %eax
    movq %rax, %cr4
NoCet:
    // 9. The x87/SSE state, call space, and the three routines with the index.
    subq $0x200, %rsp
    fxsaveq (%rsp)
    subq $0x20, %rsp
    movq %rbx, %rcx
    movabsq $0, %rax
DebugEntryEnd:
    callq *%rax
    movq %rbx, %rcx
    movabsq $0, %rax
RendezvousEnd:
    callq *%rax
    movq %rbx, %rcx
    movabsq $0, %rax
DebugExitEnd:
    callq *%rax
    addq $0x20, %rsp
    fxrstorq (%rsp)
    addq $0x200, %rsp
    // 10. CET off again and its MSRs back.
    movabsq $0, %rax
CetFlagEnd:
    cmpb $0, (%rax)
    jz NoCetExit
    movq %cr4, %rax
    andl $0xFF7FFFFF, %eax
    movq %rax, %cr4
    .irp msr, 0x6A8, 0x6A4, 0x6A0, 0x6A2
    popq %rax
    movq %rax, %rdx
    shrq $32, %rdx
    movl $\msr, %ecx
    wrmsr
    .endr
NoCetExit:
    // 11. XD disable back when it was set.
    movabsq $0, %rax
XdFlagEnd:
    cmpb $0, (%rax)
    jz NoXdExit
    popq %rdx
    testl $4, %edx
    jz NoXdExit
    movl $0x1A0, %ecx
    rdmsr
    orl $4, %edx
    wrmsr
NoXdExit:
    // 12. The return-stack buffer filled with harmless entries, then RSM.
    .rept 16
    callq 1f
2:
    pause
    lfence
    jmp 2b
1:
    callq 3f
4:
    pause
    lfence
    jmp 4b
3:
    .endr
    addq $256, %rsp
    rsm
gcSmiHandlerEnd:

gcSmiHandlerSize:
    .word gcSmiHandlerEnd - gcSmiHandlerTemplate

// Where the assembler put each label, in the order of SMI_ENTRY_LAYOUT in SmiEntryTemplate.h: the
// driver checks these against the header before it patches anything.
    .globl gcSmiEntryLayout
    .hidden gcSmiEntryLayout
    .p2align 2
gcSmiEntryLayout:
    .long SmbaseEnd - gcSmiHandlerTemplate
    .long StackEnd - gcSmiHandlerTemplate
    .long Cr3End - gcSmiHandlerTemplate
    .long Paging5End - gcSmiHandlerTemplate
    .long XdEnd - gcSmiHandlerTemplate
    .long MiscEnd - gcSmiHandlerTemplate
    .long IdtrEnd - gcSmiHandlerTemplate
    .long CetEnd - gcSmiHandlerTemplate
    .long DebugEntryEnd - gcSmiHandlerTemplate
    .long RendezvousEnd - gcSmiHandlerTemplate
    .long DebugExitEnd - gcSmiHandlerTemplate
    .long CetFlagEnd - gcSmiHandlerTemplate
    .long XdFlagEnd - gcSmiHandlerTemplate
    .long FarJumpOperand - gcSmiHandlerTemplate
    .long GdtrScratch - gcSmiHandlerTemplate
    .long Code32 - gcSmiHandlerTemplate
    .long Code64 - gcSmiHandlerTemplate
    .long gcSmiHandlerEnd - gcSmiHandlerTemplate

    .section .note.GNU-stack, "", @progbits
