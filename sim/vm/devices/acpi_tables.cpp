/*
 * Publishes two protocol tables on one handle and routes their calls to a single object, which
 * keeps each installed table as its own byte copy. Install and uninstall calls find that object
 * through a pointer stored behind the protocol table, while SDT reads go through a process-wide
 * pointer that the constructor sets and the destructor clears. Removal goes by key and reading by
 * position in the vector, so a removal shifts positions but leaves keys alone. Install, Uninstall
 * and Get log their status whether they succeed or not.
 */
#include "devices/acpi_tables.h"

#include "devices/driver_binding.h"

#include <cstring>
#include <fstream>
#include <map>

namespace simvm::devices {

namespace {
// The SDT protocol has no This: its GetAcpiTable reaches the one stand-in of the process.
AcpiTablesStandIn* gCurrent = nullptr;
} // namespace

// Fewer than four bytes give an empty string. Install refuses anything shorter than a header, so
// stored tables have all four.
std::string AcpiTablesStandIn::Table::Signature() const {
    return bytes.size() >= 4 ? std::string(bytes.begin(), bytes.begin() + 4) : std::string();
}

// The object's own address goes into table_ and gCurrent, so it has to stay where it was built.
// The object constructed last answers the SDT reads.
AcpiTablesStandIn::AcpiTablesStandIn(dxe::DxeCore& core) : core_(core) {
    gCurrent = this;
    table_.self = this;
    table_.protocol.InstallAcpiTable = [](EFI_ACPI_TABLE_PROTOCOL* This, VOID* buffer, UINTN size, UINTN* key)
                                           EFIAPI -> EFI_STATUS {
        // The cast holds because protocol is the first member of TableProtocol, so both share one
        // address.
        return reinterpret_cast<TableProtocol*>(This)->self->Install(buffer, size, key);
    };
    table_.protocol.UninstallAcpiTable = [](EFI_ACPI_TABLE_PROTOCOL* This, UINTN key) EFIAPI -> EFI_STATUS {
        return reinterpret_cast<TableProtocol*>(This)->self->Uninstall(key);
    };
    sdt_.AcpiVersion = 0x3E; // ACPI 2.0 and later
    sdt_.GetAcpiTable = [](UINTN index, EFI_ACPI_SDT_HEADER** table, EFI_ACPI_TABLE_VERSION* version,
                           UINTN* key) EFIAPI -> EFI_STATUS {
        return gCurrent != nullptr ? gCurrent->Get(index, table, version, key) : EFI_NOT_FOUND;
    };
    auto unsupported = []() EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    // These entries answer a status; left as the zeroed table has them, a call would jump through
    // a null pointer.
    sdt_.RegisterNotify = sdt_.Open = sdt_.OpenSdt = sdt_.Close = sdt_.GetChild = sdt_.GetOption =
        sdt_.SetOption = sdt_.FindPath = unsupported;
    MustInstall(core_, &handle_, gEfiAcpiTableProtocolGuid, &table_.protocol);
    MustInstall(core_, &handle_, gEfiAcpiSdtProtocolGuid, &sdt_);
}

AcpiTablesStandIn::~AcpiTablesStandIn() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiAcpiSdtProtocolGuid, &sdt_);
        core_.UninstallProtocol(handle_, gEfiAcpiTableProtocolGuid, &table_.protocol);
    }
    // A newer object may have taken the pointer over, and then it has to keep it.
    if (gCurrent == this) {
        gCurrent = nullptr;
    }
}

EFI_STATUS AcpiTablesStandIn::Install(const void* buffer, UINTN size, UINTN* key) {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_ACPI_DESCRIPTION_HEADER header{};
    if (buffer == nullptr || key == nullptr || size < sizeof(header)) {
        status = EFI_INVALID_PARAMETER;
    } else {
        std::memcpy(&header, buffer, sizeof(header));
        // The header's own length must match exactly: 40 bytes with Length 36 are refused. Such
        // errors win over an injected failure.
        if (header.Length != size) {
            status = EFI_INVALID_PARAMETER;
        } else if (install_failure_ != EFI_SUCCESS) {
            status = install_failure_;
        }
    }
    // Keys count up from 1 and are not reused, so a stale key cannot remove a later table.
    if (status == EFI_SUCCESS) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        *key = next_key_++;
        tables_.push_back({*key, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    // On failure key may be null, so it is read only after success.
    calls_.push_back({"Install", status == EFI_SUCCESS ? *key : 0, status});
    return status;
}

// With keys 1, 2 and 3 installed, removing key 2 moves key 3 from index 2 to index 1.
EFI_STATUS AcpiTablesStandIn::Uninstall(UINTN key) {
    EFI_STATUS status = EFI_NOT_FOUND;
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if (it->key == key) {
            tables_.erase(it);
            status = EFI_SUCCESS;
            break;
        }
    }
    calls_.push_back({"Uninstall", key, status});
    return status;
}

// The caller gets a pointer to the stored bytes, not a copy: edits show up in later reads and
// exports, and the pointer ends with the table's removal.
EFI_STATUS AcpiTablesStandIn::Get(UINTN index, EFI_ACPI_SDT_HEADER** table, EFI_ACPI_TABLE_VERSION* version,
                                  UINTN* key) {
    if (index >= tables_.size()) {
        calls_.push_back({"Get", index, EFI_NOT_FOUND});
        return EFI_NOT_FOUND;
    }
    *table = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(tables_[index].bytes.data());
    *version = 0x3E;
    *key = tables_[index].key;
    calls_.push_back({"Get", index, EFI_SUCCESS});
    return EFI_SUCCESS;
}

// The first match in installation order wins. The pointer leads into tables_, so a later install
// or uninstall can invalidate it.
const AcpiTablesStandIn::Table* AcpiTablesStandIn::Find(const std::string& signature) const {
    for (const auto& table : tables_) {
        if (table.Signature() == signature) {
            return &table;
        }
    }
    return nullptr;
}

std::vector<std::filesystem::path> AcpiTablesStandIn::Export(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::map<std::string, unsigned> seen;
    std::vector<std::filesystem::path> paths;
    for (const auto& table : tables_) {
        // The count is taken before it is raised: the first SSDT sees 0 and becomes SSDT.dat, the
        // second sees 1 and becomes SSDT1.dat.
        const unsigned n = seen[table.Signature()]++;
        std::string name = table.Signature();
        if (n != 0) {
            name += std::to_string(n);
        }
        const auto path = folder / (name + ".dat");
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(table.bytes.data()),
                  static_cast<std::streamsize>(table.bytes.size()));
        paths.push_back(path);
    }
    return paths;
}

} // namespace simvm::devices
