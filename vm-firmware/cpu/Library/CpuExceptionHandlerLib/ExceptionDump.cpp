// The default handling's report on COM1: the context dump and the image that holds the faulting address.
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/LocalApicLib.h"
#include "Library/PrintLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// SerialPrint formats into a stack buffer of this size, so one call sends at most 255 characters;
// longer text is cut, which is why the dump is split into many short calls.
constexpr UINTN kSerialMessageSize = 256;
constexpr UINT16 kLineStatus = COM1_BASE + 5;
constexpr UINT8 kTransmitEmpty = BIT5;
// Set by the first SerialInit, so the divisor is programmed once and not again in the middle of a
// report.
BOOLEAN mSerialReady = FALSE;

// Indexed by vector number, so the order matters and the "Reserved" entries must stay as
// placeholders. The table ends at vector 29; ExceptionName answers for 30 and above.
const CHAR8* const mExceptionNameStr[] = {"#DE - Divide Error",
                                          "#DB - Debug",
                                          "NMI Interrupt",
                                          "#BP - Breakpoint",
                                          "#OF - Overflow",
                                          "#BR - BOUND Range Exceeded",
                                          "#UD - Invalid Opcode",
                                          "#NM - Device Not Available",
                                          "#DF - Double Fault",
                                          "Coprocessor Segment Overrun",
                                          "#TS - Invalid TSS",
                                          "#NP - Segment Not Present",
                                          "#SS - Stack Fault Fault",
                                          "#GP - General Protection",
                                          "#PF - Page-Fault",
                                          "Reserved",
                                          "#MF - x87 FPU Floating-Point Error",
                                          "#AC - Alignment Check",
                                          "#MC - Machine-Check",
                                          "#XM - SIMD floating-point",
                                          "#VE - Virtualization",
                                          "#CP - Control Protection",
                                          "Reserved",
                                          "Reserved",
                                          "Reserved",
                                          "Reserved",
                                          "Reserved",
                                          "Reserved",
                                          "Reserved",
                                          "#VC - VMM Communication"};

// The type is signed: the test for a negative value must come before the cast, which would turn it
// into a huge index.
const CHAR8* ExceptionName(EFI_EXCEPTION_TYPE ExceptionType) {
    if (ExceptionType >= 0 && static_cast<UINTN>(ExceptionType) < ARRAY_SIZE(mExceptionNameStr)) {
        return mExceptionNameStr[ExceptionType];
    }
    return "Reserved";
}

// COM1 at 115200 baud, 8 data bits, set up once.
VOID SerialInit() {
    if (mSerialReady) {
        return;
    }
    // Bit 7 of the line control register maps the baud divisor onto the first two ports. The
    // divisor 1 (high byte 0, low byte 1) gives 115200 baud.
    PortWrite8(COM1_BASE + 3, 0x87);
    PortWrite8(COM1_BASE + 1, 0);
    PortWrite8(COM1_BASE + 0, 1);
    // Clearing bit 7 makes the first port the data register again; without this, SerialWrite would
    // change the divisor instead of sending.
    PortWrite8(COM1_BASE + 3, 0x07);
    mSerialReady = TRUE;
}

VOID SerialWrite(const CHAR8* Text, UINTN Length) {
    for (UINTN Index = 0; Index < Length; ++Index) {
        // Each byte waits until the transmit holding register is empty, because writing earlier
        // would overwrite a character not yet sent.
        while ((PortRead8(kLineStatus) & kTransmitEmpty) == 0) {
            CpuPause();
        }
        PortWrite8(COM1_BASE, static_cast<UINT8>(Text[Index]));
    }
}

