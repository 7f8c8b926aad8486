// PPIs that the security phase hands to the PEI core (PI specification): HOBs to add to the HOB list, and the
// platform's temporary-RAM migration and disabling.
#pragma once

#include "Pi/PiHob.h"
#include "Pi/PiPeiCis.h"

struct EFI_SEC_HOB_DATA_PPI;
using EFI_SEC_HOB_DATA_GET = EFI_STATUS(EFIAPI*)(IN CONST EFI_SEC_HOB_DATA_PPI* This,
                                                 OUT EFI_HOB_GENERIC_HEADER** HobList);
struct EFI_SEC_HOB_DATA_PPI {
    EFI_SEC_HOB_DATA_GET GetHobs;
};
inline constexpr EFI_GUID gEfiSecHobDataPpiGuid = {
    0x3EBDAF20, 0x6667, 0x40D8, {0xB4, 0xEE, 0xF5, 0x99, 0x9A, 0xC1, 0xB7, 0x1F}};

// Copies CopySize bytes of temporary RAM to permanent memory and continues on the copied stack.
using TEMPORARY_RAM_MIGRATION = EFI_STATUS(EFIAPI*)(IN CONST EFI_PEI_SERVICES** PeiServices,
                                                    IN EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                                    IN EFI_PHYSICAL_ADDRESS PermanentMemoryBase,
                                                    IN UINTN CopySize);
struct EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI {
    TEMPORARY_RAM_MIGRATION TemporaryRamMigration;
};
inline constexpr EFI_GUID gEfiTemporaryRamSupportPpiGuid = {
    0xDBE23AA9, 0xA345, 0x4B97, {0x85, 0xB6, 0xB2, 0x26, 0xF1, 0x61, 0x73, 0x89}};

using EFI_PEI_TEMPORARY_RAM_DONE = EFI_STATUS(EFIAPI*)();
struct EFI_PEI_TEMPORARY_RAM_DONE_PPI {
    EFI_PEI_TEMPORARY_RAM_DONE TemporaryRamDone;
};
inline constexpr EFI_GUID gEfiTemporaryRamDonePpiGuid = {
    0xCEAB683C, 0xEC56, 0x4A2D, {0xA9, 0x06, 0x40, 0x53, 0xFA, 0x4E, 0x9C, 0x16}};

// Names the volume that holds the PEI core: its first field is the volume's address.
struct EFI_PEI_CORE_FV_LOCATION_PPI {
    VOID* PeiCoreFvLocation;
};
inline constexpr EFI_GUID gEfiPeiCoreFvLocationPpiGuid = {
    0x52888EAE, 0x5B10, 0x47D0, {0xA8, 0x7F, 0xB8, 0x22, 0xAB, 0xA0, 0xCA, 0xF4}};
