// The public layout of the SMI entry code that SecureModeCores copies into every processor's SMRAM tile:
// where in the template (offsets from its start, the tile's SMBASE + 0x8000) each parameter is the
// immediate of an instruction, and where the far jump's operand, the GDTR scratch area and the 32-bit and
// 64-bit stages are. The template exports where the assembler put each label (in the order of
// SMI_ENTRY_LAYOUT); the driver checks them against these values before it patches anything. Plain
// macros, so that the assembler and C++ share them.
#pragma once

// Tile layout, offsets from SMBASE.
#define SMI_ENTRY_TILE_OFFSET 0x8000
#define SMM_PSD_OFFSET 0xFB00
#define SMM_SAVE_STATE_MAP_OFFSET 0xFC00

// Each *_END is the offset of the end of the instruction whose immediate holds the parameter; the
// immediate is the *_SIZE bytes just before it.
#define SMI_ENTRY_SMBASE_END 0x20 /* mov edi, imm32 (66 BF) */
#define SMI_ENTRY_SMBASE_SIZE 4
#define SMI_ENTRY_STACK_END 0x65 /* mov esp, imm32 (BC) */
#define SMI_ENTRY_STACK_SIZE 4
#define SMI_ENTRY_CR3_END 0x6A /* mov eax, imm32 (B8) */
#define SMI_ENTRY_CR3_SIZE 4
#define SMI_ENTRY_PAGING5_END 0x74      /* mov cl, imm8 (B1) */
#define SMI_ENTRY_XD_END 0x9B           /* mov cl, imm8 (B1) */
#define SMI_ENTRY_MISC_ENABLE_END 0xA1  /* mov cl, imm8 (B1) */
#define SMI_ENTRY_IDTR_END 0x104        /* mov rax, imm64 (48 B8): the IDTR location */
#define SMI_ENTRY_CET_END 0x12D         /* mov cl, imm8 (B1) */
#define SMI_ENTRY_DEBUG_ENTRY_END 0x195 /* mov rax, imm64 (48 B8) */
#define SMI_ENTRY_RENDEZVOUS_END 0x1A4  /* mov rax, imm64 (48 B8) */
#define SMI_ENTRY_DEBUG_EXIT_END 0x1B3  /* mov rax, imm64 (48 B8) */
#define SMI_ENTRY_CET_FLAG_END 0x1CF    /* mov rax, imm64 (48 B8): the CET flag location */
#define SMI_ENTRY_XD_FLAG_END 0x225     /* mov rax, imm64 (48 B8): the execute-disable flag location */
#define SMI_ENTRY_BYTE_SIZE 1
#define SMI_ENTRY_ADDRESS_SIZE 8

// The far jump from 16-bit to 32-bit code (66 EA), its 6-byte operand, the 6-byte GDTR scratch area right
// behind it, and the 32-bit and 64-bit stages (the 64-bit stage is entered by a far return to 0x38).
#define SMI_ENTRY_FAR_JUMP_OPERAND 0x46
#define SMI_ENTRY_GDTR_SCRATCH 0x4C
#define SMI_ENTRY_CODE32 0x52
#define SMI_ENTRY_CODE64 0xFA
#define SMI_ENTRY_SIZE 0x3C8

// Selectors of the SMM GDT.
#define SMM_CODE32_SELECTOR 0x08
#define SMM_DATA_SELECTOR 0x20
#define SMM_CODE64_SELECTOR 0x38
#define SMM_TSS_SELECTOR 0x40

// The processor SMM descriptor ("PSDSIG  ") fields the entry code reads.
#define SMM_PSD_DS 0x10
#define SMM_PSD_SS 0x12
#define SMM_PSD_ES 0x14
#define SMM_PSD_GDT_BASE 0x30
#define SMM_PSD_GDT_SIZE 0x38

// The order of the template's label table.
#define SMI_ENTRY_LAYOUT                                                                                     \
    {                                                                                                        \
        SMI_ENTRY_SMBASE_END, SMI_ENTRY_STACK_END, SMI_ENTRY_CR3_END, SMI_ENTRY_PAGING5_END,                 \
            SMI_ENTRY_XD_END, SMI_ENTRY_MISC_ENABLE_END, SMI_ENTRY_IDTR_END, SMI_ENTRY_CET_END,              \
            SMI_ENTRY_DEBUG_ENTRY_END, SMI_ENTRY_RENDEZVOUS_END, SMI_ENTRY_DEBUG_EXIT_END,                   \
            SMI_ENTRY_CET_FLAG_END, SMI_ENTRY_XD_FLAG_END, SMI_ENTRY_FAR_JUMP_OPERAND,                       \
            SMI_ENTRY_GDTR_SCRATCH, SMI_ENTRY_CODE32, SMI_ENTRY_CODE64, SMI_ENTRY_SIZE                       \
    }
#define SMI_ENTRY_LAYOUT_COUNT 18