// A 64-bit PE image's debug-directory file name; NULL when it has none or it is not readable.
CONST CHAR8* PdbNameOf(UINTN ImageBase, UINT32 DebugDirectoryRva, UINT32 DebugDirectorySize, UINTN Adjust) {
    // 28 bytes is the size of one debug directory entry; only the first entry is looked at.
    if (DebugDirectoryRva == 0 || DebugDirectorySize < 28) {
        return NULL;
    }
    // Adjust is 0 for a PE image. For a TE image it is the number of bytes by which the contents
    // moved down when the headers were stripped, so it comes off every RVA.
    const UINTN Entry = ImageBase + DebugDirectoryRva - Adjust;
    // The entry is shorter than a page and so touches at most two pages; testing its first and
    // last byte covers all of it.
    if (!AddressIsMappedPresent(Entry) || !AddressIsMappedPresent(Entry + 27)) {
        return NULL;
    }
    const auto* Debug = reinterpret_cast<const UINT8*>(Entry);
    const UINT32 Type = *reinterpret_cast<const UINT32*>(Debug + 12);
    const UINT32 RawDataRva = *reinterpret_cast<const UINT32*>(Debug + 20);
    if (Type != 2 || RawDataRva == 0) {
        return NULL; // not CodeView
    }
    const UINTN CodeView = ImageBase + RawDataRva - Adjust;
    if (!AddressIsMappedPresent(CodeView) || !AddressIsMappedPresent(CodeView + 24)) {
        return NULL;
    }
    const UINT32 Signature = *reinterpret_cast<const UINT32*>(CodeView);
    // The name follows the CodeView header: 4 bytes of signature, a 16-byte GUID and a 4-byte age
    // make 24 for RSDS, while NB10 has four 4-byte fields, hence 16.
    if (Signature == SIGNATURE_32('R', 'S', 'D', 'S')) {
        return reinterpret_cast<const CHAR8*>(CodeView + 24);
    }
    if (Signature == SIGNATURE_32('N', 'B', '1', '0')) {
        return reinterpret_cast<const CHAR8*>(CodeView + 16);
    }
    return NULL;
}

// The TE signature is just two bytes and can turn up by chance in code or data, so a known machine
// type (0x8664 is x64) is required as well.
BOOLEAN TeMachineKnown(UINT16 Machine) {
    return Machine == 0x014C || Machine == 0x0200 || Machine == 0x0EBC || Machine == 0x8664 ||
                   Machine == 0xAA64 || Machine == 0x01C2
               ? TRUE
               : FALSE;
}

} // namespace

VOID EFIAPI SerialPrint(IN CONST CHAR8* Format, ...) {
    SerialInit();
    CHAR8 Buffer[kSerialMessageSize];
    VA_LIST Marker;
    VA_START(Marker, Format);
    UINTN Length = PrintFormatCore(Format, 0, Marker, sizeof(Buffer), Buffer);
    VA_END(Marker);
    // Keeps SerialWrite inside Buffer whatever length the formatter reports.
    if (Length > sizeof(Buffer) - 1) {
        Length = sizeof(Buffer) - 1;
    }
    SerialWrite(Buffer, Length);
}

// Prints the saved context, not the live registers. In a context built by CommonExceptionEntry,
// DS, ES, FS and GS repeat the frame's SS, while CR8, LDTR and the debug registers show 0 unless a
// handler filled them.
VOID EFIAPI DumpCpuContext(IN EFI_EXCEPTION_TYPE ExceptionType, IN EFI_SYSTEM_CONTEXT SystemContext) {
    const EFI_SYSTEM_CONTEXT_X64& C = *SystemContext.SystemContextX64;
    SerialPrint("!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n", (UINT32)ExceptionType,
                ExceptionName(ExceptionType), ReadApicId());
    // The range test also protects the shift: shifting a 32-bit value by 32 or more is undefined.
    if (ExceptionType >= 0 && ExceptionType < 32 &&
        (CPU_EXCEPTION_ERROR_CODE_MASK & (1u << ExceptionType)) != 0) {
        SerialPrint("ExceptionData - %016lx", C.ExceptionData);
        // Splits the page-fault error code into its bits. For example 0x3 prints W:1 P:1, a write
        // refused on a present page, and 0x10 prints I:1 P:0, an instruction fetch from a page
        // that is not present.
        if (ExceptionType == EXCEPT_X64_PAGE_FAULT) {
            const UINT64 E = C.ExceptionData;
            SerialPrint("  I:%x R:%x U:%x W:%x P:%x PK:%x SS:%x SGX:%x", (UINT32)((E >> 4) & 1),
                        (UINT32)((E >> 3) & 1), (UINT32)((E >> 2) & 1), (UINT32)((E >> 1) & 1),
                        (UINT32)(E & 1), (UINT32)((E >> 5) & 1), (UINT32)((E >> 6) & 1),
                        (UINT32)((E >> 15) & 1));
        }
        SerialPrint("\n");
    }
    SerialPrint("RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", C.Rip, C.Cs, C.Rflags);
    SerialPrint("RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", C.Rax, C.Rcx, C.Rdx);
    SerialPrint("RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", C.Rbx, C.Rsp, C.Rbp);
    SerialPrint("RSI  - %016lx, RDI - %016lx\n", C.Rsi, C.Rdi);
    SerialPrint("R8   - %016lx, R9  - %016lx, R10 - %016lx\n", C.R8, C.R9, C.R10);
    SerialPrint("R11  - %016lx, R12 - %016lx, R13 - %016lx\n", C.R11, C.R12, C.R13);
    SerialPrint("R14  - %016lx, R15 - %016lx\n", C.R14, C.R15);
    SerialPrint("DS   - %016lx, ES  - %016lx, FS  - %016lx\n", C.Ds, C.Es, C.Fs);
    SerialPrint("GS   - %016lx, SS  - %016lx\n", C.Gs, C.Ss);
    SerialPrint("CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", C.Cr0, C.Cr2, C.Cr3);
    SerialPrint("CR4  - %016lx, CR8 - %016lx\n", C.Cr4, C.Cr8);
    SerialPrint("DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", C.Dr0, C.Dr1, C.Dr2);
    SerialPrint("DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", C.Dr3, C.Dr6, C.Dr7);
    SerialPrint("GDTR - %016lx %016lx, LDTR - %016lx\n", C.Gdtr[0], C.Gdtr[1], C.Ldtr);
    SerialPrint("IDTR - %016lx %016lx,   TR - %016lx\n", C.Idtr[0], C.Idtr[1], C.Tr);
    // Prints the address of the save area in the context, not its contents.
    SerialPrint("FXSAVE_STATE - %016lx\n", (UINT64)(UINTN)&C.FxSaveState);
}

