// The #VC handler of SEV-ES and SEV-SNP guests: every instruction that the hypervisor must handle is
// emulated through the GHCB, or turned into the exception the hypervisor names.
#include "Library/BaseMemoryLib.h"
#include "Library/CcExitLib.h"
#include "Library/CcExitSev.h"
#include "Library/CcInstructionDecoder.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/PcdLib.h"
#include "Platform/CpuInstructions.h"
#include "Uefi/UefiSpec.h"

namespace {

// Depth 1 is a #VC from ordinary code, depth 2 a #VC raised while the first is still being
// handled. The single backup page can hold one outer GHCB, so there is no room for a third level.
constexpr UINTN kMaxVcDepth = 2;
constexpr UINTN kPcdEncryptionMask = 5;
constexpr UINT32 kMsrXss = 0xDA0;
// (4096 - 16) / 48 gives 85 entries, and 16 + 85 * 48 is exactly 4096, so the last permitted entry
// ends at the page boundary.
constexpr UINTN kCpuidTableMaxEntries = (0x1000 - 16) / 48; // what one page holds after the count

// The state that one #VC carries through the emulators below. They share one convention: 0 means
// the instruction was emulated and RIP may move past it, and any other value is the event to
// raise, which callers pass up unchanged.
struct Vc {
    UINT8* Ghcb;
    EFI_SYSTEM_CONTEXT_X64* Context;
    CC_INSTRUCTION_DATA Instruction;
};

BOOLEAN DebugVirtualization() {
    return ConfidentialGuestIs(CC_ATTR_SEV_ES_DEBUG_VIRTUALIZATION);
}

// Reports the exit code to the hypervisor and returns the event it names, or #GP when it names
// none. Falling back to #GP keeps a refused instruction from being taken for an emulated one,
// since 0 would mean success to the caller.
UINT64 Unsupported(Vc& V, UINT64 ExitCode) {
    const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_UNSUPPORTED, ExitCode, 0);
    return Event != 0 ? Event : GHCB_EVENT_GP;
}

// TRUE when the hypervisor marked every one of the fields valid.
template <typename... Fields> BOOLEAN Valid(Vc& V, Fields... Offsets) {
    return (GhcbFieldValid(V.Ghcb, Offsets) && ...) ? TRUE : FALSE;
}

UINT64 Low32(UINT64 Value) {
    return Value & 0xFFFFFFFFull;
}

// --- CPUID ---------------------------------------------------------------------------------------------

struct CpuidEntry {
    UINT32 Leaf, SubLeaf;
    UINT64 Xcr0, Xss;
    UINT32 Eax, Ebx, Ecx, Edx;
    UINT64 Reserved;
};
// The table is read in place by indexing this struct, so its size has to stay equal to the 48-byte
// stride of the page.
static_assert(sizeof(CpuidEntry) == 48);

// Tells whether ECX selects among several entries of a leaf. For a leaf not listed here ECX is
// ignored: leaf 1 matches its entry whatever the caller left in ECX, while leaf 0xD with ECX 5
// needs the entry for exactly 5.
BOOLEAN LeafHasSubLeaves(UINT32 Leaf) {
    switch (Leaf) {
    case 4:
    case 7:
    case 0xB:
    case 0xD:
    case 0xF:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x18:
    case 0x1F:
    case 0x8000001D:
        return TRUE;
    default:
        return FALSE;
    }
}

// The table's entry count comes from the page: never more entries than the page can hold.
const CpuidEntry* CpuidTableFind(UINT32 Leaf, UINT32 SubLeaf) {
    // Read once into a local, so that the clamp below and the loop work with the same number.
    const UINT32 Count = *reinterpret_cast<const volatile UINT32*>(SEV_SNP_CPUID_TABLE);
    const UINTN Entries = Count < kCpuidTableMaxEntries ? Count : kCpuidTableMaxEntries;
    // The entries start 16 bytes into the page, after the header that holds the count.
    const auto* Table = reinterpret_cast<const CpuidEntry*>(SEV_SNP_CPUID_TABLE + 16);
    for (UINTN Index = 0; Index < Entries; ++Index) {
        if (Table[Index].Leaf == Leaf && (!LeafHasSubLeaves(Leaf) || Table[Index].SubLeaf == SubLeaf)) {
            return &Table[Index];
        }
    }
    // Callers treat a missing entry differently: CpuidExit answers with zeros, XsaveSize fails.
    return NULL;
}

