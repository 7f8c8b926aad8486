// Setting and clearing the memory-encryption mask over a range of page tables. The walk follows the
// tables as the processor does: five levels when CR4.LA57 is set, else four.
#include "Library/CcExitSev.h"
#include "Library/CcPageTableLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Platform/CpuInstructions.h"
#include "Uefi/UefiSpec.h"

// Changes the encryption mask on the leaf entries that map a range, splitting 1 GiB and 2 MiB
// pages that the range covers only in part. SetMemoryEncDec runs the steps in a fixed order:
// optional cache flush, write protection off, the walk with its splits, write protection back on,
// CR3 reload, then the SEV-SNP page-state change. SplitLarge and ProtectPageTableChunks take new
// tables from AllocatePageTableMemory, whose 2 MiB chunks stay linked through mChunks so that they
// can be made read-only afterwards.
extern "C" const CHAR8* const gEfiCallerBaseName;

namespace {

constexpr UINTN kPcdEncryptionMask = 5;
constexpr UINT64 kPresent = 1, kWritable = 2, kLarge = 0x80;
constexpr UINT64 kAddressBits = 0x000FFFFFFFFFF000ull;
constexpr UINT64 kSize2M = 0x200000, kSize1G = 0x40000000;
constexpr UINTN kChunkPages = 512;

// Header kept in the first page of the chunk it describes. Offset is the byte distance from the
// header to the next unused page and FreePages counts what remains, so both must change together.
struct PAGE_TABLE_CHUNK {
    PAGE_TABLE_CHUNK* Next;
    UINTN Offset;
    UINTN FreePages;
};
PAGE_TABLE_CHUNK* mChunks = NULL;

// Only bits 30 to 51 pass, so the mask can't collide with entry flags or with address bits below 1
// GiB. A result of 0 makes SetMemoryEncDec refuse the call.
UINT64 EncryptionMask() {
    return LibPcdGet64(kPcdEncryptionMask) & 0x000FFFFFC0000000ull;
}

// A 1 GiB page becomes 512 pages of 2 MiB, a 2 MiB page 512 of 4 KiB; the new entries keep the mask.
BOOLEAN SplitLarge(UINT64* Entry, UINT64 Base, UINT64 Span, UINT64 Mask) {
    auto* Table = static_cast<UINT64*>(AllocatePageTableMemory(1));
    if (Span == kSize1G) {
        ASSERT(Table != ((void*)0));
        ASSERT((*Entry & Mask) != 0);
    } else {
        if (!(Table != ((void*)0))) {
            ReportAssert(__FILE__, __LINE__, "PageTableEntry != ((void *) 0)");
        }
        if (!((*Entry & Mask) != 0)) {
            ReportAssert(__FILE__, __LINE__, "*PageEntry2M & AddressEncMask");
        }
    }
    if (Table == NULL) {
        return FALSE;
    }
    const UINT64 Child = Span / 512;
    // Bit 7 marks a large page only above the last level, so the 2 MiB children get it and the 4
    // KiB ones don't. Splitting the 1 GiB page at 0x40000000 gives entry 3 the address 0x40600000.
    const UINT64 Flags =
        (Span == kSize1G ? (kPresent | kWritable | kLarge) : (kPresent | kWritable)) | (*Entry & Mask);
    for (UINTN Index = 0; Index < 512; ++Index) {
        Table[Index] = ((Base + Index * Child) & kAddressBits) | Flags;
    }
    *Entry = (reinterpret_cast<UINT64>(Table) & kAddressBits) | kPresent | kWritable | (*Entry & Mask);
    return TRUE;
}

// The chunks of new tables become read-only in the tables they belong to: each 2 MiB mapping of a chunk
// loses its writable bit (a 1 GiB mapping is split first); chunks mapped by 4 KiB pages stay as they are.
VOID ProtectPageTableChunks(UINT64 Root, BOOLEAN FiveLevels, UINT64 Mask) {
    for (PAGE_TABLE_CHUNK* Chunk = mChunks; Chunk != NULL; Chunk = Chunk->Next) {
        const UINT64 Address = reinterpret_cast<UINT64>(Chunk);
        UINT64 Table = Root;
        for (INTN Level = FiveLevels ? 5 : 4; Level >= 2; --Level) {
            const UINTN Index = (Address >> (12 + 9 * (Level - 1))) & 0x1FF;
            if (!(Index < 0x00001000 / sizeof(UINT64))) {
                ReportAssert(__FILE__, __LINE__, "Index < 0x00001000/sizeof (UINT64)");
            }
            UINT64* Entry = reinterpret_cast<UINT64*>(Table) + Index;
            if ((*Entry & kPresent) == 0) {
                break;
            }
            if (Level == 3 && (*Entry & kLarge) != 0) {
                if (!(Level > 1)) {
                    ReportAssert(__FILE__, __LINE__, "Level > 1");
                }
                auto* NewPageTable = static_cast<UINT64*>(AllocatePageTableMemory(1));
                if (!(NewPageTable != ((void*)0))) {
                    ReportAssert(__FILE__, __LINE__, "NewPageTable != ((void *) 0)");
                    return;
                }
                // Bits 12 to 29 are cleared too, since in a 1 GiB entry they aren't part of the
                // page address.
                const UINT64 Base = *Entry & kAddressBits & ~Mask & ~(kSize1G - 1);
                for (UINTN Item = 0; Item < 512; ++Item) {
                    // The flags outside the address field, the large bit included, carry over to
                    // each 2 MiB entry. The mask lies inside that field and has to be added back.
                    NewPageTable[Item] = (Base + Item * kSize2M) | (*Entry & ~kAddressBits) | (*Entry & Mask);
                }
                *Entry = (reinterpret_cast<UINT64>(NewPageTable) & kAddressBits) | kPresent | kWritable |
                         (*Entry & Mask);
            }
            if (Level == 2) {
                if ((*Entry & kLarge) != 0) {
                    *Entry &= ~kWritable;
                }
                break;
            }
            Table = *Entry & kAddressBits & ~Mask;
        }
    }
}

// The page the SEV-SNP page-state change of an encrypt builds its entries in, taken on first use.
VOID* mPscBuffer = NULL;

} // namespace

