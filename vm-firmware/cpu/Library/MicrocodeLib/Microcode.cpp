// Microcode detection and loading for the multiprocessor start-up.
#include "Library/BaseMemoryLib.h"
#include "Library/MicrocodeLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// Finds the newest microcode update in a memory region that fits a processor, and reads or loads
// revisions through MSRs. MicrocodeFindPatch walks the region and hands each candidate to
// MicrocodeUpdateMatches, which checks header, sizes, checksum and processor. MicrocodeGetCpuId
// supplies the identity to match against. MicrocodeLoadPatch triggers the load without checking
// anything, so its address should come from a successful search.
constexpr UINT32 kDefaultDataSize = 2000;
constexpr UINT32 kDefaultTotalSize = 2048;
constexpr UINT32 kUpdateAlignment = 1024;
// Above this count 12 bytes per entry no longer fit in 32 bits.
constexpr UINT32 kMaxExtendedSignatures = 357913942;

// Adds 32-bit words modulo 2^32 and ignores a tail shorter than four bytes. Words are copied out
// so that the data need not be aligned.
UINT32 Sum32(const UINT8* Bytes, UINTN Length) {
    UINT32 Sum = 0;
    for (UINTN Offset = 0; Offset + 4 <= Length; Offset += 4) {
        UINT32 Word;
        CopyMem(&Word, Bytes + Offset, sizeof(Word));
        Sum += Word;
    }
    return Sum;
}

BOOLEAN FlagsHavePlatform(UINT32 Flags, UINT8 PlatformId) {
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    // Platform 2 needs flag bit 0x4.
    return PlatformId < 32 && (Flags & (1u << PlatformId)) != 0 ? TRUE : FALSE;
}

} // namespace

UINT32 EFIAPI MicrocodeTotalSize(IN CONST CPU_MICROCODE_HEADER* Header) {
    // A data size of 0 marks the old fixed format, a 48-byte header and 2000 bytes of data, where
    // the total size field is not used.
    return Header->DataSize == 0 ? kDefaultTotalSize : Header->TotalSize;
}