// The XSAVE area size of the enabled components from 2 up, from the table's leaf 0xD entries.
BOOLEAN XsaveSize(UINT64 Components, BOOLEAN Compacted, UINT32* Size) {
    // 576 bytes are the legacy region (512) plus the XSAVE header (64), which hold x87 and SSE
    // state; hence the loop starts at component 2. The compacted total begins with them, and in
    // the standard format they are the smallest possible answer.
    UINT32 Total = Compacted ? 576 : 0;
    UINT32 Largest = 576;
    for (UINT32 Bit = 2; Bit < 64; ++Bit) {
        if ((Components & (1ull << Bit)) == 0) {
            continue;
        }
        // Sub-leaf N of leaf 0xD describes component N: EAX is its size, EBX its offset in the
        // standard format. Without the entry the size would come out too small and a later XSAVE
        // could overrun its buffer, so the whole calculation fails.
        const CpuidEntry* Entry = CpuidTableFind(0xD, Bit);
        if (Entry == NULL) {
            return FALSE;
        }
        Total += Entry->Eax;
        // The standard format has fixed offsets, so the area ends where the furthest enabled
        // component ends. For AVX state with size 256 at offset 576 that is 832, even if
        // components before it are disabled.
        if (Entry->Eax + Entry->Ebx > Largest) {
            Largest = Entry->Eax + Entry->Ebx;
        }
    }
    *Size = Compacted ? Total : Largest;
    return TRUE;
}

// Asks the hypervisor for one CPUID leaf. Result is written only after all four registers are
// marked valid, so on a nonzero return the caller's array is as it was.
UINT64 CpuidFromHypervisor(Vc& V, UINT32 Leaf, UINT32 SubLeaf, UINT64 Xcr0, UINT32 Result[4]) {
    GhcbClear(V.Ghcb);
    GhcbSetField(V.Ghcb, GHCB_RAX, Leaf);
    GhcbSetField(V.Ghcb, GHCB_RCX, SubLeaf);
    // The size reported by leaf 0xD depends on the enabled components, so this leaf alone also
    // sends XCR0.
    if (Leaf == 0xD) {
        GhcbSetField(V.Ghcb, GHCB_XCR0, Xcr0);
    }
    const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_CPUID, 0, 0);
    if (Event != 0) {
        return Event;
    }
    if (!Valid(V, GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX)) {
        return Unsupported(V, SVM_EXIT_CPUID);
    }
    Result[0] = static_cast<UINT32>(GhcbField(V.Ghcb, GHCB_RAX));
    Result[1] = static_cast<UINT32>(GhcbField(V.Ghcb, GHCB_RBX));
    Result[2] = static_cast<UINT32>(GhcbField(V.Ghcb, GHCB_RCX));
    Result[3] = static_cast<UINT32>(GhcbField(V.Ghcb, GHCB_RDX));
    return 0;
}

