// The security phase's record of the processors' built-in self-test results (PI specification): the first
// PPI gives the boot processor's health word, the second the health of every processor by APIC ID.
#pragma once

#include "Pi/PiPeiCis.h"

// The first PPI's record: the boot processor's self-test result (0 = passed).
using EFI_SEC_PLATFORM_INFORMATION_RECORD = UINT32;

struct EFI_SEC_PLATFORM_INFORMATION_CPU {
    UINT32 CpuLocation; // APIC ID
    UINT32 InfoRecord;  // self-test result, 0 = passed
};
#pragma pack(push, 1)
struct EFI_SEC_PLATFORM_INFORMATION_RECORD2 {
    UINT32 NumberOfCpus;
    EFI_SEC_PLATFORM_INFORMATION_CPU CpuInstance[1];
};
#pragma pack(pop)
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2) == 12);

using EFI_SEC_PLATFORM_INFORMATION =
    EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, IN OUT UINT64* StructureSize,
                        OUT EFI_SEC_PLATFORM_INFORMATION_RECORD* PlatformInformationRecord);
struct EFI_SEC_PLATFORM_INFORMATION_PPI {
    EFI_SEC_PLATFORM_INFORMATION PlatformInformation;
};
inline constexpr EFI_GUID gEfiSecPlatformInformationPpiGuid = {
    0x6F8C2B35, 0xFEF4, 0x448D, {0x82, 0x56, 0xE1, 0x1B, 0x19, 0xD6, 0x10, 0x77}};

using EFI_SEC_PLATFORM_INFORMATION2 =
    EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices, IN OUT UINT64* StructureSize,
                        OUT EFI_SEC_PLATFORM_INFORMATION_RECORD2* PlatformInformationRecord2);
struct EFI_SEC_PLATFORM_INFORMATION2_PPI {
    EFI_SEC_PLATFORM_INFORMATION2 PlatformInformation2;
};
// Also the GUID of the HOB that carries the same record.
inline constexpr EFI_GUID gEfiSecPlatformInformation2PpiGuid = {
    0x9E9F374B, 0x8F16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xEE, 0x76, 0x6A, 0x97}};
