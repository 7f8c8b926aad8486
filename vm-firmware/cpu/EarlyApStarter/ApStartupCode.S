// The code an application processor runs on a real target, as EarlyApStarter copies it:
//
//  - gMpStartupCode (1,155 bytes): the start-up code. Bytes 0-56 are the 16-bit part copied into the wake-up
//    buffer (the exchange record follows it there, at buffer + 57); bytes 57-1,154 go to the high code buffer:
//    the 32-bit step at 57, the 64-bit entry at 159, the real-mode switch at 661 with its 16-bit protected-mode
//    piece at 839 (31 bytes).
//
// Calls into a copy follow the calling convention of the module (arguments in RCX, RDX, R8, R9, then on the
// stack above the 32 bytes of home space); none of them returns.
//  - gMpRelocateApLoop (54 bytes): the park loop of the end of an S3 resume.
//  - gMpSevEsRelocateApLoop (285 bytes): the park loop of an SEV-ES guest, which holds the AP through AP reset
//    hold requests and restarts it at the start-up code.
//
// Every copy is position-independent and padded with HLT to its size (.org refuses code that outgrows it).
// The copies are data to the module: it copies them where they run. On the simulated machine the module
// carries the same steps in C++ and announces each copy, so nothing runs these bytes there.

// The exchange record (packed): offsets of its fields.
.set F_STACK_START, 0
.set F_STACK_SIZE, 8
.set F_C_FUNCTION, 16
.set F_GDTR, 24
.set F_IDTR, 34
.set F_BUFFER_START, 44
.set F_AP_INDEX, 60
.set F_DATA_SEGMENT, 76
.set F_EXECUTE_DISABLE, 84
.set F_CR3, 92
.set F_INIT_FLAG, 100
.set F_CPU_INFO, 108
.set F_APS_EXECUTING, 116
.set F_CPU_MP_DATA, 124
.set F_FPU_INIT, 132
.set F_MODE_TRANSITION, 140
.set F_MODE_HIGH, 146
.set F_LA57, 152
.set F_SEV_ES, 153
.set F_SEV_SNP, 154
.set F_GHCB_BASE, 155

// The start-up code's layout.
.set CODE16_SIZE, 57
.set MODE_ENTRY, 159
.set SWITCH_TO_REAL, 661
.set SWITCH_TO_REAL16, 839
.set SWITCH_TO_REAL16_SIZE, 31
.set STARTUP_CODE_SIZE, 1155

// The 16-bit part addresses the record through DS = CS = wake-up buffer >> 4.
.set X_GDTR, CODE16_SIZE + F_GDTR
.set X_BUFFER_START, CODE16_SIZE + F_BUFFER_START
.set X_DATA_SEGMENT, CODE16_SIZE + F_DATA_SEGMENT
.set X_MODE_TRANSITION, CODE16_SIZE + F_MODE_TRANSITION
// The 32-bit step addresses it through EBX = wake-up buffer.
.set X_EXECUTE_DISABLE, CODE16_SIZE + F_EXECUTE_DISABLE
.set X_CR3, CODE16_SIZE + F_CR3
.set X_MODE_HIGH, CODE16_SIZE + F_MODE_HIGH
.set X_LA57, CODE16_SIZE + F_LA57

// CPU_MP_DATA fields the 64-bit entry reads (their offsets are checked where the module defines the record).
.set MPDATA_CPU_COUNT, 8
.set MPDATA_MAX_PROCESSORS, 1064

.set INIT_FLAG_COUNTING, 1
.set MSR_EFER, 0xC0000080
.set EFER_LME_BIT, 8
.set EFER_NXE_BIT, 11
.set EFER_LME_NXE, 0x900
.set MSR_GHCB, 0xC0010130
.set GHCB_REGISTER_REQUEST, 0x012
.set GHCB_REGISTER_ANSWER, 0x013
.set GHCB_CPUID_REQUEST, 0x004
.set GHCB_CPUID_ANSWER, 0x005
.set GHCB_TERMINATE_REQUEST, 0x100
.set GHCB_PAGES_PER_AP_SHIFT, 13 // two 4 KiB pages per processor
.set GHCB_CLEARED_QWORDS, 256    // the first 2,048 bytes
.set GHCB_SW_EXIT_CODE, 0x390
.set GHCB_SW_EXIT_INFO1, 0x398
.set GHCB_SW_EXIT_INFO2, 0x3A0
.set GHCB_VALID_EXIT_BYTE, 0x3FE // valid bitmap (0x3F0) byte of the exit code and both exit infos
.set GHCB_VALID_EXIT_BITS, 0x1C
.set AP_RESET_HOLD, 0x80000004

// VMGEXIT: VMMCALL with a REP prefix, spelled as bytes for every assembler.
.macro VMGEXIT
    .byte 0xF3, 0x0F, 0x01, 0xD9
