// The per-processor contexts: semaphores, the sync data, page tables, the page-fault gate, one GDT and
// TSS per processor, and every processor's SMRAM tile with its copy of the SMI entry code.
#include "Library/BaseMemoryLib.h"
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Platform/CpuInstructions.h"
#include "SecureModeCores.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

namespace {

// The SMM GDT: null, 32-bit code (0x08, 0x10), 32-bit data (0x18, 0x20), 16-bit code (0x28), 16-bit
// data (0x30), 64-bit code (0x38), and the 64-bit TSS (0x40, 16 bytes) whose base each copy sets.
constexpr UINT64 kGdtTemplate[10] = {
    0x0000000000000000ull, 0x00CF9B000000FFFFull, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull,
    0x00CF93000000FFFFull, 0x008F9B000000FFFFull, 0x008F93000000FFFFull, 0x00AF9B000000FFFFull,
    0x0000890000000067ull, 0x0000000000000000ull,
};
constexpr UINTN kGdtSize = sizeof(kGdtTemplate); // limit 0x4F
constexpr UINTN kTssSize = 104;
static_assert(kGdtSize == 0x50);

// The processor SMM descriptor template ("PSDSIG  "), 96 bytes.
struct PROCESSOR_SMM_DESCRIPTOR {
    UINT8 Signature[8];
    UINT16 Size;
    UINT16 SmmDescriptorVerMajor;
    UINT16 SmmDescriptorVerMinor;
    UINT16 SmmCs;
    UINT16 SmmDs;
    UINT16 SmmSs;
    UINT16 SmmOtherSegment;
    UINT8 Reserved1[26];
    UINT64 SmmGdtPtr;
    UINT32 SmmGdtSize;
    UINT8 Reserved2[36];
};
static_assert(sizeof(PROCESSOR_SMM_DESCRIPTOR) == 0x60);
static_assert(offsetof(PROCESSOR_SMM_DESCRIPTOR, SmmGdtPtr) == SMM_PSD_GDT_BASE);
static_assert(offsetof(PROCESSOR_SMM_DESCRIPTOR, SmmGdtSize) == SMM_PSD_GDT_SIZE);
static_assert(offsetof(PROCESSOR_SMM_DESCRIPTOR, SmmDs) == SMM_PSD_DS);

constexpr PROCESSOR_SMM_DESCRIPTOR kPsdTemplate = {{'P', 'S', 'D', 'S', 'I', 'G', ' ', ' '},
                                                   0x60,
                                                   2,
                                                   4,
                                                   SMM_CODE64_SELECTOR,
                                                   SMM_DATA_SELECTOR,
                                                   SMM_DATA_SELECTOR,
                                                   SMM_DATA_SELECTOR,
                                                   {},
                                                   0,
                                                   0,
                                                   {}};

VOID* mGdtTssTables = NULL;
UINTN mGdtBufferSize = 0;

VOID InitializeGdtTss(UINTN Stacks, UINTN StackSize, UINTN ShadowStackSize) {
    mGdtBufferSize = kGdtSize + kTssSize;
    const UINTN Total = mGdtBufferSize * mMaxNumberOfCpus;
    mGdtTssTables = CodePagesAllocate((Total + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
    if (mGdtTssTables == NULL) {
        ReportAssert(__FILE__, __LINE__, "GdtTssTables != ((void *) 0)");
        return;
    }
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        auto* Gdt = static_cast<UINT8*>(mGdtTssTables) + Index * mGdtBufferSize;
        UINT8* Tss = Gdt + kGdtSize;
        CopyMem(Gdt, kGdtTemplate, kGdtSize);
        ZeroMem(Tss, kTssSize);
        // The TSS descriptor's base: bits 15:0 at byte 2, 23:16 at byte 4, 31:24 at byte 7, 63:32 at byte 8.
        const auto Base = reinterpret_cast<UINT64>(Tss);
        UINT8* Descriptor = Gdt + SMM_TSS_SELECTOR;
        Descriptor[2] = static_cast<UINT8>(Base);
        Descriptor[3] = static_cast<UINT8>(Base >> 8);
        Descriptor[4] = static_cast<UINT8>(Base >> 16);
        Descriptor[7] = static_cast<UINT8>(Base >> 24);
        const UINT32 High = static_cast<UINT32>(Base >> 32);
        CopyMem(Descriptor + 8, &High, sizeof(High));
        // IST1: the top of the lowest page of this processor's stack area, the exception stack.
        const UINT64 Ist1 = Stacks + Index * (StackSize + ShadowStackSize) + EFI_PAGE_SIZE;
        CopyMem(Tss + IA32_TSS_IST1_OFFSET, &Ist1, sizeof(Ist1));
    }
}

} // namespace

VOID* GdtTssTables() {
    return mGdtTssTables;
}

UINTN GdtTssTablesSize() {
    return mGdtBufferSize * mMaxNumberOfCpus;
}

VOID PrepareSmmProcessorContexts(UINTN Stacks, UINTN StackSize, UINTN ShadowStackSize) {
    // 1. Machine-check architecture, for the arrival wait.
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    mMachineCheckSupported = (Leaf1.Edx & (1u << 14)) != 0 ? TRUE : FALSE;
    // 2, 3. Semaphores and the sync data.
    InitializeSmmCpuSemaphores();
    InitializeMpSyncDataAllocation();
    // 4. Page tables, and the 5-level switch of the entry code.
    const UINTN Cr3 = InitializeSmmPageTables();
    // 5. The page-fault handler on the exception stack.
    EFI_STATUS Status = RegisterVectorHandler(EXCEPT_X64_PAGE_FAULT, PageFaultInSmm);
    ASSERT_EFI_ERROR(Status);
    DEBUG((DEBUG_INFO, "Initialize IDT IST field for SMM Stack Guard\n"));
    auto* Gates = reinterpret_cast<IA32_IDT_GATE_DESCRIPTOR*>(gcSmiIdtr.Base);
    Gates[EXCEPT_X64_PAGE_FAULT].Ist = 1;
    // 6. GDT and TSS copies.
    InitializeGdtTss(Stacks, StackSize, ShadowStackSize);
    // 7. The tiles.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        InstallSmiHandler(Index, static_cast<UINT32>(mCpuHotPlugData.SmBase[Index]),
                          Stacks + Index * (StackSize + ShadowStackSize), StackSize,
                          reinterpret_cast<UINTN>(mGdtTssTables) + Index * mGdtBufferSize, kGdtSize, Cr3);
    }
}