BOOLEAN EFIAPI MicrocodeUpdateMatches(IN CONST VOID* Update, IN UINTN Size, IN UINT32 CurrentBestRevision,
                                      IN CONST MICROCODE_CPU_ID* CpuIds, IN UINTN CpuIdCount,
                                      IN BOOLEAN VerifyChecksum) {
    const UINTN Start = reinterpret_cast<UINTN>(Update);
    // Rejects a range too small for the header or one that wraps around the address space before
    // anything is read.
    if (Size < sizeof(CPU_MICROCODE_HEADER) || Start + Size < Start) {
        return FALSE;
    }
    CPU_MICROCODE_HEADER Header;
    CopyMem(&Header, Update, sizeof(Header));
    if (Header.HeaderVersion != 1 || Header.LoaderRevision != 1) {
        return FALSE;
    }
    // Strictly newer, so among equal revisions the first one found is kept.
    if (Header.UpdateRevision <= CurrentBestRevision) {
        return FALSE;
    }
    const UINT32 DataSize = Header.DataSize == 0 ? kDefaultDataSize : Header.DataSize;
    const UINT32 TotalSize = MicrocodeTotalSize(&Header);
    // A total size of 0 next to a non-zero data size would leave no room even for the header.
    if (TotalSize < sizeof(CPU_MICROCODE_HEADER) || TotalSize % kUpdateAlignment != 0 || TotalSize > Size) {
        return FALSE;
    }
    // Data that runs past the update's end would put the extended table outside it.
    if (DataSize > TotalSize - sizeof(CPU_MICROCODE_HEADER)) {
        return FALSE;
    }
    const UINT8* Bytes = static_cast<const UINT8*>(Update);
    if (VerifyChecksum && Sum32(Bytes, TotalSize) != 0) {
        return FALSE;
    }
    for (UINTN Index = 0; Index < CpuIdCount; ++Index) {
        if (Header.ProcessorSignature == CpuIds[Index].ProcessorSignature &&
            FlagsHavePlatform(Header.ProcessorFlags, CpuIds[Index].PlatformId)) {
            return TRUE;
        }
    }
    const UINTN TableOffset = sizeof(CPU_MICROCODE_HEADER) + DataSize;
    // Cannot underflow, since the data size was checked against the total size above.
    const UINTN TableSpace = TotalSize - TableOffset;
    if (TableSpace < sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER)) {
        return FALSE;
    }
    CPU_MICROCODE_EXTENDED_TABLE_HEADER Table;
    CopyMem(&Table, Bytes + TableOffset, sizeof(Table));
    if (Table.ExtendedSignatureCount >= kMaxExtendedSignatures) {
        return FALSE;
    }
    const UINTN TableSize = sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER) +
                            UINTN{Table.ExtendedSignatureCount} * sizeof(CPU_MICROCODE_EXTENDED_TABLE);
    if (TableSize > TableSpace) {
        return FALSE;
    }
    if (VerifyChecksum && Sum32(Bytes + TableOffset, TableSize) != 0) {
        return FALSE;
    }
    // An extended entry stands in for these three header fields. The whole update still sums to
    // zero after the exchange only if both triples have the same sum, so entries with another sum
    // are skipped.
    const UINT32 HeaderSum = Header.ProcessorSignature + Header.ProcessorFlags + Header.Checksum;
    for (UINT32 Entry = 0; Entry < Table.ExtendedSignatureCount; ++Entry) {
        CPU_MICROCODE_EXTENDED_TABLE Signature;
        CopyMem(&Signature,
                Bytes + TableOffset + sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER) +
                    Entry * sizeof(CPU_MICROCODE_EXTENDED_TABLE),
                sizeof(Signature));
        if (Signature.ProcessorSignature + Signature.ProcessorFlag + Signature.ProcessorChecksum !=
            HeaderSum) {
            continue;
        }
        for (UINTN Index = 0; Index < CpuIdCount; ++Index) {
            if (Signature.ProcessorSignature == CpuIds[Index].ProcessorSignature &&
                FlagsHavePlatform(Signature.ProcessorFlag, CpuIds[Index].PlatformId)) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

UINTN EFIAPI MicrocodeFindPatch(IN UINTN RegionAddress, IN UINTN RegionSize,
                                IN CONST MICROCODE_CPU_ID* CpuId) {
    UINTN Best = 0;
    UINT32 BestRevision = 0;
    UINTN Offset = 0;
    while (Offset < RegionSize) {
        const VOID* Candidate = reinterpret_cast<const VOID*>(RegionAddress + Offset);
        if (MicrocodeUpdateMatches(Candidate, RegionSize - Offset, BestRevision, CpuId, 1, TRUE)) {
            const auto* Header = static_cast<const CPU_MICROCODE_HEADER*>(Candidate);
            Best = RegionAddress + Offset;
            BestRevision = Header->UpdateRevision;
            // A match has a total size that is a multiple of 1024 and fits in the rest of the
            // region, so this step stays aligned and in bounds. Anything else advances by 1024 to
            // look for the next header.
            Offset += MicrocodeTotalSize(Header);
        } else {
            Offset += kUpdateAlignment;
        }
    }
    // Stays 0 when nothing matched.
    return Best;
}

MICROCODE_CPU_ID EFIAPI MicrocodeGetCpuId() {
    MICROCODE_CPU_ID Id{};
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    Id.ProcessorSignature = Leaf1.Eax;
    // On "AuthenticAMD" the platform ID remains 0, which makes the flag test look at bit 0.
    if (!StandardSignatureIsAuthenticAMD()) {
        Id.PlatformId = static_cast<UINT8>((CpuReadMsr(MSR_IA32_PLATFORM_ID) >> 50) & 0x7);
    }
    return Id;
}

UINT32 EFIAPI MicrocodeGetCurrentRevision() {
    // The order matters: clear the MSR, execute CPUID leaf 1, which makes the processor store its
    // revision, then read it from the upper half. Without the clearing, an old value could be
    // taken for the revision.
    CpuWriteMsr(MSR_IA32_BIOS_SIGN_ID, 0);
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    return static_cast<UINT32>(CpuReadMsr(MSR_IA32_BIOS_SIGN_ID) >> 32);
}

VOID EFIAPI MicrocodeLoadPatch(IN UINTN PatchAddress) {
    // The trigger MSR expects the address of the update data, just past the header.
    CpuWriteMsr(MSR_IA32_BIOS_UPDT_TRIG, PatchAddress + sizeof(CPU_MICROCODE_HEADER));
}
