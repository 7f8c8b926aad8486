// The variables of a store file for `vm-sim nv`: listed, or exported in the layout of the kernel's legacy
// sysfs variable interface, which efibootmgr and libefivar read: a folder <Name>-<guid> per variable holding
// raw_var (the kernel's 2084-byte variable record: name, GUID, size, 1024 data bytes, status, attributes),
// data, attributes (one name a line), size ("0x..") and guid, beside the write-only files new_var and
// del_var.
#pragma once

#include "dxe/variable_store.h"

#include <filesystem>
#include <ostream>
#include <string>

namespace simvm::frontpage {

inline constexpr std::size_t kLegacyVariableDataBytes = 1024;
inline constexpr std::size_t kLegacyVariableRecordBytes = 2084;

// One line per variable (variable_text.h), as text or as one JSON object.
void ListVariables(const dxe::VariableStore& store, bool json, std::ostream& out);

// Writes the folders; variables with more data than the record holds are left out and named in `skipped`.
// False, with `error` set, when a file cannot be written.
bool ExportVariables(const dxe::VariableStore& store, const std::filesystem::path& folder,
                     std::string* skipped, std::string* error);

} // namespace simvm::frontpage