.endm

// From 64-bit code to the 16-bit piece at EDI: a far return into 32-bit code of the selector in \code32
// (the copy lies below 4 GiB), paging off (which leaves long mode), long mode and execute-disable off, and a
// far return to the piece in the 16-bit selector EBP. The piece runs where it lies: the 16-bit code segment
// of the firmware's GDT spans 4 GiB, and the piece has no near branch that would cut EIP to 16 bits.
.macro LEAVE_LONG_MODE code32
    pushq   \code32
    leaq    90f(%rip), %rax
    pushq   %rax
    lretq
    .code32
90: movl    %cr0, %eax
    btrl    $31, %eax
    movl    %eax, %cr0
    movl    $MSR_EFER, %ecx
    rdmsr
    andl    $~EFER_LME_NXE, %eax
    wrmsr
    pushl   %ebp
    pushl   %edi
    lretl
.endm

// The 16-bit protected-mode piece (31 bytes): EBX = where to restart (below 1 MiB, 4 KiB aligned), ESP =
// the stack top (16-byte aligned, below 1 MiB). Protection off, a real-mode stack at the same place, and a
// far return to restart >> 4 : 0 with EAX = 0 (the upper half already is): a healthy self-test result.
.macro REAL_MODE_PIECE
    .code16
    movl    %cr0, %eax
    andb    $0xFE, %al
    movl    %eax, %cr0
    movl    %esp, %eax
    shrl    $4, %eax
    decw    %ax
    movw    %ax, %ss
    movw    $16, %sp
    shrl    $4, %ebx
    pushw   %bx
    pushw   $0
    xorw    %ax, %ax
    lretw
.endm

// ----------------------------------------------------------------------------------------------------------
    .section .rodata.mp_startup_code, "a"
    .globl gMpStartupCode
    .hidden gMpStartupCode
    .p2align 4
gMpStartupCode:

// 16-bit, in the wake-up buffer (CS = its address >> 4, IP = 0); EAX holds the built-in self-test result.
    .code16
    movl    %eax, %ebp                  // the self-test result, kept to the end
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    xorw    %ax, %ax
    movw    %ax, %fs
    movw    %ax, %gs
    movl    X_BUFFER_START, %ebx        // the record's base for the 32-bit step
    movl    X_DATA_SEGMENT, %edx
    lgdtl   X_GDTR
    movl    %cr0, %eax
    orl     $0x3, %eax                  // PE and MP
    movl    %eax, %cr0
    ljmpl   *X_MODE_TRANSITION          // {high code buffer, 32-bit code selector}
    .org    CODE16_SIZE, 0xF4

// 32-bit, first byte of the high code buffer; EBX = wake-up buffer, EDX = data selector.
    .code32
    movw    %dx, %ds
    movw    %dx, %es
    movw    %dx, %fs
    movw    %dx, %gs
    movw    %dx, %ss
    cmpb    $0, X_EXECUTE_DISABLE(%ebx)
    je      1f
    movl    $MSR_EFER, %ecx
    rdmsr
    btsl    $EFER_NXE_BIT, %eax
    wrmsr
1:  movl    %cr4, %eax
    btsl    $5, %eax                    // PAE
    cmpb    $0, X_LA57(%ebx)
    je      2f
    btsl    $12, %eax                   // LA57
2:  movl    %eax, %cr4
    movl    X_CR3(%ebx), %eax
    movl    %eax, %cr3
    movl    $MSR_EFER, %ecx
    rdmsr
    btsl    $EFER_LME_BIT, %eax
    wrmsr
    movl    %cr0, %eax
    btsl    $31, %eax                   // PG: long mode is active
    movl    %eax, %cr0
    ljmp    *X_MODE_HIGH(%ebx)          // {high code buffer + 102, the boot processor's CS}
    .org    MODE_ENTRY, 0xF4

// 64-bit entry.
    .code64
    movl    %ebx, %ebx                  // the upper halves are undefined after the mode switch
    movl    %ebp, %ebp
    leaq    CODE16_SIZE(%rbx), %rsi     // RSI: the exchange record from here on
    lidt    F_IDTR(%rsi)
    cmpq    $INIT_FLAG_COUNTING, F_INIT_FLAG(%rsi)
    jne     .LFindOwnNumber

    // Counting: this AP is inside, and takes the next number n (the boot processor is 0).
    lock incq F_APS_EXECUTING(%rsi)
    movl    $1, %edi
    lock xaddq %rdi, F_AP_INDEX(%rsi)
    incq    %rdi
    // A number the buffer has no stack and no record for: leave again and halt, not counted.
    movq    F_CPU_MP_DATA(%rsi), %rax
    movl    MPDATA_MAX_PROCESSORS(%rax), %eax
    cmpq    %rax, %rdi
    jb      3f
    lock decq F_APS_EXECUTING(%rsi)
    jmp     .LHaltForever
