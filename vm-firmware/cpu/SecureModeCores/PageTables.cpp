// The SMM page tables: the paging parameters, the page-table page pool, building the tables, attribute
// changes (also through the memory attribute protocol) and the bracket around changes of live tables.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Platform/CpuInstructions.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

// Builds the SMM page tables and changes page attributes in them. Setup reads the paging limits
// from CPUID and the HOB list, maps the address space identity, and then takes the stack guard
// pages out. Mapping and attribute changes both work in two passes, one to learn how much table
// memory is needed and one to use it, with the pages drawn from a shared pool. Changes requested
// through the set and clear functions go through a bracket that lifts write protection and flushes
// the TLBs.
PAGING_MODE mPagingMode = Paging4Level;
UINT8 mPhysicalAddressBits = 36;
BOOLEAN m5LevelPagingNeeded = FALSE;
BOOLEAN m1GPageTableSupport = FALSE;
BOOLEAN mSmmReadyToLock = FALSE;
BOOLEAN mIsReadOnlyPageTable = FALSE;

namespace {

constexpr UINT16 kHobTypeCpu = 6;
constexpr UINTN kPoolBlockPages = 32;
constexpr UINT64 kEntryBits =
    IA32_MAP_PRESENT | IA32_MAP_READ_WRITE | IA32_MAP_USER_SUPERVISOR | IA32_MAP_ACCESSED | IA32_MAP_DIRTY;

// A block of the page-table pool: its first page is this header.
struct PAGE_TABLE_POOL {
    PAGE_TABLE_POOL* NextPool;
    UINTN Offset;
    UINTN FreePages;
};

PAGE_TABLE_POOL* mPageTablePool = NULL;

struct MEMORY_RANGE {
    UINT64 Base;
    UINT64 Length;
};

// Adds a block with room for the request and makes it current. Rounding goes past the request even
// for exact multiples, so the header page fits: 1 or 31 pages give a block of 32, while 32 pages
// give 64 with 63 free.
BOOLEAN InitializePageTablePool(UINTN PoolPages) {
    // Whole blocks of 32 pages, one page more than asked for the header.
    PoolPages = PoolPages / kPoolBlockPages * kPoolBlockPages + kPoolBlockPages;
    auto* Buffer =
        static_cast<PAGE_TABLE_POOL*>(AlignedPagesAllocate(PoolPages, kPoolBlockPages * EFI_PAGE_SIZE));
    if (Buffer == NULL) {
        DEBUG((DEBUG_ERROR, "ERROR: Out of aligned pages\r\n"));
        return FALSE;
    }
    if (mPageTablePool == NULL) {
        Buffer->NextPool = Buffer;
    } else {
        Buffer->NextPool = mPageTablePool->NextPool;
        mPageTablePool->NextPool = Buffer;
    }
    Buffer->Offset = EFI_PAGE_SIZE;
    Buffer->FreePages = PoolPages - 1;
    // The block must be complete and current before the conversion below, because splitting a
    // large page there can ask this same pool for pages.
    mPageTablePool = Buffer;
    if (mIsReadOnlyPageTable) {
        // A block added once the tables are read-only is made read-only at once.
        const UINTN Cr0 = CpuReadCr0();
        // The tables are read-only by now, and a supervisor write to them faults while CR0.WP is
        // set. CR4.CET has to be clear at this point, as the processor raises a general protection
        // fault when WP is cleared with CET on.
        CpuWriteCr0(Cr0 & ~CR0_WP);
        BOOLEAN Modified = FALSE;
        ConvertMemoryPageAttributes(CpuReadCr3(), mPagingMode, reinterpret_cast<UINTN>(Buffer),
                                    PoolPages * EFI_PAGE_SIZE, EFI_MEMORY_RO, TRUE, &Modified);
        CpuWriteCr0(Cr0);
    }
    return TRUE;
}

// Hands out a contiguous run from the current block by moving Offset forward. When the run doesn't
// fit, a new block is started and the pages left in the old one are not used again. NULL means
// zero pages were asked for or memory ran out.
VOID* AllocatePageTableMemory(UINTN Pages) {
    if (Pages == 0) {
        return NULL;
    }
    if (mPageTablePool == NULL || Pages > mPageTablePool->FreePages) {
        if (!InitializePageTablePool(Pages)) {
            return NULL;
        }
    }
    VOID* Buffer = reinterpret_cast<UINT8*>(mPageTablePool) + mPageTablePool->Offset;
    mPageTablePool->Offset += Pages * EFI_PAGE_SIZE;
    mPageTablePool->FreePages -= Pages;
    return Buffer;
}

// Maps the range identity (with the encryption mask) present, writable, user, accessed and dirty.
VOID MapIdentity(UINTN* PageTable, PAGING_MODE PagingMode, UINT64 Base, UINT64 Length) {
    IA32_MAP_ATTRIBUTE Attribute{(Base | mAddressEncMask) & IA32_MAP_PAGE_TABLE_BASE_ADDRESS};
    Attribute.Uint64 |= kEntryBits;
    IA32_MAP_ATTRIBUTE Mask{IA32_MAP_ALL_FIELDS};
    UINTN PageTableBufferSize = 0;
    RETURN_STATUS Status = PagingRangeMap(PageTable, PagingMode, NULL, &PageTableBufferSize, Base, Length,
                                          &Attribute, &Mask, NULL);
    if (Status == RETURN_BUFFER_TOO_SMALL) {
        VOID* PageTableBuffer =
            AllocatePageTableMemory((PageTableBufferSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
        if (PageTableBuffer == NULL) {
            ReportAssert(__FILE__, __LINE__, "PageTableBuffer != ((void *) 0)");
            return;
        }
        Status = PagingRangeMap(PageTable, PagingMode, PageTableBuffer, &PageTableBufferSize, Base, Length,
                                &Attribute, &Mask, NULL);
    }
    if (!(Status == RETURN_SUCCESS)) {
        ReportAssert(__FILE__, __LINE__, "Status == (RETURN_STATUS)(0)");
    }
    if (!(PageTableBufferSize == 0)) {
        ReportAssert(__FILE__, __LINE__, "PageTableBufferSize == 0");
    }
}

UINT8 PhysicalAddressBitsFromCpuid() {
    CPUID_REGISTERS Leaf{};
    CpuCpuid(0x80000000, 0, &Leaf);
    if (Leaf.Eax >= 0x80000008) {
        CpuCpuid(0x80000008, 0, &Leaf);
        return static_cast<UINT8>(Leaf.Eax & 0xFF);
    }
    return 36;
}

const EFI_HOB_GENERIC_HEADER* FindCpuHob() {
    const auto* Hob = static_cast<const UINT8*>(HobListGet());
    for (;;) {
        const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
        // A length shorter than the header, such as 0, also ends the walk, which could otherwise
        // stay on one entry for ever.
        if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
            Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return NULL;
        }
        if (Header->HobType == kHobTypeCpu) {
            return Header;
        }
        Hob += Header->HobLength;
    }
}

} // namespace

// Returns the root of a new identity map of [0, 2^PhysicalAddressBits). mSmmCpuSmramRanges must be
// sorted by address and not overlap, since the gap loop remembers just the end of the previous
// range. With 32 bits and one range of 0x1000000 bytes at 0x7F000000, the gaps are [0, 0x7F000000)
// and [0x80000000, 0x100000000).
UINTN BuildSmmPageTable(PAGING_MODE PagingMode, UINT8 PhysicalAddressBits) {
    const UINT64 MaxLength = 1ull << PhysicalAddressBits;
    UINTN PageTable = 0;
    // 1, 2. The gaps below, between and above the SMRAM ranges.
    UINT64 Previous = 0;
    for (UINTN Index = 0; Index <= mSmmCpuSmramRangeCount; ++Index) {
        const UINT64 Base = Index < mSmmCpuSmramRangeCount ? mSmmCpuSmramRanges[Index].CpuStart : MaxLength;
        if (Index < mSmmCpuSmramRangeCount && !(MaxLength > Base + mSmmCpuSmramRanges[Index].PhysicalSize)) {
            ReportAssert(__FILE__, __LINE__, "MaxLength > Base + Length");
        }
        if (Base > Previous) {
            if ((Previous % EFI_PAGE_SIZE) != 0) {
                ReportAssert(__FILE__, __LINE__, "MemoryRegion[Index].Base % 0x00001000 == 0");
            }
            if (((Base - Previous) % EFI_PAGE_SIZE) != 0) {
                ReportAssert(__FILE__, __LINE__, "MemoryRegion[Index].Length % 0x00001000 == 0");
            }
            MapIdentity(&PageTable, PagingMode, Previous, Base - Previous);
        }
        if (Index < mSmmCpuSmramRangeCount) {
            Previous = mSmmCpuSmramRanges[Index].CpuStart + mSmmCpuSmramRanges[Index].PhysicalSize;
        }
    }
    // 3. The SMRAM ranges.
    for (UINTN Index = 0; Index < mSmmCpuSmramRangeCount; ++Index) {
        const EFI_SMRAM_DESCRIPTOR& Range = mSmmCpuSmramRanges[Index];
        if ((Range.CpuStart % EFI_PAGE_SIZE) != 0) {
            ReportAssert(__FILE__, __LINE__, "mSmmCpuSmramRanges[Index].CpuStart % 0x00001000 == 0");
        }
        if ((Range.PhysicalSize % EFI_PAGE_SIZE) != 0) {
            ReportAssert(__FILE__, __LINE__, "mSmmCpuSmramRanges[Index].PhysicalSize % 0x00001000 == 0");
        }
        MapIdentity(&PageTable, PagingMode, Range.CpuStart, Range.PhysicalSize);
    }
    // 4. The guard page of every stack not present.
    for (UINTN Index = 0; Index < mMaxNumberOfCpus; ++Index) {
        // This must come after the mapping, which would make the pages present again. The guard is
        // the second page of each stack area; PageFaultInSmm computes the same address to
        // recognize an overflow.
        BOOLEAN Modified = FALSE;
        const RETURN_STATUS Status = ConvertMemoryPageAttributes(
            PageTable, PagingMode, mSmmStackArrayBase + Index * SMM_STACK_SIZE + EFI_PAGE_SIZE, EFI_PAGE_SIZE,
            EFI_MEMORY_RP, TRUE, &Modified);
        if (!(Status == RETURN_SUCCESS)) {
            ReportAssert(__FILE__, __LINE__, "Status == (RETURN_STATUS)(0)");
        }
    }
    return PageTable;
}

UINTN InitializeSmmPageTables() {
    CPUID_REGISTERS Leaf{};
    CpuCpuid(0x80000000, 0, &Leaf);
    const UINT32 MaxExtended = Leaf.Eax;
    UINT8 CpuidBits = PhysicalAddressBitsFromCpuid();
    m1GPageTableSupport = FALSE;
    if (MaxExtended >= 0x80000001) {
        CpuCpuid(0x80000001, 0, &Leaf);
        m1GPageTableSupport = (Leaf.Edx & (1u << 26)) != 0 ? TRUE : FALSE;
    }
    CpuCpuid(0, 0, &Leaf);
    BOOLEAN La57 = FALSE;
    if (Leaf.Eax >= 7) {
        CpuCpuid(7, 0, &Leaf);
        La57 = (Leaf.Ecx & (1u << 16)) != 0 ? TRUE : FALSE;
    }
    // The choice of five levels rests on the width CPUID reports, while the mapped range below
    // follows the HOB when there is one.
    m5LevelPagingNeeded = CpuidBits > 48 && La57 ? TRUE : FALSE;
    DEBUG((DEBUG_INFO, "PhysicalAddressBits = %d, 5LPageTable = %d.\n", CpuidBits, m5LevelPagingNeeded));
    const auto* CpuHob = FindCpuHob();
    // Offset 8 is the first byte after the generic HOB header, where the CPU HOB holds its memory
    // address width.
    mPhysicalAddressBits = CpuHob != NULL ? *(reinterpret_cast<const UINT8*>(CpuHob) + 8) : CpuidBits;
    if (!(mPhysicalAddressBits <= 52)) {
        ReportAssert(__FILE__, __LINE__, "PhysicalAddressBits <= 52");
    }
    // With four levels, linear addresses are 48 bits and canonical, so the low half that can be
    // mapped identity ends at 2^47.
    if (!m5LevelPagingNeeded && mPhysicalAddressBits > 47) {
        mPhysicalAddressBits = 47;
    }
    const UINT32 Levels = m5LevelPagingNeeded ? 5 : 4;
    // The high byte is the number of levels and the low byte the level of the largest page, 3 for
    // 1 GiB and 2 for 2 MiB: four levels with 1 GiB pages give 0x403.
    mPagingMode = static_cast<PAGING_MODE>(Levels * 0x100 + (m1GPageTableSupport ? 3 : 2));
    DEBUG((DEBUG_INFO, "5LevelPaging Needed             - %d\n", m5LevelPagingNeeded));
    DEBUG((DEBUG_INFO, "1GPageTable Support             - %d\n", m1GPageTableSupport));
    DEBUG((DEBUG_INFO, "PhysicalAddressBits             - %d\n", mPhysicalAddressBits));
    const UINTN Cr3 = BuildSmmPageTable(mPagingMode, mPhysicalAddressBits);
    PatchSmiEntryPaging5(m5LevelPagingNeeded);
    return Cr3;
}

// Turns the EFI attributes into a value and a mask of entry bits; bits outside the mask keep their
// state. IsSet TRUE applies the restrictions, FALSE lifts them. TLBs aren't flushed here, and if
// the tables are read-only the caller must have cleared CR0.WP. IsModified is written once the
// range checks pass, so callers preset it.
RETURN_STATUS ConvertMemoryPageAttributes(UINTN PageTableBase, PAGING_MODE PagingMode,
                                          PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes,
                                          BOOLEAN IsSet, BOOLEAN* IsModified) {
    if (!(Attributes != 0)) {
        ReportAssert(__FILE__, __LINE__, "Attributes != 0");
    }
    if ((Attributes &
         ~(EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP | EFI_MEMORY_SP | EFI_MEMORY_CPU_CRYPTO)) != 0) {
        ReportAssert(
            __FILE__, __LINE__,
            "(Attributes & ~(0x0000000000002000ULL | 0x0000000000020000ULL | 0x0000000000004000ULL | "
            "0x0000000000040000ULL | 0x0000000000080000ULL)) == 0");
    }
    if ((BaseAddress & (EFI_PAGE_SIZE - 1)) != 0) {
        ReportAssert(__FILE__, __LINE__, "(BaseAddress & (0x00001000 - 1)) == 0");
    }
    if ((Length & (EFI_PAGE_SIZE - 1)) != 0) {
        ReportAssert(__FILE__, __LINE__, "(Length & (0x00001000 - 1)) == 0");
    }
    if (!(PageTableBase != 0)) {
        ReportAssert(__FILE__, __LINE__, "PageTableBase != 0");
    }
    if (Length == 0) {
        return RETURN_INVALID_PARAMETER;
    }
    const UINT64 MaxAddr = (1ull << mPhysicalAddressBits) - 1;
    // The last test is arranged so that no sum can overflow. With 36 bits and Length 0x1000, the
    // highest base accepted is 0xFFFFFF000, the last page.
    if (BaseAddress > MaxAddr || Length > MaxAddr || BaseAddress > MaxAddr - Length + 1) {
        return RETURN_UNSUPPORTED;
    }
    if (IsModified != NULL) {
        *IsModified = FALSE;
    }
    UINT64 Attribute = (BaseAddress | mAddressEncMask) & IA32_MAP_PAGE_TABLE_BASE_ADDRESS;
    UINT64 Mask = 0;
    if ((Attributes & EFI_MEMORY_RO) != 0) {
        Mask |= IA32_MAP_READ_WRITE;
        if (IsSet) {
            // With CET on, the processor takes a read-only entry that is dirty for a shadow-stack
            // page, so both bits are cleared together.
            Mask |= IA32_MAP_DIRTY; // read-only and clean
        } else {
            Attribute |= IA32_MAP_READ_WRITE;
        }
    }
    if ((Attributes & EFI_MEMORY_XP) != 0 && mXdSupported) {
        Mask |= IA32_MAP_NX;
        if (IsSet) {
            Attribute |= IA32_MAP_NX;
        }
    }
    if ((Attributes & EFI_MEMORY_RP) != 0) {
        if (IsSet) {
            // The mask is replaced, not extended, so EFI_MEMORY_RO or EFI_MEMORY_XP in the same
            // request has no effect.
            Mask = IA32_MAP_PRESENT; // nothing else changes for a range made not present
            Attribute &= ~IA32_MAP_PRESENT;
        } else {
            // Making a range present rewrites the whole entry, and attributes the request doesn't
            // name fall to their zero state: with EFI_MEMORY_RP alone the range becomes read-only
            // and executable, with EFI_MEMORY_RO added it becomes writable.
            Attribute |= IA32_MAP_PRESENT | IA32_MAP_USER_SUPERVISOR;
            Mask = IA32_MAP_ALL_FIELDS;
            const BOOLEAN RoRequested = (Attributes & EFI_MEMORY_RO) != 0 ? TRUE : FALSE;
            const BOOLEAN XpRequested = (Attributes & EFI_MEMORY_XP) != 0 ? TRUE : FALSE;
            // The rest of this branch just logs pages whose write or NX state changes without the
            // request naming it. With both attributes named there is nothing to report, so the
            // parse is skipped.
            if (!(RoRequested && (XpRequested || !mXdSupported))) {
                UINTN Count = 0;
                IA32_MAP_ENTRY* Map = NULL;
                RETURN_STATUS ParseStatus = PagingRangeParse(PageTableBase, PagingMode, NULL, &Count);
                while (ParseStatus == RETURN_BUFFER_TOO_SMALL) {
                    if (Map != NULL) {
                        PoolFree(Map);
                    }
                    Map = static_cast<IA32_MAP_ENTRY*>(PoolAllocate(Count * sizeof(IA32_MAP_ENTRY)));
                    if (Map == NULL) {
                        ReportAssert(__FILE__, __LINE__, "Map != ((void *) 0)");
                        return RETURN_OUT_OF_RESOURCES;
                    }
                    ParseStatus = PagingRangeParse(PageTableBase, PagingMode, Map, &Count);
                }
                for (UINTN Index = 0; Index < Count; ++Index) {
                    // Clips the entry to the request: an entry [0x1000, 0x5000) against a request
                    // [0x3000, 0x8000) gives [0x3000, 0x5000). Without overlap, Start is not below
                    // End.
                    const UINT64 Start =
                        Map[Index].LinearAddress > BaseAddress ? Map[Index].LinearAddress : BaseAddress;
                    const UINT64 MapEnd = Map[Index].LinearAddress + Map[Index].Length;
                    const UINT64 End = MapEnd < BaseAddress + Length ? MapEnd : BaseAddress + Length;
                    if (Start >= End) {
                        continue;
                    }
                    if (!RoRequested && (Map[Index].Attribute.Uint64 & IA32_MAP_READ_WRITE) != 0) {
                        DEBUG((DEBUG_ERROR,
                               "SMM ConvertMemoryPageAttributes: [0x%lx, 0x%lx] is set from ReadWrite to "
                               "ReadOnly\n",
                               Start, End));
                    }
                    if (!XpRequested && mXdSupported && (Map[Index].Attribute.Uint64 & IA32_MAP_NX) != 0) {
                        DEBUG((DEBUG_ERROR,
                               "SMM ConvertMemoryPageAttributes: [0x%lx, 0x%lx] is set from NX enabled to NX "
                               "disabled\n",
                               Start, End));
                    }
                }
                if (Map != NULL) {
                    PoolFree(Map);
                }
            }
        }
    }
    // Nothing to write: this happens for EFI_MEMORY_SP or EFI_MEMORY_CPU_CRYPTO alone, or for
    // EFI_MEMORY_XP without execute-disable support.
    if (Mask == 0) {
        return RETURN_SUCCESS;
    }
    IA32_MAP_ATTRIBUTE MapAttribute{Attribute};
    IA32_MAP_ATTRIBUTE MapMask{Mask};
    UINTN PageTableBufferSize = 0;
    // Table memory is needed when a large page has to be split: changing 4 KiB inside a 2 MiB page
    // takes one new table. PageTableBase is a local copy, so the root must already exist.
    RETURN_STATUS Status = PagingRangeMap(&PageTableBase, PagingMode, NULL, &PageTableBufferSize, BaseAddress,
                                          Length, &MapAttribute, &MapMask, IsModified);
    if (Status == RETURN_BUFFER_TOO_SMALL) {
        VOID* PageTableBuffer =
            AllocatePageTableMemory((PageTableBufferSize + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
        if (PageTableBuffer == NULL) {
            ReportAssert(__FILE__, __LINE__, "PageTableBuffer != ((void *) 0)");
            return RETURN_OUT_OF_RESOURCES;
        }
        Status = PagingRangeMap(&PageTableBase, PagingMode, PageTableBuffer, &PageTableBufferSize,
                                BaseAddress, Length, &MapAttribute, &MapMask, IsModified);
    }
    if (Status == RETURN_INVALID_PARAMETER) {
        DEBUG((DEBUG_ERROR,
               "SMM ConvertMemoryPageAttributes: Only change EFI_MEMORY_XP/EFI_MEMORY_RO for non-present "
               "range in [0x%lx, "
               "0x%lx] is not permitted\n",
               BaseAddress, BaseAddress + Length));
    }
    ASSERT_RETURN_ERROR(Status);
    if (!(PageTableBufferSize == 0)) {
        ReportAssert(__FILE__, __LINE__, "PageTableBufferSize == 0");
    }
    return RETURN_SUCCESS;
}

namespace {

// Changes of the live tables: CET and CR0.WP off around them, CR3 reloaded and every TLB flushed after.
EFI_STATUS ChangeLiveTables(PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes, BOOLEAN IsSet) {
    const UINTN Cr4 = CpuReadCr4();
    const BOOLEAN Cet = (Cr4 & (1u << 23)) != 0 ? TRUE : FALSE;
    if (Cet) {
        CpuWriteCr4(Cr4 & ~static_cast<UINTN>(1u << 23));
    }
    const UINTN Cr0 = CpuReadCr0();
    const BOOLEAN WriteProtect = (Cr0 & CR0_WP) != 0 ? TRUE : FALSE;
    if (WriteProtect) {
        CpuWriteCr0(Cr0 & ~static_cast<UINTN>(CR0_WP));
    }
    BOOLEAN IsModified = FALSE;
    const RETURN_STATUS Status = ConvertMemoryPageAttributes(CpuReadCr3(), mPagingMode, BaseAddress, Length,
                                                             Attributes, IsSet, &IsModified);
    if (WriteProtect) {
        CpuWriteCr0(CpuReadCr0() | CR0_WP);
    }
    if (Cet) {
        CpuWriteCr4(CpuReadCr4() | (1u << 23));
    }
    if (IsModified) {
        SmmCpuFlushTlbAll();
    }
    return Status;
}

// Walks the tables in CR3 entry by entry and returns the attributes the whole range shares. A
// difference within the range gives EFI_NO_MAPPING, an empty entry EFI_UNSUPPORTED.
EFI_STATUS EFIAPI SmmMemoryAttributeGetMemoryAttributes(IN MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL*,
                                                        IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                        OUT UINT64* Attributes) {
    if (Length < EFI_PAGE_SIZE || Attributes == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT64 AddressMask = IA32_MAP_PAGE_TABLE_BASE_ADDRESS & ~mAddressEncMask;
    const BOOLEAN FiveLevels = (CpuReadCr4() & (1u << 12)) != 0 ? TRUE : FALSE;
    UINT64 Address = BaseAddress;
    const UINT64 End = BaseAddress + Length;
    BOOLEAN First = TRUE;
    UINT64 Common = 0;
    while (Address < End) {
        UINT64 Table = CpuReadCr3() & AddressMask;
        UINT64 Entry = 0;
        UINT64 Span = 0;
        for (INTN Level = FiveLevels ? 5 : 4; Level >= 1; --Level) {
            // Each level takes 9 address bits above the 12-bit page offset. For 0x7F234000 the
            // index is 0x1F9 at level 2 and 0x34 at level 1.
            Entry = reinterpret_cast<const UINT64*>(Table)[(Address >> (12 + 9 * (Level - 1))) & 0x1FF];
            Span = 1ull << (12 + 9 * (Level - 1));
            // Page 0 is let through, because its physical address bits are zero and its entry can
            // be all zero; it then reports not present and read-only.
            if (Entry == 0 && !(Level == 1 && Address == 0)) {
                return EFI_UNSUPPORTED;
            }
            if (Level == 1 || (Entry & BIT7) != 0 || (Entry & BIT0) == 0) {
                break;
            }
            Table = Entry & AddressMask;
        }
        UINT64 Attribute = 0;
        if ((Entry & BIT0) == 0) {
            Attribute |= EFI_MEMORY_RP;
        }
        if ((Entry & BIT1) == 0) {
            Attribute |= EFI_MEMORY_RO;
        }
        if ((Entry & BIT63) != 0) {
            Attribute |= EFI_MEMORY_XP;
        }
        if (!First && Attribute != Common) {
            return EFI_NO_MAPPING;
        }
        Common = Attribute;
        First = FALSE;
        // Jumps to the end of what the entry covers: from 0x7F234000 inside a 2 MiB page to
        // 0x7F400000.
        Address = (Address & ~(Span - 1)) + Span;
    }
    *Attributes = Common;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemoryAttributeSetMemoryAttributes(IN MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL*,
                                                        IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length,
                                                        IN UINT64 Attributes) {
    return SmmSetMemoryAttributes(BaseAddress, Length, Attributes);
}

EFI_STATUS EFIAPI SmmMemoryAttributeClearMemoryAttributes(IN MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL*,
                                                          IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                          IN UINT64 Length, IN UINT64 Attributes) {
    return SmmClearMemoryAttributes(BaseAddress, Length, Attributes);
}

} // namespace

MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL mSmmMemoryAttribute = {SmmMemoryAttributeGetMemoryAttributes,
                                                           SmmMemoryAttributeSetMemoryAttributes,
                                                           SmmMemoryAttributeClearMemoryAttributes};

EFI_STATUS SmmSetMemoryAttributes(PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
    return ChangeLiveTables(BaseAddress, Length, Attributes, TRUE);
}

// Clearing EFI_MEMORY_RP alone leaves the range read-only; name EFI_MEMORY_RO as well to get a
// writable one.
EFI_STATUS SmmClearMemoryAttributes(PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
    return ChangeLiveTables(BaseAddress, Length, Attributes, FALSE);
}

// Makes pool blocks read-only, header page included, following the ring from the current block.
// CR0.WP must be clear on entry, as converting one block writes to tables that may lie in a block
// already done. An empty pool does nothing.
VOID SetPageTableReadOnly() {
    for (PAGE_TABLE_POOL* Pool = mPageTablePool; Pool != NULL;) {
        // Used and free pages add up to the block: with 5 of 32 pages handed out, Offset stands at
        // page 6 and 26 are free.
        const UINTN Pages = (Pool->FreePages + Pool->Offset / EFI_PAGE_SIZE);
        BOOLEAN Modified = FALSE;
        ConvertMemoryPageAttributes(CpuReadCr3(), mPagingMode, reinterpret_cast<UINTN>(Pool),
                                    Pages * EFI_PAGE_SIZE, EFI_MEMORY_RO, TRUE, &Modified);
        Pool = Pool->NextPool;
        if (Pool == mPageTablePool) {
            break;
        }
    }
}
