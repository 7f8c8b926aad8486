// The ACPI table and ACPI SDT protocol stand-in: tables installed are copied as they are (their checksum is
// the installer's), uninstalled by key, read back by index in installation order, and exported to files for
// a disassembler. Every call is logged; installs can be made to fail.
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/AcpiTable.h"

#include <filesystem>
#include <string>
#include <vector>

namespace simvm::devices {

class AcpiTablesStandIn {
public:
    explicit AcpiTablesStandIn(dxe::DxeCore& core);
    ~AcpiTablesStandIn();
    AcpiTablesStandIn(const AcpiTablesStandIn&) = delete;
    AcpiTablesStandIn& operator=(const AcpiTablesStandIn&) = delete;

    struct Table {
        UINTN key;
        std::vector<std::uint8_t> bytes;
        std::string Signature() const;
    };
    const std::vector<Table>& Tables() const { return tables_; }
    // The installed table of that signature, or nullptr.
    const Table* Find(const std::string& signature) const;
    // Writes every table to <folder>/<signature>.dat (a second table of one signature gets a number) and
    // returns the paths.
    std::vector<std::filesystem::path> Export(const std::filesystem::path& folder) const;

    struct Call {
        std::string call; // "Install", "Uninstall", "Get"
        UINTN key_or_index;
        EFI_STATUS status;
    };
    const std::vector<Call>& Calls() const { return calls_; }
    // Fault injection: later installs answer this status and install nothing (EFI_SUCCESS to stop).
    void FailInstalls(EFI_STATUS status) { install_failure_ = status; }

private:
    struct TableProtocol {
        EFI_ACPI_TABLE_PROTOCOL protocol;
        AcpiTablesStandIn* self;
    };
    EFI_STATUS Install(const void* buffer, UINTN size, UINTN* key);
    EFI_STATUS Uninstall(UINTN key);
    EFI_STATUS Get(UINTN index, EFI_ACPI_SDT_HEADER** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key);

    dxe::DxeCore& core_;
    TableProtocol table_{};
    EFI_ACPI_SDT_PROTOCOL sdt_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<Table> tables_;
    std::vector<Call> calls_;
    UINTN next_key_ = 1;
    EFI_STATUS install_failure_ = EFI_SUCCESS;
};

} // namespace simvm::devices