// Without SNP the hypervisor supplies the whole answer. With SNP the CPUID table is the base, and
// the hypervisor or the processor's own registers fill in only what differs per processor or
// changes at run time. The register context is written at the very end, so an event leaves it
// untouched.
UINT64 CpuidExit(Vc& V) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    const UINT32 Leaf = static_cast<UINT32>(C.Rax);
    const UINT32 SubLeaf = static_cast<UINT32>(C.Rcx);
    const BOOLEAN OsXsave = (CpuReadCr4() & (1u << 18)) != 0 ? TRUE : FALSE;
    // XGETBV raises #UD while CR4.OSXSAVE is clear, so XCR0 is read only when that bit is set.
    // Otherwise 1 is used, which stands for x87 state alone.
    const UINT64 Xcr0 = OsXsave ? CpuReadXcr(0) : 1;
    UINT32 R[4] = {};
    if (!SevSnpIsActive()) {
        const UINT64 Event = CpuidFromHypervisor(V, Leaf, SubLeaf, Xcr0, R);
        if (Event != 0) {
            return Event;
        }
    } else {
        const CpuidEntry* Entry = CpuidTableFind(Leaf, SubLeaf);
        // A leaf that is not in the table reads as zeros, since R was cleared.
        if (Entry != NULL) {
            R[0] = Entry->Eax;
            R[1] = Entry->Ebx;
            R[2] = Entry->Ecx;
            R[3] = Entry->Edx;
        }
        UINT32 H[4] = {};
        switch (Leaf) {
        case 1: {
            const UINT64 Event = CpuidFromHypervisor(V, Leaf, SubLeaf, Xcr0, H);
            if (Event != 0) {
                return Event;
            }
            // The top byte of EBX is the initial APIC ID, which differs per processor and so
            // cannot come from a shared table. With 0x00100800 from the table and 0x03000000 from
            // the hypervisor, EBX becomes 0x03100800.
            R[1] = (R[1] & 0x00FFFFFF) | (H[1] & 0xFF000000);
            // EDX bit 9 tells whether the APIC is enabled, which is run-time state; the other
            // feature bits stay as the table has them.
            R[3] = (R[3] & ~(1u << 9)) | (H[3] & (1u << 9));
            if (!OsXsave) {
                // ECX bit 27 mirrors CR4.OSXSAVE, so it must not be reported while the guest has
                // that bit clear.
                R[2] &= ~(1u << 27);
            }
            break;
        }
        case 7:
            // ECX bit 4 (OSPKE) mirrors CR4.PKE, bit 22, and is computed afresh on each call.
            R[2] = (R[2] & ~(1u << 4)) | ((CpuReadCr4() & (1u << 22)) != 0 ? (1u << 4) : 0);
            break;
        // The x2APIC ID and topology belong to the executing processor, so this leaf is taken
        // whole from the hypervisor and replaces the table's values.
        case 0xB: {
            const UINT64 Event = CpuidFromHypervisor(V, Leaf, SubLeaf, Xcr0, R);
            if (Event != 0) {
                return Event;
            }
            break;
        }
        case 0xD:
            // Only sub-leaves 0 and 1 report a size that depends on what is enabled now; the
            // higher ones describe single components and stay as in the table.
            if (SubLeaf == 0 || SubLeaf == 1) {
                UINT64 Components = Xcr0;
                BOOLEAN Compacted = FALSE;
                if (SubLeaf == 1) {
                    const CpuidEntry* One = CpuidTableFind(0xD, 1);
                    // Bits 1 and 3 announce XSAVEC and XSAVES. With either one, sub-leaf 1 reports
                    // the compacted size, which also counts the supervisor components enabled in
                    // XSS.
                    if (One != NULL && (One->Eax & (BIT1 | BIT3)) != 0) {
                        Components |= CpuReadMsr(kMsrXss);
                        Compacted = TRUE;
                    }
                }
                UINT32 Size = 0;
                if (!XsaveSize(Components, Compacted, &Size)) {
                    return Unsupported(V, SVM_EXIT_CPUID);
                }
                R[1] = Size;
            }
            break;
        case 0x8000001E: {
            const UINT64 Event = CpuidFromHypervisor(V, Leaf, SubLeaf, Xcr0, H);
            if (Event != 0) {
                return Event;
            }
            // The extended APIC ID and the low bytes of EBX and ECX (core and node numbers) are
            // per processor and come from the hypervisor; the remaining bits are kept from the
            // table.
            R[0] = H[0];
            R[1] = (R[1] & ~0xFFu) | (H[1] & 0xFF);
            R[2] = (R[2] & ~0xFFu) | (H[2] & 0xFF);
            break;
        }
        case 0x8000001F:
            if (SvsmIsPresent()) {
                R[0] |= 1u << 28;
            }
            break;
        default:
            break;
        }
    }
    // CPUID writes 32-bit registers, so the upper halves of all four are cleared.
    C.Rax = R[0];
    C.Rbx = R[1];
    C.Rcx = R[2];
    C.Rdx = R[3];
    return 0;
}

// --- Port I/O -------------------------------------------------------------------------------------------

