// TpmWindowPrep: on an AMD SEV guest that asks for it (work-area byte 0x80B004 bit 1), maps the TPM's
// register window (0xFED40000, five pages) without the memory-encryption mask in the current page tables,
// splitting large pages down to the window's own 4 KiB entries, then tells the TPM modules they may touch the
// window.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiServicesLib.h"
#include "Library/PeiTpmLib.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/TpmInitialized.h"

namespace {

// Walks the live four-level page tables and clears the encryption mask from the entries that map
// the TPM registers. SetMemoryEncDec drives the walk and calls Split where a large page covers
// more than the wanted range; Split takes its new tables from AllocatePageTableMemory, which hands
// out pages from 2 MiB pools. When the walk succeeds and write protection was on, PoolsProtect
// makes the pools read-only. The code relies on physical addresses being usable as pointers once
// the mask is stripped. The entry point installs the window-ready PPI even where no remapping was
// needed.
constexpr UINT64 kWorkArea = 0x80B000;
constexpr UINT8 kGuestTypeSev = 1;
constexpr UINT8 kSevTpmWindowUnencrypted = 0x02;
constexpr UINT64 kMaskBits = 0x000FFFFFC0000000ull; // bits 30-51
constexpr UINT64 kAddressBits = 0x000FFFFFFFFFF000ull;
constexpr UINT64 kPresent = 0x1;
constexpr UINT64 kWritable = 0x2;
constexpr UINT64 kLarge = 0x80;
constexpr UINT64 kSize4K = 0x1000;
constexpr UINT64 kSize2M = 0x200000;
constexpr UINT64 kSize1G = 0x40000000;
constexpr UINTN kCr0WriteProtect = 1u << 16;
constexpr UINTN kPoolPages = 512;

EFI_PEI_PPI_DESCRIPTOR mWindowReadyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          const_cast<EFI_GUID*>(&gTpmWindowReadyPpiGuid), NULL};

// A 2 MiB-aligned block of 512 pages for page tables; the first holds this header.
struct PageTablePool {
    // Pools form a ring, a lone pool pointing to itself, so a walk from any of them reaches all
    // and ends where it began.
    PageTablePool* NextPool;
    UINTN Offset;
    UINTN FreePages;
};
PageTablePool* mPageTablePool = NULL;
// Separate from the mask because 0 is a possible result too and must not cause another read.
BOOLEAN mMaskRead = FALSE;
UINT64 mAddressEncMask = 0;

UINT64 EncryptionMask() {
    if (!mMaskRead) {
        UINT64 Value = 0;
        CopyMem(&Value, reinterpret_cast<const VOID*>(kWorkArea + 0x14), sizeof(Value));
        mAddressEncMask = Value & kMaskBits;
        mMaskRead = TRUE;
    }
    return mAddressEncMask;
}

// Entries carry flags in the low 12 bits and the encryption mask among the address bits; both must
// go before use as a pointer. With mask bit 51, the entry 0x0008000012345063 leads to the table at
// 0x12345000.
UINT64* Table(UINT64 Entry, UINT64 Mask) {
    return reinterpret_cast<UINT64*>(Entry & kAddressBits & ~Mask);
}

} // namespace

// Returns one page and does not clear it; Split fills all 512 entries of what it gets. NULL means
// that no new pool could be allocated, and the current pool is then left as it was.
extern "C" VOID* EFIAPI AllocatePageTableMemory() {
    if (mPageTablePool == NULL || mPageTablePool->FreePages == 0) {
        EFI_PHYSICAL_ADDRESS Address = 0;
        // Twice the pool size is requested, as any 1,024 consecutive pages contain 512 that start
        // on a 2 MiB boundary. For Address 0x1234000 Aligned is 0x1400000: 460 pages in front and
        // 52 behind go back.
        if (EFI_ERROR(PeiPagesAllocate(EfiBootServicesData, 2 * kPoolPages, &Address))) {
            DEBUG((DEBUG_ERROR, "ERROR: Out of aligned pages\r\n"));
            return NULL;
        }
        const UINT64 Aligned = (Address + kSize2M - 1) & ~(kSize2M - 1);
        const UINTN Before = static_cast<UINTN>((Aligned - Address) / kSize4K);
        const UINTN After = 2 * kPoolPages - kPoolPages - Before;
        if (Before != 0) {
            const EFI_STATUS Status = PeiPagesFree(Address, Before);
            ASSERT_EFI_ERROR(Status);
        }
        if (After != 0) {
            const EFI_STATUS Status = PeiPagesFree(Aligned + kPoolPages * kSize4K, After);
            ASSERT_EFI_ERROR(Status);
        }
        auto* Pool = reinterpret_cast<PageTablePool*>(Aligned);
        Pool->Offset = kSize4K;
        Pool->FreePages = kPoolPages - 1;
        if (mPageTablePool == NULL) {
            Pool->NextPool = Pool;
        } else {
            Pool->NextPool = mPageTablePool->NextPool;
            mPageTablePool->NextPool = Pool;
        }
        mPageTablePool = Pool;
    }
    VOID* Buffer = reinterpret_cast<UINT8*>(mPageTablePool) + mPageTablePool->Offset;
    mPageTablePool->Offset += kSize4K;
    --mPageTablePool->FreePages;
    DEBUG((DEBUG_VERBOSE, "%a:%a: Buffer=0x%Lx Pages=%ld\n", "TpmWindowPrep", "AllocatePageTableMemory",
           reinterpret_cast<UINT64>(Buffer), UINT64{1}));
    return Buffer;
}

