# The real-mode code of processor hot-plug, copied into low memory at run time (not run where it lies):
#
# The first-SMI handler, run by a hot-added processor at the default SMBASE + 0x8000 (CS = 0x3000, so the
# relocation context at 0x30000 is at offset 0): it finds its APIC ID, waits until the gate holds it (one
# locked compare-exchange that also closes the gate again), writes the SMBASE the boot processor left in the
# context into the save-state map's SMBASE field (the one the revision identifier names), announces that it
# leaves SMM, and leaves it.
#
# The post-SMM pen, where the processor goes on after the RSM: it marks byte 0xFFF of its page and halts.
    .intel_syntax noprefix
    .section .rodata, "a"
    .code16

    .globl gcFirstSmiHandler
    .hidden gcFirstSmiHandler
gcFirstSmiHandler:
    mov     ax, cs
    mov     ds, ax
    xor     eax, eax
    cpuid
    cmp     eax, 0xB
    jb      1f
    mov     eax, 0xB
    xor     ecx, ecx
    cpuid
    test    bx, bx
    jz      1f
    mov     esi, edx                  # the x2APIC ID
    jmp     2f
1:
    mov     eax, 1
    cpuid
    shr     ebx, 24
    mov     esi, ebx                  # the initial APIC ID
2:
    mov     eax, esi                  # expected: own APIC ID, upper half 0
    xor     edx, edx
    mov     ebx, 0xFFFFFFFF           # the gate closed again
    mov     ecx, ebx
    lock cmpxchg8b qword ptr [0x0000] # ApicIdGate
    jz      3f
    pause
    jmp     2b
3:
    mov     eax, dword ptr [0xFEFC]   # the save-state map's revision identifier
    mov     ebx, dword ptr [0x0008]   # RelocatedSmbase
    test    ax, ax
    jz      4f
    mov     dword ptr [0xFF00], ebx
    jmp     5f
4:
    mov     dword ptr [0xFEF8], ebx
5:
    mov     byte ptr [0x000C], 1      # LeavingSmm
    rsm
gcFirstSmiHandlerEnd:
    .fill   152 - (gcFirstSmiHandlerEnd - gcFirstSmiHandler), 1, 0xCC

    .globl gcPostSmmPen
    .hidden gcPostSmmPen
gcPostSmmPen:
    mov     ax, cs
    mov     ds, ax
    mov     byte ptr [0x0FFF], 1
6:
    cli
    hlt
    jmp     6b
gcPostSmmPenEnd:
    .fill   14 - (gcPostSmmPenEnd - gcPostSmmPen), 1, 0xCC

    .code64
    .balign 2
    .globl gcFirstSmiHandlerSize
    .hidden gcFirstSmiHandlerSize
gcFirstSmiHandlerSize:
    .short  152
    .globl gcPostSmmPenSize
    .hidden gcPostSmmPenSize
gcPostSmmPenSize:
    .short  14
    .section .note.GNU-stack, "", @progbits