UINT64 IoioExit(Vc& V) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    CC_INSTRUCTION_DATA& I = V.Instruction;
    const UINT8 Op = I.OpCode[0];
    UINT64 Info = 0;
    UINTN Size = 0;
    BOOLEAN String = FALSE;
    switch (Op) {
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
        // The port is the byte after the opcode. It has to be decoded here so that it is available
        // for the information word.
        if (EFI_ERROR(CcDecodeImmediate(&I, 1, CC_INSTRUCTION_MAX_BYTES))) {
            return Unsupported(V, SVM_EXIT_IOIO);
        }
        Info = (I.Immediate & 0xFF) << 16;
        break;
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
        Info = (C.Rdx & 0xFFFF) << 16;
        break;
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
        Info = (C.Rdx & 0xFFFF) << 16;
        String = TRUE;
        Info |= BIT2;
        if (Op == 0x6E || Op == 0x6F) {
            Info |= 3u << 10; // OUTS reads through DS
        }
        break;
    default:
        return Unsupported(V, SVM_EXIT_IOIO);
    }
    const BOOLEAN In = Op == 0xE4 || Op == 0xE5 || Op == 0xEC || Op == 0xED || Op == 0x6C || Op == 0x6D;
    if (In) {
        Info |= BIT0;
    }
    if (I.RepPrefix) {
        Info |= BIT3;
    }
    // An even opcode is the byte form. An odd one moves 2 bytes with an operand-size prefix and 4
    // otherwise; port I/O has no 8-byte form, so a DataSize of 8 also becomes 4.
    const BOOLEAN Byte = (Op & 1) == 0;
    Size = Byte ? 1 : (I.DataSize == 2 ? 2 : 4);
    Info |= Size == 1 ? BIT4 : Size == 2 ? BIT5 : BIT6;
    Info |= I.AddressSize == 2 ? BIT7 : I.AddressSize == 4 ? (1ull << 8) : (1ull << 9);
    const UINT64 SizeMask = Size == 4 ? 0xFFFFFFFFull : Size == 2 ? 0xFFFFull : 0xFFull;
    if (!String) {
        GhcbClear(V.Ghcb);
        if (!In) {
            // Only the bytes that the instruction really outputs are shown to the hypervisor; the
            // rest of RAX stays private.
            GhcbSetField(V.Ghcb, GHCB_RAX, C.Rax & SizeMask);
        }
        const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_IOIO, Info, 0);
        if (Event != 0) {
            return Event;
        }
        if (In) {
            if (!Valid(V, GHCB_RAX)) {
                return Unsupported(V, SVM_EXIT_IOIO);
            }
            // IN EAX writes the whole of RAX (a 32-bit result clears the upper half), AL and AX only themselves.
            const UINT64 Value = GhcbField(V.Ghcb, GHCB_RAX) & SizeMask;
            C.Rax = Size == 4 ? Value : (C.Rax & ~SizeMask) | Value;
        }
        return 0;
    }
    // Strings in rounds of what the shared buffer holds.
    UINT64 Count = I.RepPrefix ? C.Rcx : 1;
    const UINTN PerRound = GHCB_SHARED_BUFFER_SIZE / Size;
    const UINT64 Buffer = reinterpret_cast<UINT64>(V.Ghcb) + GHCB_SHARED_BUFFER;
    while (Count != 0) {
        // The count passed to the hypervisor is in elements, not bytes. If a round held 1016
        // elements, an RCX of 2500 would take rounds of 1016, 1016 and 468.
        const UINT64 Elements = Count < PerRound ? Count : PerRound;
        GhcbClear(V.Ghcb);
        if (!In) {
            CopyMem(V.Ghcb + GHCB_SHARED_BUFFER, reinterpret_cast<const VOID*>(C.Rsi), Elements * Size);
            C.Rsi += Elements * Size;
        }
        // Each round clears the GHCB, so the address of the shared buffer has to be set again
        // before each call.
        GhcbSetField(V.Ghcb, GHCB_SW_SCRATCH, Buffer);
        const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_IOIO, Info, Elements);
        if (Event != 0) {
            return Event;
        }
        if (In) {
            // INS data is copied out only after the call has succeeded, so a refused round writes
            // nothing to the guest's memory.
            CopyMem(reinterpret_cast<VOID*>(C.Rdi), V.Ghcb + GHCB_SHARED_BUFFER, Elements * Size);
            C.Rdi += Elements * Size;
        }
        Count -= Elements;
        if (I.RepPrefix) {
            C.Rcx -= Elements;
        }
    }
    return 0;
}

// --- MSR, timestamps, DR7 and the others ------------------------------------------------------------

UINT64 MsrExit(Vc& V) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    // Dispatch lets only 0x30 (WRMSR) and 0x32 (RDMSR) through, so anything but 0x30 is a read.
    const BOOLEAN Write = V.Instruction.OpCode[1] == 0x30 ? TRUE : FALSE;
    // This MSR is answered inside the guest without a hypervisor call. A read splits the address
    // over EDX:EAX, so 0x123456000 gives RAX 0x23456000 and RDX 1; a write changes nothing and
    // counts as emulated.
    if (Low32(C.Rcx) == MSR_SVSM_CAA) {
        if (!Write) {
            const UINT64 CallingArea = SvsmCallingArea();
            C.Rax = Low32(CallingArea);
            C.Rdx = CallingArea >> 32;
        }
        return 0;
    }
    GhcbClear(V.Ghcb);
    GhcbSetField(V.Ghcb, GHCB_RCX, C.Rcx);
    if (Write) {
        GhcbSetField(V.Ghcb, GHCB_RAX, C.Rax);
        GhcbSetField(V.Ghcb, GHCB_RDX, C.Rdx);
    }
    const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_MSR, Write ? 1 : 0, 0);
    if (Event != 0) {
        return Event;
    }
    if (!Write) {
        // Both halves must be marked valid before either register is changed.
        if (!Valid(V, GHCB_RAX, GHCB_RDX)) {
            return Unsupported(V, SVM_EXIT_MSR);
        }
        C.Rax = Low32(GhcbField(V.Ghcb, GHCB_RAX));
        C.Rdx = Low32(GhcbField(V.Ghcb, GHCB_RDX));
    }
    return 0;
}