VOID InstallSmiHandler(UINTN CpuIndex, UINT32 SmBase, UINTN SmiStack, UINTN StackSize, UINTN GdtBase,
                       UINTN GdtSize, UINTN Cr3) {
    // 1. The processor descriptor, with this processor's GDT.
    auto* Psd = reinterpret_cast<PROCESSOR_SMM_DESCRIPTOR*>(static_cast<UINTN>(SmBase) + SMM_PSD_OFFSET);
    CopyMem(Psd, &kPsdTemplate, sizeof(kPsdTemplate));
    Psd->SmmGdtPtr = GdtBase;
    Psd->SmmGdtSize = static_cast<UINT32>(GdtSize);
    // 2. The per-processor parameters of the template.
    const UINTN Slot = SmiStack + StackSize - sizeof(UINTN);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_STACK_END, Slot, SMI_ENTRY_STACK_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_CR3_END, Cr3, SMI_ENTRY_CR3_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_SMBASE_END, SmBase, SMI_ENTRY_SMBASE_SIZE);
    // 3. The IDTR the entry code loads.
    CopyMem(reinterpret_cast<VOID*>(SmiEntryIdtrLocation()), &gcSmiIdtr, sizeof(IA32_DESCRIPTOR));
    // 4. The processor index in the slot at the top of its stack.
    *reinterpret_cast<UINTN*>(Slot) = CpuIndex;
    // 5. The copy.
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(SmBase) + SMI_ENTRY_TILE_OFFSET), gcSmiHandlerTemplate,
            gcSmiHandlerSize);
}