// Walks down from Address in 4-byte steps and takes the first PE or TE header it recognises, so
// the result is the nearest header below, not a check against the image's size. The outputs are
// written only when it returns TRUE.
BOOLEAN EFIAPI FindImageContaining(IN UINTN Address, OUT UINTN* ImageBase, OUT UINTN* EntryPoint,
                                   OUT CONST CHAR8** PdbPointer) {
    UINTN Pe32Data = Address & ~static_cast<UINTN>(3);
    // Only what the tables map present is read: a search never faults, and ends at the first hole.
    while (Pe32Data >= 4 && AddressIsMappedPresent(Pe32Data) && AddressIsMappedPresent(Pe32Data + 3)) {
        const auto* Header = reinterpret_cast<const UINT8*>(Pe32Data);
        // 0x3F is the last byte of the 4-byte field at 0x3C that holds the offset of the PE
        // header.
        if (Header[0] == 'M' && Header[1] == 'Z' && AddressIsMappedPresent(Pe32Data + 0x3F)) {
            const UINT32 Lfanew = *reinterpret_cast<const UINT32*>(Pe32Data + 0x3C);
            const UINTN Pe = Pe32Data + Lfanew;
            // Filters chance "MZ" bytes: the PE header must lie behind the 64-byte DOS header,
            // below the address searched for, and must not wrap around. The test at 0xC0 covers
            // the fields read below, the last of which ends at 0xBF.
            if (Lfanew >= 0x40 && Pe < Address && Pe > Pe32Data && AddressIsMappedPresent(Pe) &&
                AddressIsMappedPresent(Pe + 0xC0)) {
                const auto* Nt = reinterpret_cast<const UINT8*>(Pe);
                if (Nt[0] == 'P' && Nt[1] == 'E' && Nt[2] == 0 && Nt[3] == 0) {
                    const UINT16 Magic = *reinterpret_cast<const UINT16*>(Nt + 24);
                    // The optional header starts at 24, after the 4-byte signature and the 20-byte
                    // file header. Its data directories begin 112 bytes in for PE32+ (magic 0x20B)
                    // and 96 bytes in for PE32.
                    const UINTN DirectoryOffset = Magic == 0x20B ? 24 + 112 : 24 + 96;
                    *ImageBase = Pe32Data;
                    *EntryPoint = Pe32Data + *reinterpret_cast<const UINT32*>(Nt + 24 + 16);
                    // The debug directory is number 6 and each takes 8 bytes, an RVA and a size:
                    // for PE32+ that is 24 + 112 + 48 = 184 bytes after the PE header.
                    const UINTN Debug = Pe + DirectoryOffset + 6 * 8;
                    *PdbPointer = AddressIsMappedPresent(Debug + 7)
                                      ? PdbNameOf(Pe32Data, *reinterpret_cast<const UINT32*>(Debug),
                                                  *reinterpret_cast<const UINT32*>(Debug + 4), 0)
                                      : NULL;
                    return TRUE;
                }
            }
        }
        if (Header[0] == 'V' && Header[1] == 'Z' &&
            TeMachineKnown(*reinterpret_cast<const UINT16*>(Pe32Data + 2)) &&
            AddressIsMappedPresent(Pe32Data + 39)) {
            const UINT16 StrippedSize = *reinterpret_cast<const UINT16*>(Pe32Data + 6);
            // A 40-byte TE header replaces StrippedSize bytes of the original headers, so
            // everything behind it lies StrippedSize - 40 lower. With 456 bytes stripped, Adjust
            // is 416 and RVA 0x1000 is found at ImageBase + 3680.
            const UINTN Adjust = StrippedSize > 40 ? StrippedSize - 40 : 0;
            *ImageBase = Pe32Data;
            *EntryPoint = Pe32Data + *reinterpret_cast<const UINT32*>(Pe32Data + 8) - Adjust;
            *PdbPointer = PdbNameOf(Pe32Data, *reinterpret_cast<const UINT32*>(Pe32Data + 32),
                                    *reinterpret_cast<const UINT32*>(Pe32Data + 36), Adjust);
            return TRUE;
        }
        Pe32Data -= 4;
    }
    return FALSE;
}