// For instructions such as INVD and WBINVD that neither take nor return registers, so the exit
// code alone is the request.
UINT64 SimpleExit(Vc& V, UINT64 ExitCode) {
    GhcbClear(V.Ghcb);
    return GhcbExitCall(V.Ghcb, ExitCode, 0, 0);
}

// Serves RDTSC, RDPMC and RDTSCP, which return a value in EDX:EAX. RCX is an input for RDPMC (the
// counter number) and an output for RDTSCP, where WithRcx makes it a required result.
UINT64 ReturnsExit(Vc& V, UINT64 ExitCode, BOOLEAN WithRcx) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    GhcbClear(V.Ghcb);
    if (ExitCode == SVM_EXIT_RDPMC) {
        GhcbSetField(V.Ghcb, GHCB_RCX, C.Rcx);
    }
    const UINT64 Event = GhcbExitCall(V.Ghcb, ExitCode, 0, 0);
    if (Event != 0) {
        return Event;
    }
    if (!Valid(V, GHCB_RAX, GHCB_RDX) || (WithRcx && !Valid(V, GHCB_RCX))) {
        return Unsupported(V, ExitCode);
    }
    C.Rax = Low32(GhcbField(V.Ghcb, GHCB_RAX));
    C.Rdx = Low32(GhcbField(V.Ghcb, GHCB_RDX));
    if (WithRcx) {
        C.Rcx = Low32(GhcbField(V.Ghcb, GHCB_RCX));
    }
    return 0;
}

UINT64 VmmcallExit(Vc& V) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    GhcbClear(V.Ghcb);
    GhcbSetField(V.Ghcb, GHCB_RAX, C.Rax);
    // CPL is a single byte, so it is stored directly and its bit in the valid bitmap is set by
    // hand. The bitmap has one bit per 8 bytes of the GHCB: an offset of 203 would be quadword 25,
    // thus bit 1 of bitmap byte 3.
    V.Ghcb[GHCB_CPL] = static_cast<UINT8>(C.Cs & 3);
    const UINT64 Bit = GHCB_CPL / 8;
    V.Ghcb[GHCB_VALID_BITMAP + Bit / 8] |= static_cast<UINT8>(1u << (Bit % 8));
    const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_VMMCALL, 0, 0);
    if (Event != 0) {
        return Event;
    }
    if (!Valid(V, GHCB_RAX)) {
        return Unsupported(V, SVM_EXIT_VMMCALL);
    }
    // Unlike the results of RDMSR or RDTSC, the full 64 bits are kept, as a hypercall may return a
    // value of that width.
    C.Rax = GhcbField(V.Ghcb, GHCB_RAX);
    return 0;
}

// MONITOR takes an address and two operands (RAX, RCX, RDX), MWAIT only RAX and RCX, so RDX is
// sent for MONITOR alone.
UINT64 MonitorExit(Vc& V, BOOLEAN Monitor) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    GhcbClear(V.Ghcb);
    GhcbSetField(V.Ghcb, GHCB_RAX, C.Rax);
    GhcbSetField(V.Ghcb, GHCB_RCX, C.Rcx);
    if (Monitor) {
        GhcbSetField(V.Ghcb, GHCB_RDX, C.Rdx);
    }
    return GhcbExitCall(V.Ghcb, Monitor ? SVM_EXIT_MONITOR : SVM_EXIT_MWAIT, 0, 0);
}

// Emulates moves to and from DR7 with a copy kept next to the GHCB. A write goes to the hypervisor
// and is remembered only once accepted; a read is answered from the copy without any call.
UINT64 Dr7Exit(Vc& V, BOOLEAN Write) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    if (DebugVirtualization()) {
        return Unsupported(V, Write ? SVM_EXIT_DR7_WRITE : SVM_EXIT_DR7_READ);
    }
    if (EFI_ERROR(CcDecodeModRm(&V.Instruction, V.Context, CC_INSTRUCTION_MAX_BYTES))) {
        return Unsupported(V, Write ? SVM_EXIT_DR7_WRITE : SVM_EXIT_DR7_READ);
    }
    // Mov to or from a debug register names its general register in the ModRM r/m field, while the
    // reg field, checked in Dispatch, selects DR7.
    UINT64* Register = CcRegisterPointer(V.Context, V.Instruction.Rm);
    UINT8* Data = V.Ghcb;
    if (!Write) {
        // Until a write has been accepted there is no copy, and a read returns 0x400, the reset
        // value of DR7.
        const UINT32 Cached = *reinterpret_cast<UINT32*>(Data + GHCB_DR7_VALID);
        *Register = Cached == 1 ? *reinterpret_cast<UINT64*>(Data + GHCB_DR7_VALUE) : 0x400;
        return 0;
    }
    GhcbClear(V.Ghcb);
    GhcbSetField(V.Ghcb, GHCB_RAX, *Register);
    const UINT64 Event = GhcbExitCall(V.Ghcb, SVM_EXIT_DR7_WRITE, 0, 0);
    if (Event != 0) {
        return Event;
    }
    *reinterpret_cast<UINT32*>(Data + GHCB_DR7_VALID) = 1;
    *reinterpret_cast<UINT64*>(Data + GHCB_DR7_VALUE) = *Register;
    (void)C;
    return 0;
}