3:  leaq    1(%rdi), %rax
    mulq    F_STACK_SIZE(%rsi)
    addq    F_STACK_START(%rsi), %rax   // stack top = area + (n + 1) x stack size
    movq    %rax, %rsp
    cmpb    $0, F_SEV_ES(%rsi)
    je      .LStackReady
    movq    %rdi, %rax
    shlq    $GHCB_PAGES_PER_AP_SHIFT, %rax
    addq    F_GHCB_BASE(%rsi), %rax     // this AP's GHCB
    cmpb    $0, F_SEV_SNP(%rsi)
    je      .LGhcbSet
    // SEV-SNP: register the GHCB page with the GHCB MSR protocol before using it.
    movq    %rax, %r8
    orq     $GHCB_REGISTER_REQUEST, %rax
    movl    $MSR_GHCB, %ecx
    movq    %rax, %rdx
    shrq    $32, %rdx
    wrmsr
    VMGEXIT
    rdmsr
    shlq    $32, %rdx
    orq     %rdx, %rax
    leaq    GHCB_REGISTER_ANSWER(%r8), %rdx
    cmpq    %rdx, %rax
    jne     .LTerminate
    movq    %r8, %rax
.LGhcbSet:
    movl    $MSR_GHCB, %ecx
    movq    %rax, %rdx
    shrq    $32, %rdx
    wrmsr
    jmp     .LStackReady

    // After counting: the own APIC ID names the entry of the processor table, and with it n and the stack.
.LFindOwnNumber:
    cmpb    $0, F_SEV_ES(%rsi)
    jne     .LSevEsApicId
    xorl    %eax, %eax
    cpuid
    cmpl    $0xB, %eax
    jb      4f
    movl    $0xB, %eax
    xorl    %ecx, %ecx
    cpuid
    testw   %bx, %bx
    jz      4f
    movl    %edx, %eax                  // the x2APIC ID
    jmp     .LSearch
4:  movl    $1, %eax
    cpuid
    shrl    $24, %ebx
    movl    %ebx, %eax
    jmp     .LSearch

    // SEV-ES: the same leaves through GHCB MSR CPUID requests (EDI leaf, R9D register; answer in EAX).
.LSevEsApicId:
    xorl    %edi, %edi
    xorl    %r9d, %r9d
    leaq    5f(%rip), %r15
    jmp     .LGhcbCpuid
5:  cmpl    $0xB, %eax
    jb      7f
    movl    $0xB, %edi
    movl    $1, %r9d
    leaq    6f(%rip), %r15
    jmp     .LGhcbCpuid
6:  testw   %ax, %ax
    jz      7f
    movl    $0xB, %edi
    movl    $3, %r9d
    leaq    .LSearch(%rip), %r15
    jmp     .LGhcbCpuid
7:  movl    $1, %edi
    movl    $1, %r9d
    leaq    8f(%rip), %r15
    jmp     .LGhcbCpuid
8:  shrl    $24, %eax

.LSearch:
    movq    F_CPU_INFO(%rsi), %rcx
    movq    F_CPU_MP_DATA(%rsi), %rdx
    movl    MPDATA_CPU_COUNT(%rdx), %r8d
    xorl    %edi, %edi
9:  cmpq    %r8, %rdi
    jae     .LHaltForever
    cmpl    %eax, (%rcx)                // initial APIC ID
    je      10f
    addq    $20, %rcx
    incq    %rdi
    jmp     9b
10: movq    12(%rcx), %rsp              // its top of stack

    // The self-test result 16 bytes below the stack top, then the floating-point initialiser and
    // ApCommonEntry (CpuMpData, n) with the calling convention's 32 bytes of home space.
.LStackReady:
    subq    $16, %rsp
    movl    %ebp, (%rsp)
    xorl    %ebp, %ebp
    subq    $32, %rsp
    movq    F_FPU_INIT(%rsi), %rax
    testq   %rax, %rax
    jz      11f
    callq   *%rax                       // RSI and RDI survive the call
11: movq    F_CPU_MP_DATA(%rsi), %rcx
    movq    %rdi, %rdx
    callq   *F_C_FUNCTION(%rsi)
.LHaltForever:
    cli
    hlt
    jmp     .LHaltForever

    // The guest cannot go on: ask the hypervisor to end it, and stop.
.LTerminate:
    movl    $MSR_GHCB, %ecx
    movl    $GHCB_TERMINATE_REQUEST, %eax
    xorl    %edx, %edx
    wrmsr
    VMGEXIT
    jmp     .LHaltForever

    // One GHCB MSR CPUID request, the MSR's value kept around it; returns through R15.
