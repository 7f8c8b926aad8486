// Setting and clearing the memory-encryption mask over a range of page tables. The walk follows the
// tables as the processor does: five levels when CR4.LA57 is set, else four.
#include "Library/CcPageTableLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Platform/CpuInstructions.h"
#include "Uefi/UefiSpec.h"

extern "C" const CHAR8* const gEfiCallerBaseName;

namespace {

constexpr UINTN kPcdEncryptionMask = 5;
constexpr UINT64 kPresent = 1, kWritable = 2, kLarge = 0x80;
constexpr UINT64 kAddressBits = 0x000FFFFFFFFFF000ull;
constexpr UINT64 kSize2M = 0x200000, kSize1G = 0x40000000;
constexpr UINTN kChunkPages = 512;

struct PAGE_TABLE_CHUNK {
    PAGE_TABLE_CHUNK* Next;
    UINTN Offset;
    UINTN FreePages;
};
PAGE_TABLE_CHUNK* mChunks = NULL;

UINT64 EncryptionMask() {
    return LibPcdGet64(kPcdEncryptionMask) & 0x000FFFFFC0000000ull;
}

VOID SplitLarge(UINT64* Entry, UINT64 Base, UINT64 Span, UINT64 Mask) {
    auto* Table = static_cast<UINT64*>(AllocatePageTableMemory(1));
    if (Table == NULL) {
        ReportAssert(__FILE__, __LINE__, "PageTableEntry != ((void *) 0)");
        return;
    }
    const UINT64 Child = Span / 512;
    const UINT64 Flags =
        (Span == kSize1G ? (kPresent | kWritable | kLarge) : (kPresent | kWritable)) | (*Entry & Mask);
    for (UINTN Index = 0; Index < 512; ++Index) {
        Table[Index] = ((Base + Index * Child) & kAddressBits) | Flags;
    }
    *Entry = (reinterpret_cast<UINT64>(Table) & kAddressBits) | kPresent | kWritable | (*Entry & Mask);
}

} // namespace

VOID* EFIAPI AllocatePageTableMemory(IN UINTN Pages) {
    if (Pages == 0) {
        return NULL;
    }
    if (mChunks == NULL || mChunks->FreePages < Pages) {
        // 1,023 pages hold one 2-MiB-aligned run of 512; the pages around it go back.
        auto* Raw = static_cast<UINT8*>(PagesAllocate(2 * kChunkPages - 1));
        if (Raw == NULL) {
            DEBUG((DEBUG_ERROR, "ERROR: Out of aligned pages\r\n"));
            return NULL;
        }
        const UINTN Aligned = (reinterpret_cast<UINTN>(Raw) + kSize2M - 1) & ~(kSize2M - 1);
        const UINTN Head = (Aligned - reinterpret_cast<UINTN>(Raw)) / EFI_PAGE_SIZE;
        if (Head != 0) {
            PagesFree(Raw, Head);
        }
        const UINTN Tail = 2 * kChunkPages - 1 - Head - kChunkPages;
        if (Tail != 0) {
            PagesFree(reinterpret_cast<VOID*>(Aligned + kChunkPages * EFI_PAGE_SIZE), Tail);
        }
        auto* Chunk = reinterpret_cast<PAGE_TABLE_CHUNK*>(Aligned);
        Chunk->Next = mChunks;
        Chunk->Offset = EFI_PAGE_SIZE;
        Chunk->FreePages = kChunkPages - 1;
        mChunks = Chunk;
    }
    VOID* Buffer = reinterpret_cast<UINT8*>(mChunks) + mChunks->Offset;
    mChunks->Offset += Pages * EFI_PAGE_SIZE;
    mChunks->FreePages -= Pages;
    DEBUG((DEBUG_VERBOSE, "%a:%a: Buffer=0x%Lx Pages=%ld\n", gEfiCallerBaseName, "AllocatePageTableMemory",
           reinterpret_cast<UINT64>(Buffer), Pages));
    return Buffer;
}