// --- MMIO -------------------------------------------------------------------------------------------------

UINT64 EncryptionMask() {
    // Only bits 30 to 51 of the setting are used, so anything stored in its other bits cannot end
    // up in a page-table mask.
    return LibPcdGet64(kPcdEncryptionMask) & 0x000FFFFFC0000000ull;
}

// Emulates a memory access that caused a nested page fault. Decoding fills V.Instruction,
// including the length by which the handler later moves RIP, and Access, which describes the
// address, size and direction.
UINT64 MmioExit(Vc& V) {
    EFI_SYSTEM_CONTEXT_X64& C = *V.Context;
    CC_MMIO_ACCESS Access;
    const EFI_STATUS Status =
        CcDecodeMmio(V.Instruction.Begin, CC_INSTRUCTION_MAX_BYTES + 1, &C, &V.Instruction, &Access);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: Invalid MMIO opcode (%x)\n", "MmioExit", (UINT32)V.Instruction.OpCode[0]));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return GHCB_EVENT_GP;
    }
    // Checked before any data reaches the GHCB: an access to encrypted memory must raise #GP
    // rather than be handed to the hypervisor as device I/O.
    const UINT64 Event = MmioRangeIsShared(Access.Address, Access.Size);
    if (Event != 0) {
        return Event;
    }
    GhcbClear(V.Ghcb);
    const UINT64 Buffer = reinterpret_cast<UINT64>(V.Ghcb) + GHCB_SHARED_BUFFER;
    GhcbSetField(V.Ghcb, GHCB_SW_SCRATCH, Buffer);
    if (Access.Write) {
        CopyMem(V.Ghcb + GHCB_SHARED_BUFFER, &Access.Value, Access.Size);
        return GhcbExitCall(V.Ghcb, SVM_EXIT_MMIO_WRITE, Access.Address, Access.Size);
    }
    const UINT64 ReadEvent = GhcbExitCall(V.Ghcb, SVM_EXIT_MMIO_READ, Access.Address, Access.Size);
    if (ReadEvent != 0) {
        return ReadEvent;
    }
    // Starts at 0 because the copy fills just Access.Size bytes; the upper bytes would otherwise
    // be stack contents.
    UINT64 Value = 0;
    CopyMem(&Value, V.Ghcb + GHCB_SHARED_BUFFER, Access.Size);
    CcMmioComplete(&Access, Value);
    return 0;
}

BOOLEAN Is(const CC_INSTRUCTION_DATA& I, UINT8 Second) {
    return I.OpCode[0] == 0x0F && I.OpCodeSize == 2 && I.OpCode[1] == Second ? TRUE : FALSE;
}

BOOLEAN Is3(const CC_INSTRUCTION_DATA& I, UINT8 Second, UINT8 Third) {
    // The length test comes first, so a third opcode byte is read only if it still fits in the
    // longest legal instruction.
    return Is(I, Second) && I.Length < CC_INSTRUCTION_MAX_BYTES && *I.End == Third ? TRUE : FALSE;
}