namespace {

// A large entry replaced by a table of 512 entries of the next size down, with the same mask.
BOOLEAN Split(UINT64* Entry, UINT64 Span, UINT64 Mask, UINT64 ChildFlags, const CHAR8* Assertion) {
    auto* Child = static_cast<UINT64*>(AllocatePageTableMemory());
    if (Child == NULL) {
        ReportAssert(__FILE__, __LINE__, Assertion);
        return FALSE;
    }
    // Base drops the mask and flags of the old entry. A 1 GiB entry becomes 512 steps of 2 MiB, a
    // 2 MiB entry 512 steps of 4 KiB.
    const UINT64 Base = *Entry & kAddressBits & ~Mask & ~(Span - 1);
    // The table is filled completely before the parent points to it, because the processor may
    // walk it right away. Every child gets the mask, so the split alone decrypts nothing.
    for (UINTN Index = 0; Index < 512; ++Index) {
        Child[Index] = (Base + Index * (Span / 512)) | Mask | ChildFlags;
    }
    *Entry = reinterpret_cast<UINT64>(Child) | Mask | kPresent | kWritable;
    return TRUE;
}

// The pools' own pages become read-only once the walk is done: their 2 MiB mappings lose the writable bit.
VOID PoolsProtect(UINT64 Mask) {
    if (mPageTablePool == NULL) {
        return;
    }
    PageTablePool* Pool = mPageTablePool;
    do {
        // A pool starts on a 2 MiB boundary and is 2 MiB long, so a single page-directory entry
        // covers it.
        const UINT64 Address = reinterpret_cast<UINT64>(Pool);
        UINT64* Level4 = Table(CpuReadCr3(), Mask);
        UINT64* Pml4e = &Level4[(Address >> 39) & 0x1FF];
        if ((*Pml4e & kPresent) != 0) {
            UINT64* Pdpe = &Table(*Pml4e, Mask)[(Address >> 30) & 0x1FF];
            if ((*Pdpe & kPresent) != 0 && (*Pdpe & kLarge) != 0) {
                if (!Split(Pdpe, kSize1G, Mask, kPresent | kWritable | kLarge,
                           "NewPageTable != ((void *) 0)")) {
                    break;
                }
            }
            if ((*Pdpe & kPresent) != 0) {
                const UINTN Index = (Address >> 21) & 0x1FF;
                ASSERT(Index < 0x00001000 / sizeof(UINT64));
                UINT64* Pde = &Table(*Pdpe, Mask)[Index];
                if ((*Pde & kPresent) != 0 && (*Pde & kLarge) != 0) {
                    *Pde &= ~kWritable;
                }
            }
        }
        Pool = Pool->NextPool;
    } while (Pool != mPageTablePool);
}

// Cr3Base is only logged; the walk starts from the current CR3. A zero mask is refused before
// anything changes. On a failure midway the entries already changed stay changed, while CR0 is
// restored and CR3 reloaded as usual.
RETURN_STATUS SetMemoryEncDec(UINT64 Cr3Base, UINT64 PhysicalAddress, UINT64 Length) {
    DEBUG((DEBUG_VERBOSE, "%a:%a: Cr3Base=0x%Lx Physical=0x%Lx Length=0x%Lx Mode=%a CacheFlush=%u Mmio=%u\n",
           "TpmWindowPrep", "SetMemoryEncDec", Cr3Base, PhysicalAddress, Length, "Decrypt", 0u, 1u));
    const UINT64 Mask = EncryptionMask();
    if (Mask == 0) {
        return RETURN_ACCESS_DENIED;
    }
    const UINTN Cr0 = CpuReadCr0();
    const BOOLEAN WriteProtect = (Cr0 & kCr0WriteProtect) != 0 ? TRUE : FALSE;
    // The page tables may themselves be mapped read-only, as the pools are after PoolsProtect, and
    // with this bit set even ring 0 writes to them would fault.
    if (WriteProtect) {
        CpuWriteCr0(Cr0 & ~kCr0WriteProtect);
    }
    RETURN_STATUS Status = RETURN_SUCCESS;
    UINT64 Address = PhysicalAddress;
    // Each pass walks from the top again. If 0xFED40000 lies in a 1 GiB page, the first pass
    // splits that, the second splits the 2 MiB page at 0xFEC00000, and five more clear entries
    // 0x140 to 0x144.
    while (Length != 0) {
        UINT64* Pml4e = &Table(CpuReadCr3(), Mask)[(Address >> 39) & 0x1FF];
        if ((*Pml4e & kPresent) == 0) {
            DEBUG((DEBUG_ERROR, "%a:%a: bad PML4 for Physical=0x%Lx\n", "TpmWindowPrep", "SetMemoryEncDec",
                   Address));
            Status = RETURN_NO_MAPPING;
            break;
        }
        UINT64* Pdpe = &Table(*Pml4e, Mask)[(Address >> 30) & 0x1FF];
        if ((*Pdpe & kPresent) == 0) {
            DEBUG((DEBUG_ERROR, "%a:%a: bad PDPE for Physical=0x%Lx\n", "TpmWindowPrep", "SetMemoryEncDec",
                   Address));
            Status = RETURN_NO_MAPPING;
            break;
        }
        if ((*Pdpe & kLarge) != 0) {
            // A large entry may be changed as a whole only if the range starts on its boundary and
            // covers it; otherwise neighbouring memory would lose encryption too.
            if ((Address & (kSize1G - 1)) != 0 || Length < kSize1G) {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 1GB page for Physical=0x%Lx\n", "TpmWindowPrep",
                       "SetMemoryEncDec", Address));
                // Split puts the mask into each child, so splitting an entry without it would turn
                // an unencrypted mapping into an encrypted one.
                ASSERT(*Pdpe & Mask);
                if (!Split(Pdpe, kSize1G, Mask, kPresent | kWritable | kLarge,
                           "PageDirectoryEntry != ((void *) 0)")) {
                    Status = RETURN_OUT_OF_RESOURCES;
                    break;
                }
                continue;
            }
            *Pdpe &= ~Mask;
            DEBUG((DEBUG_VERBOSE, "%a:%a: updated 1GB entry for Physical=0x%Lx\n", "TpmWindowPrep",
                   "SetMemoryEncDec", Address));
            Address += kSize1G;
            Length -= kSize1G;
            continue;
        }
        UINT64* Pde = &Table(*Pdpe, Mask)[(Address >> 21) & 0x1FF];
        if ((*Pde & kPresent) == 0) {
            DEBUG((DEBUG_ERROR, "%a:%a: bad PDE for Physical=0x%Lx\n", "TpmWindowPrep", "SetMemoryEncDec",
                   Address));
            Status = RETURN_NO_MAPPING;
            break;
        }
        if ((*Pde & kLarge) != 0) {
            if ((Address & (kSize2M - 1)) != 0 || Length < kSize2M) {
                DEBUG((DEBUG_VERBOSE, "%a:%a: splitting 2MB page for Physical=0x%Lx\n", "TpmWindowPrep",
                       "SetMemoryEncDec", Address));
                ASSERT(*Pde & Mask);
                if (!Split(Pde, kSize2M, Mask, kPresent | kWritable, "PageTableEntry != ((void *) 0)")) {
                    Status = RETURN_OUT_OF_RESOURCES;
                    break;
                }
                continue;
            }
            *Pde &= ~Mask;
            Address += kSize2M;
            Length -= kSize2M;
            continue;
        }
        UINT64* Pte = &Table(*Pde, Mask)[(Address >> 12) & 0x1FF];
        if ((*Pte & kPresent) == 0) {
            DEBUG((DEBUG_ERROR, "%a:%a: bad PTE for Physical=0x%Lx\n", "TpmWindowPrep", "SetMemoryEncDec",
                   Address));
            Status = RETURN_NO_MAPPING;
            break;
        }
        *Pte &= ~Mask;
        Address += kSize4K;
        // Stops at 0 instead of wrapping: a Length of 0x1800 goes to 0x800, then 0, and two pages
        // are changed.
        Length = Length > kSize4K ? Length - kSize4K : 0;
    }
    if (WriteProtect) {
        // Done before write protection returns, as PoolsProtect writes to page tables too.
        if (!RETURN_ERROR(Status)) {
            PoolsProtect(Mask);
        }
        CpuWriteCr0(CpuReadCr0() | kCr0WriteProtect);
    }
    // Reloading CR3 drops cached translations; without it the old encrypted mapping could stay in
    // use.
    CpuWriteCr3(CpuReadCr3());
    return Status;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TpmWindowPrepmEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    AcpiTimerLibConstructor();
    DEBUG((DEBUG_INFO, "%a\n", "TpmWindowPrepmEntryPoint"));
    const auto* WorkArea = reinterpret_cast<const UINT8*>(kWorkArea);
    if (WorkArea[0] == kGuestTypeSev && (WorkArea[4] & kSevTpmWindowUnencrypted) != 0) {
        DEBUG((DEBUG_INFO, "%a: mapping TPM MMIO address range unencrypted\n", "TpmWindowPrepmEntryPoint"));
        const RETURN_STATUS Status = SetMemoryEncDec(0, TPM_BASE, TPM_WINDOW_SIZE);
        if (RETURN_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "%a: failed to map TPM MMIO address range unencrypted\n",
                   "TpmWindowPrepmEntryPoint"));
            ASSERT_RETURN_ERROR(Status);
        }
    }
    const EFI_STATUS Status = PeiPpiInstall(&mWindowReadyPpi);
    ASSERT_EFI_ERROR(Status);
    // Returned on success too, so it says nothing about the remapping.
    return EFI_ABORTED;
}
