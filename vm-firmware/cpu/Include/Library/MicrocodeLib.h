// Microcode updates in the x86 microcode update format: which update of a region fits a processor, and
// loading it. An update is a 48-byte header, its data and an optional extended signature table that lets
// one update serve further processor signatures.
#pragma once

#include "Uefi/UefiBaseType.h"

#pragma pack(push, 1)
struct CPU_MICROCODE_HEADER {
    UINT32 HeaderVersion;
    UINT32 UpdateRevision;
    UINT32 Date;
    UINT32 ProcessorSignature;
    UINT32 Checksum;
    UINT32 LoaderRevision;
    UINT32 ProcessorFlags;
    UINT32 DataSize; // 0: 2,000 bytes of data in a 2,048-byte update
    UINT32 TotalSize;
    UINT8 Reserved[12];
};
struct CPU_MICROCODE_EXTENDED_TABLE_HEADER {
    UINT32 ExtendedSignatureCount;
    UINT32 ExtendedChecksum;
    UINT8 Reserved[12];
};
struct CPU_MICROCODE_EXTENDED_TABLE {
    UINT32 ProcessorSignature;
    UINT32 ProcessorFlag;
    UINT32 ProcessorChecksum;
};
// What identifies a processor to an update: CPUID 1 EAX and the platform ID (MSR 0x17 bits 52:50). The
// shadow-microcode request passes one such 8-byte record per processor.
struct MICROCODE_CPU_ID {
    UINT32 ProcessorSignature;
    UINT8 PlatformId;
    UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(CPU_MICROCODE_HEADER) == 48 && offsetof(CPU_MICROCODE_HEADER, TotalSize) == 32);
static_assert(sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER) == 20);
static_assert(sizeof(CPU_MICROCODE_EXTENDED_TABLE) == 12);
static_assert(sizeof(MICROCODE_CPU_ID) == 8);

inline constexpr UINT32 MSR_IA32_PLATFORM_ID = 0x17;
inline constexpr UINT32 MSR_IA32_BIOS_UPDT_TRIG = 0x79;
inline constexpr UINT32 MSR_IA32_BIOS_SIGN_ID = 0x8B;

// The total size of an update whose header is valid: 2,048 when the data size is 0.
UINT32 EFIAPI MicrocodeTotalSize(IN CONST CPU_MICROCODE_HEADER* Header);

// Whether the update at Update (Size bytes available from there) fits one of the processors and has a
// revision above CurrentBestRevision. With VerifyChecksum the update's and its extended table's 32-bit
// sums must be 0.
BOOLEAN EFIAPI MicrocodeUpdateMatches(IN CONST VOID* Update, IN UINTN Size, IN UINT32 CurrentBestRevision,
                                      IN CONST MICROCODE_CPU_ID* CpuIds, IN UINTN CpuIdCount,
                                      IN BOOLEAN VerifyChecksum);

// The update of the region that fits the processor with the highest revision, or 0: a valid update is
// passed over whole, anything else in 1 KiB steps.
UINTN EFIAPI MicrocodeFindPatch(IN UINTN RegionAddress, IN UINTN RegionSize,
                                IN CONST MICROCODE_CPU_ID* CpuId);

// The calling processor's identification (the platform ID is read only when it is not AMD).
MICROCODE_CPU_ID EFIAPI MicrocodeGetCpuId();
// The revision the calling processor runs: MSR 0x8B bits 63:32 after writing 0 and executing CPUID 1.
UINT32 EFIAPI MicrocodeGetCurrentRevision();
// Loads the update at PatchAddress on the calling processor (its data address into MSR 0x79).
VOID EFIAPI MicrocodeLoadPatch(IN UINTN PatchAddress);