// Checks that the bytes at RIP match the exit code before emulating. The exit code is only a claim
// about the instruction, and a mismatch goes to Unsupported instead of changing registers for an
// instruction that was never executed.
UINT64 Dispatch(Vc& V, UINT64 ExitCode) {
    CC_INSTRUCTION_DATA& I = V.Instruction;
    // Accepts 0F 01 followed by the given byte and counts that byte in the length; without this
    // RIP would stop one byte short. A failed test changes nothing, so two can be chained with ||.
    auto Third = [&](UINT8 Value) {
        if (Is3(I, 0x01, Value)) {
            ++I.End;
            ++I.Length;
            return TRUE;
        }
        return FALSE;
    };
    switch (ExitCode) {
    case SVM_EXIT_DR7_READ:
        // The byte after the opcode is ModRM, and its reg field (bits 3 to 5) must be 7 for DR7.
        // It is only peeked at here; Dr7Exit decodes it.
        return Is(I, 0x21) && ((*I.End >> 3) & 7) == 7 ? Dr7Exit(V, FALSE) : Unsupported(V, ExitCode);
    case SVM_EXIT_DR7_WRITE:
        return Is(I, 0x23) && ((*I.End >> 3) & 7) == 7 ? Dr7Exit(V, TRUE) : Unsupported(V, ExitCode);
    case SVM_EXIT_RDTSC:
        return Is(I, 0x31) ? ReturnsExit(V, ExitCode, FALSE) : Unsupported(V, ExitCode);
    case SVM_EXIT_RDPMC:
        return Is(I, 0x33) ? ReturnsExit(V, ExitCode, FALSE) : Unsupported(V, ExitCode);
    case SVM_EXIT_CPUID:
        return Is(I, 0xA2) ? CpuidExit(V) : Unsupported(V, ExitCode);
    case SVM_EXIT_INVD:
        return Is(I, 0x08) ? SimpleExit(V, ExitCode) : Unsupported(V, ExitCode);
    case SVM_EXIT_IOIO:
        return IoioExit(V);
    case SVM_EXIT_MSR:
        return Is(I, 0x30) || Is(I, 0x32) ? MsrExit(V) : Unsupported(V, ExitCode);
    case SVM_EXIT_VMMCALL:
        return Third(0xD9) ? VmmcallExit(V) : Unsupported(V, ExitCode);
    case SVM_EXIT_RDTSCP:
        return Third(0xF9) ? ReturnsExit(V, ExitCode, TRUE) : Unsupported(V, ExitCode);
    case SVM_EXIT_WBINVD:
        return Is(I, 0x09) ? SimpleExit(V, ExitCode) : Unsupported(V, ExitCode);
    case SVM_EXIT_MONITOR:
        // 0xC8 and 0xC9 are MONITOR and MWAIT, 0xFA and 0xFB their MONITORX and MWAITX forms; both
        // kinds are emulated alike.
        return Third(0xFA) || Third(0xC8) ? MonitorExit(V, TRUE) : Unsupported(V, ExitCode);
    case SVM_EXIT_MWAIT:
        return Third(0xFB) || Third(0xC9) ? MonitorExit(V, FALSE) : Unsupported(V, ExitCode);
    case SVM_EXIT_NPF:
        return MmioExit(V);
    default:
        return Unsupported(V, ExitCode);
    }
}

} // namespace

// Walks the active page tables for each page of the range. Despite the name, 0 means that all
// pages are mapped and shared, and a nonzero result is the #GP event to raise. The tables are read
// at their physical addresses, so they must be identity mapped.
UINT64 EFIAPI MmioRangeIsShared(IN UINT64 Address, IN UINT64 Length) {
    const UINT64 Mask = EncryptionMask();
    // Removes the flag bits, the no-execute bit and the encryption bit, leaving the physical
    // address of the next table.
    const UINT64 AddressBits = 0x000FFFFFFFFFF000ull & ~Mask;
    // Five levels when the tables the processor uses have them (CR4.LA57), as the SMM tables may.
    const BOOLEAN FiveLevels = (CpuReadCr4() & (1u << 12)) != 0 ? TRUE : FALSE;
    const UINT64 First = Address & ~static_cast<UINT64>(EFI_PAGE_MASK);
    // An access may cross a page boundary: 4 bytes at 0x1FFE end at 0x2001, so pages 0x1000 and
    // 0x2000 are both checked. A length of 0 checks one page.
    const UINT64 Last = (Address + (Length == 0 ? 0 : Length - 1)) & ~static_cast<UINT64>(EFI_PAGE_MASK);
    for (UINT64 Page = First; Page <= Last; Page += EFI_PAGE_SIZE) {
        UINT64 Table = CpuReadCr3() & AddressBits;
        BOOLEAN Shared = FALSE;
        BOOLEAN Mapped = FALSE;
        // Each level takes 9 address bits, starting at bit 12 for level 1. For 0xFEC00000 the
        // index is 0 at level 4, 3 at level 3 and 502 at level 2.
        for (INTN Level = FiveLevels ? 5 : 4; Level >= 1; --Level) {
            const UINT64 Entry =
                reinterpret_cast<const volatile UINT64*>(Table)[(Page >> (12 + 9 * (Level - 1))) & 0x1FF];
            if ((Entry & BIT0) == 0) {
                break;
            }
            // A set bit 7 at level 2 or 3 marks a 2 MB or 1 GB page, where the walk ends early.
            // The encryption bit is judged only in this final entry.
            if (Level == 1 || ((Level == 2 || Level == 3) && (Entry & BIT7) != 0)) {
                Mapped = TRUE;
                Shared = (Entry & Mask) == 0 ? TRUE : FALSE;
                break;
            }
            Table = Entry & AddressBits;
        }
        if (!Mapped || !Shared) {
            DEBUG((DEBUG_ERROR, "MMIO using encrypted memory: %lx\n", Page));
            return GHCB_EVENT_GP;
        }
    }
    return 0;
}

