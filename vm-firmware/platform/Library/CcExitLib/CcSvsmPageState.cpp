// SVSM calls, PVALIDATE and page-state changes of SEV-SNP guests.
#include "Library/BaseMemoryLib.h"
#include "Library/CcExitSev.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"
#include "Uefi/UefiSpec.h"

extern "C" const CHAR8* const gEfiCallerBaseName;

namespace {

// Both ask for the same call again, and SvsmCallWithRetry loops on them.
constexpr UINT64 kSvsmResultIncomplete = 0x80000000, kSvsmResultBusy = 0x80000007;
constexpr UINT64 kSvsmSizeMismatch = 0x80001006;
constexpr UINT64 kSvsmCorePvalidate = 1; // protocol 0, call 1
constexpr UINTN kSvsmPvalidateListOffset = 8;
// Fills one 4 KiB page: 8 bytes before the list, 8 of list header and 510 * 8 = 4080 of entries
// make 4096.
constexpr UINTN kSvsmPvalidateMaxEntries = 510;
constexpr UINT32 kPvalidateSizeMismatch = 6;

// Makes one call with no retry. The pending byte is raised before the exit, and its value
// afterwards is handed back through CallPending: still 1 means the call was not taken up.
UINT64 SvsmRequestCall(SVSM_CALL_DATA* Data) {
    Data->CallingArea[0] = 1;
    VMGEXIT_REGISTERS Registers{Data->RaxIn, Data->RcxIn, Data->RdxIn, Data->R8In, Data->R9In};
    CpuVmgExitRegisters(&Registers);
    Data->RaxOut = Registers.Rax;
    Data->RcxOut = Registers.Rcx;
    Data->RdxOut = Registers.Rdx;
    Data->R8Out = Registers.R8;
    Data->R9Out = Registers.R9;
    // The calling area's pending byte goes to the caller's and is cleared in one exchange.
    *Data->CallPending = __atomic_exchange_n(&Data->CallingArea[0], static_cast<UINT8>(0), __ATOMIC_SEQ_CST);
    return Data->RaxOut;
}

struct PvalidateEntry {
    UINT64 Address;
    BOOLEAN Large;
    BOOLEAN Validate;
};

// Unpacks a page-state entry: page address in bits 12-51, operation in 52-55, large flag in 56.
// 0x0110000000200000 is a 2 MiB page at 0x200000 with operation 1.
PvalidateEntry EntryOf(UINT64 Raw) {
    return PvalidateEntry{((Raw >> 12) & 0xFFFFFFFFFFull) << 12, (Raw & (1ull << 56)) != 0 ? TRUE : FALSE,
                          ((Raw >> 52) & 0xF) == SNP_PAGE_STATE_PRIVATE ? TRUE : FALSE};
}

// Packs the same facts for the SVSM: bit 0 large, bit 2 validate, the address above. Validating
// the 2 MiB page at 0x200000 gives 0x200005.
UINT64 SvsmListEntry(const PvalidateEntry& E) {
    return (E.Large ? 1u : 0u) | (E.Validate ? 4u : 0u) | (E.Address & 0x000FFFFFFFFFF000ull);
}

// Where the entries of a PVALIDATE come from: the page-state buffer's entries, or the 512 pages of 4 KiB
// of one 2 MiB page (no copy of either is kept: SMM stacks are small).
struct EntrySource {
    // Read only when SmallPages is false, so it may be null otherwise; SmallBase and Validate
    // count only when SmallPages is true.
    const UINT64* Raw;
    UINT64 SmallBase;
    BOOLEAN Validate;
    BOOLEAN SmallPages;
    PvalidateEntry At(UINTN Index) const {
        return SmallPages ? PvalidateEntry{SmallBase + Index * EFI_PAGE_SIZE, FALSE, Validate}
                          : EntryOf(Raw[Index]);
    }
};

// One SVSM core call over Count entries from First; *Done receives how many the SVSM worked through (its
// next index), which names the entry a size mismatch stopped at.
UINT64 SvsmPvalidate(const EntrySource& Source, UINTN First, UINTN Count, UINTN* Done) {
    // The calling area is 0 without an SVSM, so the caller must have checked for one; Count must
    // not exceed 510 or the list outgrows the page.
    auto* CallingArea = reinterpret_cast<UINT8*>(SvsmCallingArea());
    UINT8* List = CallingArea + kSvsmPvalidateListOffset;
    const UINT16 Count16 = static_cast<UINT16>(Count);
    UINT16 Next = 0;
    const UINT32 Reserved = 0;
    CopyMem(List, &Count16, 2);
    CopyMem(List + 2, &Next, 2);
    CopyMem(List + 4, &Reserved, 4);
    for (UINTN Index = 0; Index < Count; ++Index) {
        const UINT64 Entry = SvsmListEntry(Source.At(First + Index));
        CopyMem(List + 8 + Index * 8, &Entry, 8);
    }
    volatile UINT8 Pending = 0;
    SVSM_CALL_DATA Data{
        CallingArea, kSvsmCorePvalidate, reinterpret_cast<UINT64>(List), 0, 0, 0, 0, 0, 0, 0, 0, &Pending};
    const UINT64 Result = SvsmCallWithRetry(&Data);
    // The index is read back from the list, where the SVSM advances it; retries do not rewrite the
    // list, so they keep that progress.
    CopyMem(&Next, List + 2, 2);
    *Done = Next < Count ? Next : Count;
    return Result;
}

// The entries through the SVSM in calls of at most 510; a 2 MiB entry answered with a size mismatch goes
// again as 512 entries of 4 KiB; any other failure ends the guest.
VOID SvsmPvalidateList(const EntrySource& Source, UINTN Count) {
    UINTN First = 0;
    while (First < Count) {
        const UINTN Batch =
            Count - First < kSvsmPvalidateMaxEntries ? Count - First : kSvsmPvalidateMaxEntries;
        UINTN Done = 0;
        const UINT64 Result = SvsmPvalidate(Source, First, Batch, &Done);
        if (Result == 0) {
            First += Batch;
            continue;
        }
        // Done may equal Batch on a failure; the clamp keeps the lookup inside the batch, and the
        // test below then ends the guest.
        const PvalidateEntry Stopped = Source.At(First + (Done < Batch ? Done : Batch - 1));
        if (Result != kSvsmSizeMismatch || Done >= Batch || !Stopped.Large) {
            SevGuestTerminate();
        }
        // Recursion goes one level deep, since small entries are not Large and a mismatch among
        // them ends the guest. The 512 pages take two calls, of 510 and 2, and overwrite the
        // calling area's list, which the next turn builds again.
        SvsmPvalidateList(EntrySource{NULL, Stopped.Address, Stopped.Validate, TRUE}, 512);
        // With First = 0 and Done = 3, entries 0-2 were finished and entry 3 was just redone, so
        // work resumes at 4.
        First += Done + 1;
    }
}

// PVALIDATE of one entry; a 2 MiB page answered with a size mismatch is done as its 512 pages of 4 KiB.
VOID PvalidateInstruction(const PvalidateEntry& E) {
    BOOLEAN Unchanged = FALSE;
    const UINT32 Result = CpuPvalidate(E.Address, E.Large ? 1 : 0, E.Validate, &Unchanged);
    if (Result == kPvalidateSizeMismatch && E.Large) {
        for (UINTN Page = 0; Page < 512; ++Page) {
            PvalidateInstruction(PvalidateEntry{E.Address + Page * EFI_PAGE_SIZE, FALSE, E.Validate});
        }
    } else if (Result != 0) {
        DEBUG((DEBUG_ERROR, "%a:%a: Failed to %a address 0x%Lx Error code %d\n", gEfiCallerBaseName,
               "BasePvalidate", E.Validate ? "Validate" : "Invalidate", E.Address, Result));
        SevGuestTerminate();
    }
}

} // namespace