VOID* EFIAPI AllocatePageTableMemory(IN UINTN Pages) {
    if (Pages == 0) {
        return NULL;
    }
    // Only the newest chunk serves requests; when it is too small, a new one goes in front of it.
    if (mChunks == NULL || mChunks->FreePages < Pages) {
        // 1,023 pages hold one 2-MiB-aligned run of 512; the pages around it go back.
        auto* Raw = static_cast<UINT8*>(PagesAllocate(2 * kChunkPages - 1));
        if (Raw == NULL) {
            DEBUG((DEBUG_ERROR, "ERROR: Out of aligned pages\r\n"));
            return NULL;
        }
        // Raw at 0xC01000 rounds up to 0xE00000: Head is 511 pages and Tail 0. Raw already aligned
        // gives Head 0 and Tail 511.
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
        // CPUID leaf 1 gives the CLFLUSH line size in EBX bits 8 to 15, in units of 8 bytes: 8
        // there means 64. A zero would keep the loop from advancing, so it takes the full
        // write-back path, as does a processor without CLFLUSH (EDX bit 19).
        const UINTN Line = ((Leaf1.Ebx >> 8) & 0xFF) * 8;
        if ((Leaf1.Edx & (1u << 19)) != 0 && Line != 0) {
            for (UINTN Offset = 0; Offset < Length; Offset += Line) {
                CpuCacheLineFlush(reinterpret_cast<const volatile VOID*>(PhysicalAddress + Offset));
            }
        } else {
            CpuWriteBackInvalidate();
        }
    }
    // Page tables can be mapped read-only, as the chunks here are, and with CR0.WP set a
    // supervisor write to them would fault. The bit is set again below only if it was set on
    // entry.
    const UINTN Cr0 = CpuReadCr0();
    const BOOLEAN WriteProtect = (Cr0 & 0x10000) != 0 ? TRUE : FALSE;
    if (WriteProtect) {
        CpuWriteCr0(Cr0 & ~static_cast<UINTN>(0x10000));
    }
    const BOOLEAN FiveLevels = (CpuReadCr4() & (1u << 12)) != 0 ? TRUE : FALSE;
    // A zero Cr3Base selects the active tables. The low control bits and the mask are stripped
    // because the result is used directly as a pointer, which needs the tables to be
    // identity-mapped.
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
            // Each level takes nine address bits: 0x40200000 has index 1 at level 3 (bits 30 to
            // 38) and index 1 at level 2 (bits 21 to 29).
            Entry = reinterpret_cast<UINT64*>(Table) + ((Address >> (12 + 9 * (Level - 1))) & 0x1FF);
            if ((*Entry & kPresent) == 0) {
                DEBUG((DEBUG_ERROR, "%a:%a: bad %a for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", LevelNames[Level - 1], Address));
                // Pages already handled keep their new setting; write protection is still restored
                // and CR3 reloaded before the error is returned.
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
        // A large page is changed whole only if the range covers it whole. For 0x201000 bytes from
        // 0x40000000 in a 1 GiB page: split to 2 MiB, change the first of them, split the second,
        // change its first 4 KiB page.
        if (Level > 1 && ((Address & (Span - 1)) != 0 || Left < Span)) {
            if (Level == 3) {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 1GB page for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", Address));
            } else {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 2MB page for Physical=0x%Lx\n", gEfiCallerBaseName,
                       "SetMemoryEncDec", Address));
            }
            if (!SplitLarge(Entry, *Entry & kAddressBits & ~Mask & ~(Span - 1), Span, Mask)) {
                Status = RETURN_OUT_OF_RESOURCES;
                break;
            }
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
        // This writes page-table entries, so it has to come before CR0.WP is set again.
        ProtectPageTableChunks(Root, FiveLevels, Mask);
        CpuWriteCr0(CpuReadCr0() | 0x10000);
    }
    // Reloading CR3 with its own value drops the non-global cached translations, so that later
    // accesses use the new entries.
    CpuWriteCr3(CpuReadCr3());
    // An SEV-SNP guest's encrypted memory must also be private to it (MMIO stays shared).
    if (!RETURN_ERROR(Status) && Encrypt && !Mmio && SevSnpIsActive()) {
        if (mPscBuffer == NULL) {
            mPscBuffer = PagesAllocate(1);
        }
        if (!(mPscBuffer != ((void*)0))) {
            ReportAssert(__FILE__, __LINE__, "mPscBuffer != ((void *) 0)");
            return RETURN_OUT_OF_RESOURCES;
        }
        const UINT64 First = PhysicalAddress & ~static_cast<UINT64>(EFI_PAGE_MASK);
        InternalSetPageState(mPscBuffer, TRUE, EFI_SIZE_TO_PAGES(PhysicalAddress + Length - First), First);
    }
    return Status;
}