// Entry point for a #VC: it claims the GHCB, decodes the instruction at RIP, dispatches on the
// exit code and then either moves RIP or reports an exception. All outcomes run through the one
// exit at the end, which restores the outer GHCB, the depth and the interrupt flag; an early
// return would skip that.
EFI_STATUS EFIAPI CcExitHandleVc(IN OUT EFI_EXCEPTION_TYPE* ExceptionType,
                                 IN OUT EFI_SYSTEM_CONTEXT SystemContext) {
    EFI_SYSTEM_CONTEXT_X64& C = *SystemContext.SystemContextX64;
    const BOOLEAN Interrupts = CpuInterruptsEnabled();
    // The GHCB is shared by everything that runs on this processor, so no interrupt handler may
    // use it halfway through a request.
    CpuInterruptsDisable();
    const UINT64 GhcbMsr = CpuReadMsr(MSR_SEV_ES_GHCB);
    // With the low 12 bits clear the MSR holds the GHCB's address; other values there belong to
    // the MSR-based protocol.
    if (!((GhcbMsr & 0xFFF) == 0)) {
        ReportAssert(__FILE__, __LINE__, "Msr.GhcbInfo.Function == 0");
    }
    if (!(GhcbMsr != 0)) {
        ReportAssert(__FILE__, __LINE__, "Msr.Ghcb != 0");
    }
    auto* Ghcb = reinterpret_cast<UINT8*>(GhcbMsr & ~static_cast<UINT64>(0xFFF));
    UINT64& Depth = *reinterpret_cast<UINT64*>(Ghcb + GHCB_VC_DEPTH);
    const UINT64 Backup = *reinterpret_cast<UINT64*>(Ghcb + GHCB_BACKUP_PAGES);
    ++Depth;
    // Stops for good at a third level, or at a second one without a backup page, as going on would
    // overwrite a GHCB still in use.
    if (Depth > kMaxVcDepth || (Depth == kMaxVcDepth && Backup == 0)) {
        ReportAssert(__FILE__, __LINE__, "VcData->Depth <= VMGEXIT_MAXIMUM_VC_COUNT");
        PauseLoopForever();
    }
    if (Depth == kMaxVcDepth) {
        CopyMem(reinterpret_cast<VOID*>(Backup), Ghcb,
                EFI_PAGE_SIZE); // a #VC inside a #VC keeps the outer GHCB
    }
    GhcbClear(Ghcb);
    Vc V{Ghcb, &C, {}};
    UINT64 Event = 0;
    const EFI_STATUS Decoded = CcDecodePrefixesAndOpcode(reinterpret_cast<const UINT8*>(C.Rip),
                                                         CC_INSTRUCTION_MAX_BYTES + 1, &V.Instruction);
    if (EFI_ERROR(Decoded)) {
        Event = Unsupported(V, C.ExceptionData); // sixteen prefixes: what the hypervisor says, else #GP
    } else {
        Event = Dispatch(V, C.ExceptionData);
    }
    EFI_STATUS Status = EFI_SUCCESS;
    if (Event == 0) {
        // MmioExit decodes its instruction completely, while the others have consumed only what
        // they needed and still need their final length worked out.
        if (C.ExceptionData != SVM_EXIT_NPF) {
            CcDecodeFinish(&V.Instruction, C.Rip);
        }
        C.Rip += V.Instruction.Length;
    } else {
        // The event has the layout of an SVM event injection: the vector in bits 0 to 7, bit 11
        // for a valid error code, and the code in the upper half. 0x80000B0D thus means vector 13
        // with error code 0. RIP is left on the failing instruction.
        C.ExceptionData = (Event & (1ull << 11)) != 0 ? Event >> 32 : 0;
        *ExceptionType = static_cast<EFI_EXCEPTION_TYPE>(Event & 0xFF);
        Status = EFI_PROTOCOL_ERROR;
    }
    // Has to precede the decrement, since the test still needs this handler's own depth.
    if (Depth == kMaxVcDepth) {
        CopyMem(Ghcb, reinterpret_cast<VOID*>(Backup), EFI_PAGE_SIZE);
    }
    --Depth;
    if (Interrupts) {
        CpuInterruptsEnable();
    }
    return Status;
}
