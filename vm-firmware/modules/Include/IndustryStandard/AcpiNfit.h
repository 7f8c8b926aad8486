// ACPI tables as the RAM disk driver builds them (ACPI specification): the common description header and
// the NVDIMM Firmware Interface Table with its System Physical Address (SPA) Range structures.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

#pragma pack(push, 1)
struct EFI_ACPI_DESCRIPTION_HEADER {
    UINT32 Signature;
    UINT32 Length;
    UINT8 Revision;
    UINT8 Checksum;
    UINT8 OemId[6];
    UINT64 OemTableId;
    UINT32 OemRevision;
    UINT32 CreatorId;
    UINT32 CreatorRevision;
};

struct EFI_ACPI_NFIT_HEADER {
    EFI_ACPI_DESCRIPTION_HEADER Header;
    UINT32 Reserved;
};

struct EFI_ACPI_NFIT_SPA_RANGE {
    UINT16 Type;
    UINT16 Length;
    UINT16 SpaRangeStructureIndex;
    UINT16 Flags;
    UINT32 Reserved;
    UINT32 ProximityDomain;
    EFI_GUID AddressRangeTypeGuid;
    UINT64 SystemPhysicalAddressRangeBase;
    UINT64 SystemPhysicalAddressRangeLength;
    UINT64 AddressRangeMemoryMappingAttribute;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(sizeof(EFI_ACPI_NFIT_HEADER) == 40);
static_assert(sizeof(EFI_ACPI_NFIT_SPA_RANGE) == 56);
static_assert(offsetof(EFI_ACPI_NFIT_SPA_RANGE, AddressRangeTypeGuid) == 16);
static_assert(offsetof(EFI_ACPI_NFIT_SPA_RANGE, SystemPhysicalAddressRangeBase) == 32);

inline constexpr UINT32 EFI_ACPI_NFIT_SIGNATURE = 0x5449464E; // "NFIT"
inline constexpr UINT8 EFI_ACPI_NFIT_REVISION = 1;
inline constexpr UINT16 EFI_ACPI_NFIT_SPA_RANGE_TYPE = 0;