UINT64 EFIAPI SvsmCallWithRetry(IN OUT SVSM_CALL_DATA* SvsmCallData) {
    for (;;) {
        const BOOLEAN Interrupts = CpuInterruptsEnabled();
        // Until the MSR is restored it holds no GHCB address, so an interrupt handler that needed
        // the GHCB would go wrong; interrupts stay off across the swap.
        CpuInterruptsDisable();
        *SvsmCallData->CallPending = 0;
        const UINT64 SavedGhcb = CpuReadMsr(MSR_SEV_ES_GHCB);
        CpuWriteMsr(MSR_SEV_ES_GHCB, 0x016);
        const UINT64 Result = SvsmRequestCall(SvsmCallData);
        const UINT64 Answer = CpuReadMsr(MSR_SEV_ES_GHCB);
        CpuWriteMsr(MSR_SEV_ES_GHCB, SavedGhcb);
        if (Interrupts) {
            CpuInterruptsEnable();
        }
        // A pending byte still set, or an answer other than 0x017 in the low 12 bits, means the
        // call was not carried out, so Result is not used.
        if (*SvsmCallData->CallPending != 0 || (Answer & 0xFFF) != 0x017) {
            SevGuestTerminate();
        }
        if (Result != kSvsmResultIncomplete && Result != kSvsmResultBusy) {
            return Result;
        }
    }
}

// Handles CurrentEntry through EndEntry, both inclusive, so 2 to 5 is four entries, and leaves the
// header unchanged. CurrentEntry above EndEntry means nothing to do.
VOID EFIAPI BasePvalidate(IN OUT SNP_PAGE_STATE_HEADER* Buffer) {
    const auto* Entries = reinterpret_cast<const UINT64*>(Buffer + 1);
    if (Buffer->CurrentEntry > Buffer->EndEntry) {
        return;
    }
    if (SvsmIsPresent()) {
        SvsmPvalidateList(EntrySource{Entries + Buffer->CurrentEntry, 0, FALSE, FALSE},
                          static_cast<UINTN>(Buffer->EndEntry) - Buffer->CurrentEntry + 1);
        return;
    }
    // A UINTN index gets past EndEntry even at 0xFFFF, where a 16-bit one would wrap and never
    // end.
    for (UINTN Index = Buffer->CurrentEntry; Index <= Buffer->EndEntry; ++Index) {
        PvalidateInstruction(EntryOf(Entries[Index]));
    }
}