// Expects the faulting instruction pointer. An image without a readable debug name is still
// reported, with its base and entry point.
VOID EFIAPI DumpModuleImageInfo(IN UINTN CurrentEip) {
    UINTN ImageBase = 0;
    UINTN EntryPoint = 0;
    CONST CHAR8* Pdb = NULL;
    if (!FindImageContaining(CurrentEip, &ImageBase, &EntryPoint, &Pdb)) {
        SerialPrint("!!!! Can't find image information. !!!!\n");
        return;
    }
    SerialPrint("!!!! Find image based on IP(0x%x) ", CurrentEip);
    if (Pdb != NULL) {
        SerialPrint("%a", Pdb);
    } else {
        SerialPrint("(No PDB) ");
    }
    SerialPrint(" (ImageBase=%016lp, EntryPoint=%016p) !!!!\n", (VOID*)ImageBase, (VOID*)EntryPoint);
}

// Walks the page tables that CR3 points to, without touching Address itself, so it can be asked
// about any address. It tests presence only, not whether the page may be written or executed.
// Table addresses are used directly as pointers, so the tables themselves must be identity-mapped.
BOOLEAN EFIAPI AddressIsMappedPresent(IN UINTN Address) {
    const UINTN Cr0 = CpuReadCr0();
    if ((Cr0 & BIT31) == 0) {
        return TRUE; // no paging: every address is what it is
    }
    // Keeps bits 51:12 of an entry, the physical address, and drops the flags below and above.
    const UINT64 AddressMask = 0x000FFFFFFFFFF000ull;
    const BOOLEAN FiveLevels = (CpuReadCr4() & (1u << 12)) != 0 ? TRUE : FALSE;
    UINT64 Table = CpuReadCr3() & AddressMask;
    for (INTN Level = FiveLevels ? 5 : 4; Level >= 1; --Level) {
        // Each level uses 9 address bits, from bit 12 at level 1 up to bit 39 at level 4. Address
        // 0x40201000 gives index 0 at level 4 and index 1 at levels 3, 2 and 1.
        const UINTN Index = (Address >> (12 + 9 * (Level - 1))) & 0x1FF;
        const UINT64 Entry = reinterpret_cast<const volatile UINT64*>(Table)[Index];
        if ((Entry & BIT0) == 0) {
            return FALSE;
        }
        // Bit 7 marks a 1 GiB page at level 3 and a 2 MiB page at level 2, where the walk ends
        // early. At level 1 the same bit has another meaning, so that level ends without looking
        // at it.
        if (Level == 1 || ((Level == 2 || Level == 3) && (Entry & BIT7) != 0)) {
            return TRUE;
        }
        Table = Entry & AddressMask;
    }
    return FALSE;
}