RETURN_STATUS EFIAPI SetMemoryEncDec(IN UINT64 Cr3Base, IN UINT64 PhysicalAddress, IN UINTN Length,
                                     IN BOOLEAN Encrypt, IN BOOLEAN CacheFlush, IN BOOLEAN Mmio) {
    DEBUG((DEBUG_VERBOSE, "%a:%a: Cr3Base=0x%Lx Physical=0x%Lx Length=0x%Lx Mode=%a CacheFlush=%u Mmio=%u\n",
           gEfiCallerBaseName, "SetMemoryEncDec", Cr3Base, PhysicalAddress, static_cast<UINT64>(Length),
           Encrypt ? "Encrypt" : "Decrypt", static_cast<UINT32>(CacheFlush), static_cast<UINT32>(Mmio)));
    const UINT64 Mask = EncryptionMask();
    if (Mask == 0) {
        return RETURN_ACCESS_DENIED;
    }
    if (CacheFlush) {
        CPUID_REGISTERS Leaf1{};
        CpuCpuid(1, 0, &Leaf1);
        const UINTN Line = ((Leaf1.Ebx >> 8) & 0xFF) * 8;
        if ((Leaf1.Edx & (1u << 19)) != 0 && Line != 0) {
            for (UINTN Offset = 0; Offset < Length; Offset += Line) {
                CpuCacheLineFlush(reinterpret_cast<const volatile VOID*>(PhysicalAddress + Offset));
            }
        } else {
            CpuWriteBackInvalidate();
        }
    }
    const UINTN Cr0 = CpuReadCr0();
    const BOOLEAN WriteProtect = (Cr0 & 0x10000) != 0 ? TRUE : FALSE;
    if (WriteProtect) {
        CpuWriteCr0(Cr0 & ~static_cast<UINTN>(0x10000));
    }
    const BOOLEAN FiveLevels = (CpuReadCr4() & (1u << 12)) != 0 ? TRUE : FALSE;
    const UINT64 Root = (Cr3Base == 0 ? CpuReadCr3() : Cr3Base) & kAddressBits & ~Mask;
    const char* const LevelNames[] = {"PTE", "PDE", "PDPE", "PML4", "PML5"};
    RETURN_STATUS Status = RETURN_SUCCESS;
    UINT64 Address = PhysicalAddress;
    UINT64 Left = Length;
    while (Left != 0) {
        UINT64 Table = Root;
        UINT64* Entry = NULL;
        INTN Level = FiveLevels ? 5 : 4;
        for (; Level >= 1; --Level) {
            Entry = reinterpret_cast<UINT64*>(Table) + ((Address >> (12 + 9 * (Level - 1))) & 0x1FF);
            if ((*Entry & kPresent) == 0) {
                DEBUG((DEBUG_ERROR, "%a:%a: bad %a for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", LevelNames[Level - 1], Address));
                Status = RETURN_NO_MAPPING;
                break;
            }
            if (Level == 1 || ((Level == 2 || Level == 3) && (*Entry & kLarge) != 0)) {
                break;
            }
            Table = *Entry & kAddressBits & ~Mask;
        }
        if (RETURN_ERROR(Status)) {
            break;
        }
        const UINT64 Span = Level == 3 ? kSize1G : Level == 2 ? kSize2M : EFI_PAGE_SIZE;
        if (Level > 1 && ((Address & (Span - 1)) != 0 || Left < Span)) {
            if (Level == 3) {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 1GB page for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", Address));
            } else {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 2MB page for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", Address));
            }
            SplitLarge(Entry, *Entry & kAddressBits & ~Mask & ~(Span - 1), Span, Mask);
            continue; // the same address again, one level down
        }
        if (Encrypt) {
            *Entry |= Mask;
        } else {
            *Entry &= ~Mask;
        }
        if (Level == 3) {
            DEBUG((DEBUG_VERBOSE, "%a:%a: updated 1GB entry for Physical=0x%Lx\n", gEfiCallerBaseName,
                   "SetMemoryEncDec", Address));
        }
        Address += Span;
        Left -= Span;
    }
    if (WriteProtect) {
        CpuWriteCr0(CpuReadCr0() | 0x10000);
    }
    CpuWriteCr3(CpuReadCr3());
    (void)Mmio;
    return Status;
}