// Buffer must hold the header and SNP_PAGE_STATE_BUFFER_ENTRIES entries, and the MSR must hold the
// GHCB address on entry. Pages going private are validated only after the hypervisor's change,
// since a page must be assigned to the guest before PVALIDATE can succeed.
VOID EFIAPI InternalSetPageState(IN OUT VOID* Buffer, IN BOOLEAN Private, IN UINTN PageCount,
                                 IN UINT64 BaseAddress) {
    DEBUG((DEBUG_VERBOSE, "%a:%a Address 0x%Lx - 0x%Lx State = %a LargeEntry = %d\n", gEfiCallerBaseName,
           "InternalSetPageState", BaseAddress, BaseAddress + PageCount * EFI_PAGE_SIZE,
           Private ? "Private" : "Shared", 0));
    auto* Header = static_cast<SNP_PAGE_STATE_HEADER*>(Buffer);
    auto* Entries = reinterpret_cast<UINT64*>(Header + 1);
    const UINT64 Operation = Private ? SNP_PAGE_STATE_PRIVATE : SNP_PAGE_STATE_SHARED;
    const UINT64 Ghcb = CpuReadMsr(MSR_SEV_ES_GHCB);
    auto* Page = reinterpret_cast<UINT8*>(Ghcb);
    UINT64 Address = BaseAddress;
    UINTN Left = PageCount;
    while (Left != 0) {
        const UINTN Run = Left < SNP_PAGE_STATE_BUFFER_ENTRIES ? Left : SNP_PAGE_STATE_BUFFER_ENTRIES;
        for (UINTN Index = 0; Index < Run; ++Index) {
            Entries[Index] = SnpPageStateEntry((Address >> 12) + Index, Operation, FALSE);
        }
        Header->CurrentEntry = 0;
        Header->EndEntry = static_cast<UINT16>(Run - 1);
        if (!Private) {
            BasePvalidate(Header); // rescind the validation before the pages go to the host
        }
        // The hypervisor in rounds of at most 253 entries, each repeated until it has done all of them.
        for (UINTN First = 0; First < Run; First += SNP_PAGE_STATE_MAX_ENTRY) {
            // A run of 300 entries goes as 253 and 47.
            const UINTN Count =
                Run - First < SNP_PAGE_STATE_MAX_ENTRY ? Run - First : SNP_PAGE_STATE_MAX_ENTRY;
            if (!(Count <= ((sizeof(UINT8[GHCB_SHARED_BUFFER_SIZE]) - sizeof(SNP_PAGE_STATE_HEADER)) /
                            sizeof(UINT64)))) {
                ReportAssert(
                    __FILE__, __LINE__,
                    "Count <= ((sizeof (((GHCB *)0)->SharedBuffer) - sizeof (SNP_PAGE_STATE_HEADER)) / "
                    "sizeof (SNP_PAGE_STATE_ENTRY))");
            }
            GhcbClear(Page);
            // Each round's entries are copied to the start of the shared buffer, so its indices
            // begin at 0 again.
            SNP_PAGE_STATE_HEADER Round{0, static_cast<UINT16>(Count - 1), 0};
            CopyMem(Page + GHCB_SHARED_BUFFER, &Round, sizeof(Round));
            CopyMem(Page + GHCB_SHARED_BUFFER + sizeof(Round), &Entries[First], Count * sizeof(UINT64));
            for (;;) {
                GhcbSetField(Page, GHCB_SW_SCRATCH, Ghcb + GHCB_SHARED_BUFFER);
                const UINT64 Event = GhcbExitCall(Page, SVM_EXIT_SNP_PAGE_STATE_CHANGE, 0, 0);
                if (Event != 0 || GhcbField(Page, GHCB_SW_EXIT_INFO2) != 0) {
                    SevGuestTerminate();
                }
                SNP_PAGE_STATE_HEADER Now{};
                CopyMem(&Now, Page + GHCB_SHARED_BUFFER, sizeof(Now));
                // The hypervisor advances CurrentEntry as it works; until it passes EndEntry, the
                // exit is repeated with the buffer as it stands.
                if (Now.CurrentEntry > Now.EndEntry) {
                    break;
                }
            }
        }
        if (Private) {
            // Works from the caller's header and entries, which the rounds only copied from, not
            // from what the hypervisor left in the shared buffer.
            BasePvalidate(Header);
        }
        Address += Run * EFI_PAGE_SIZE;
        Left -= Run;
    }
}