.LGhcbCpuid:
    movl    $MSR_GHCB, %ecx
    rdmsr
    movl    %eax, %r10d
    movl    %edx, %r11d
    movl    %r9d, %eax
    shll    $30, %eax
    orl     $GHCB_CPUID_REQUEST, %eax
    movl    %edi, %edx
    wrmsr
    VMGEXIT
    rdmsr
    andl    $0xFFF, %eax
    cmpl    $GHCB_CPUID_ANSWER, %eax
    jne     .LTerminate
    movl    %edx, %r12d
    movl    %r10d, %eax
    movl    %r11d, %edx
    wrmsr
    movl    %r12d, %eax
    jmpq    *%r15
    .org    SWITCH_TO_REAL, 0xF4

// The real-mode switch, from 64-bit code, called with RCX = where to restart (the wake-up buffer), RDX =
// 16-bit code selector, R8 = 32-bit code selector, R9 = the 128-byte stack's top (16-byte aligned, below
// 1 MiB). It leaves long mode with paging and execute-disable off, and restarts the processor at the
// start-up code in real mode through the 16-bit piece at 839.
    movl    %ecx, %ebx
    movl    %edx, %ebp
    movq    %r9, %rsp
    leaq    .LRealModePiece(%rip), %rdi
    LEAVE_LONG_MODE %r8
    .org    SWITCH_TO_REAL16, 0xF4
.LRealModePiece:
    REAL_MODE_PIECE
    .org    SWITCH_TO_REAL16 + SWITCH_TO_REAL16_SIZE, 0xF4
    .org    STARTUP_CODE_SIZE, 0xF4

// ----------------------------------------------------------------------------------------------------------
// The park loop of the end of an S3 resume, called with CL = MWAIT supported, EDX = target C-state,
// R8 = this AP's 128-byte stack top, R9 = the counter, and the park page table on the stack. The counter
// goes down first (it lies outside the park area), then the park table and stack; then for good MONITOR
// on the word 8 bytes below the stack top and MWAIT with hint C-state x 16, or HLT.
    .section .rodata.mp_park_loop, "a"
    .globl gMpRelocateApLoop
    .hidden gMpRelocateApLoop
    .p2align 4
gMpRelocateApLoop:
    .code64
    movq    40(%rsp), %rax
    lock decl (%r9)
    movq    %r8, %rsp
    movq    %rax, %cr3
    movl    %ecx, %r11d
    shll    $4, %edx
    movl    %edx, %r10d
1:  cli
    testb   %r11b, %r11b
    jz      2f
    leaq    -8(%rsp), %rax
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    monitor
    movl    %r10d, %eax
    mwait
    jmp     1b
2:  hlt
    jmp     1b
    .org    54, 0xF4

// ----------------------------------------------------------------------------------------------------------
// The park loop of an SEV-ES guest, called with RCX = 32-bit code selector, RDX = this AP's 128-byte reset
// stack top, R8 = the counter, R9 = 16-bit code selector, and on the stack the SEV-ES AP buffer (0: none)
// and the wake-up buffer. The counter goes down; then AP reset hold requests through the GHCB until the
// hypervisor reports a wake-up (result 0, SwExitInfo2 non-zero); then the processor leaves long mode as the
// real-mode switch does and restarts in real mode at the SEV-ES AP buffer, or the wake-up buffer.
    .section .rodata.mp_sev_es_park_loop, "a"
    .globl gMpSevEsRelocateApLoop
    .hidden gMpSevEsRelocateApLoop
    .p2align 4
gMpSevEsRelocateApLoop:
    .code64
    movq    40(%rsp), %r13
    movq    48(%rsp), %rbx
    movl    %ecx, %r12d
    movl    %r9d, %ebp
    movq    %rdx, %rsp
    lock decl (%r8)
1:  cli
    movl    $MSR_GHCB, %ecx
    rdmsr
    shlq    $32, %rdx
    orq     %rax, %rdx
    movq    %rdx, %rsi                  // the GHCB
    movq    %rdx, %rdi
    xorl    %eax, %eax
    movl    $GHCB_CLEARED_QWORDS, %ecx
    rep stosq
    movl    $AP_RESET_HOLD, GHCB_SW_EXIT_CODE(%rsi)
    orb     $GHCB_VALID_EXIT_BITS, GHCB_VALID_EXIT_BYTE(%rsi)
    VMGEXIT
    cmpl    $0, GHCB_SW_EXIT_INFO1(%rsi)
    jne     1b
    cmpq    $0, GHCB_SW_EXIT_INFO2(%rsi)
    je      1b
    testq   %r13, %r13
    cmovnzq %r13, %rbx                  // restart at the SEV-ES AP buffer when there is one
    leaq    3f(%rip), %rdi
    LEAVE_LONG_MODE %r12
3:  REAL_MODE_PIECE
    .org    285, 0xF4

    .section .note.GNU-stack, "", @progbits
