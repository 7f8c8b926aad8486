// ACPI table protocol (UEFI specification) and ACPI SDT protocol (PI specification): install and uninstall
// ACPI tables by key, and read the installed tables by index.
#pragma once

#include "IndustryStandard/AcpiNfit.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiAcpiTableProtocolGuid = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
inline constexpr EFI_GUID gEfiAcpiSdtProtocolGuid = {
    0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};

struct EFI_ACPI_TABLE_PROTOCOL;
using EFI_ACPI_TABLE_INSTALL_ACPI_TABLE = EFI_STATUS(EFIAPI*)(IN EFI_ACPI_TABLE_PROTOCOL* This,
                                                              IN VOID* AcpiTableBuffer,
                                                              IN UINTN AcpiTableBufferSize,
                                                              OUT UINTN* TableKey);
using EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE = EFI_STATUS(EFIAPI*)(IN EFI_ACPI_TABLE_PROTOCOL* This,
                                                                IN UINTN TableKey);
struct EFI_ACPI_TABLE_PROTOCOL {
    EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
    EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};

using EFI_ACPI_TABLE_VERSION = UINT32;
using EFI_ACPI_SDT_HEADER = EFI_ACPI_DESCRIPTION_HEADER;
using EFI_ACPI_HANDLE = VOID*;

using EFI_ACPI_GET_ACPI_TABLE2 = EFI_STATUS(EFIAPI*)(IN UINTN Index, OUT EFI_ACPI_SDT_HEADER** Table,
                                                     OUT EFI_ACPI_TABLE_VERSION* Version,
                                                     OUT UINTN* TableKey);
using EFI_ACPI_UNSUPPORTED_SLOT = EFI_STATUS(EFIAPI*)();

// Only GetAcpiTable is called here; the other slots keep the protocol's layout.
struct EFI_ACPI_SDT_PROTOCOL {
    EFI_ACPI_TABLE_VERSION AcpiVersion;
    EFI_ACPI_GET_ACPI_TABLE2 GetAcpiTable;
    EFI_ACPI_UNSUPPORTED_SLOT RegisterNotify;
    EFI_ACPI_UNSUPPORTED_SLOT Open;
    EFI_ACPI_UNSUPPORTED_SLOT OpenSdt;
    EFI_ACPI_UNSUPPORTED_SLOT Close;
    EFI_ACPI_UNSUPPORTED_SLOT GetChild;
    EFI_ACPI_UNSUPPORTED_SLOT GetOption;
    EFI_ACPI_UNSUPPORTED_SLOT SetOption;
    EFI_ACPI_UNSUPPORTED_SLOT FindPath;
};
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80 && offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
