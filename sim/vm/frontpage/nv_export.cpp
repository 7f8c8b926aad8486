/*
 * Shows the contents of a variable store, either as one line per variable or as a folder tree in
 * the legacy sysfs layout. Both walk store.All(), whose keys pair a name with the raw bytes of a
 * GUID. The export makes the root folder and the control files first, then builds each variable's
 * record in memory and writes its files. It stops at the first failure and leaves what was already
 * written; a variable too large for the record is skipped and is not a failure.
 */
#include "frontpage/nv_export.h"

#include "devpath/device_path_text.h"
#include "frontpage/variable_text.h"

#include "Uefi/UefiSpec.h"

#include <cstring>
#include <fstream>

namespace simvm::frontpage {

namespace {

constexpr std::size_t kNameBytes = 1024;

// Bits without an entry in the table add nothing. Attributes 0x07 give three lines, in ascending
// order of the bits.
std::string AttributeLines(std::uint32_t attributes) {
    static const struct {
        std::uint32_t bit;
        const char* name;
    } kNames[] = {{0x01, "EFI_VARIABLE_NON_VOLATILE"},
                  {0x02, "EFI_VARIABLE_BOOTSERVICE_ACCESS"},
                  {0x04, "EFI_VARIABLE_RUNTIME_ACCESS"},
                  {0x08, "EFI_VARIABLE_HARDWARE_ERROR_RECORD"},
                  {0x10, "EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS"},
                  {0x20, "EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS"},
                  {0x40, "EFI_VARIABLE_APPEND_WRITE"}};
    std::string out;
    for (const auto& name : kNames) {
        if ((attributes & name.bit) != 0) {
            out += std::string(name.name) + "\n";
        }
    }
    return out;
}

bool Write(const std::filesystem::path& file, const void* bytes, std::size_t size, std::string* error) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    // One test covers both steps: a stream that failed to open also fails the write.
    if (!out) {
        *error = "cannot write " + file.string();
        return false;
    }
    return true;
}

bool Write(const std::filesystem::path& file, const std::string& text, std::string* error) {
    return Write(file, text.data(), text.size(), error);
}

} // namespace

void ListVariables(const dxe::VariableStore& store, bool json, std::ostream& out) {
    for (const auto& [key, variable] : store.All()) {
        EFI_GUID guid;
        std::memcpy(&guid, key.second.data(), sizeof(guid));
        out << (json ? VariableJson : VariableText)(key.first, guid, variable.attributes, variable.data)
            << "\n";
    }
}

bool ExportVariables(const dxe::VariableStore& store, const std::filesystem::path& folder,
                     std::string* skipped, std::string* error) {
    // With an error code the call reports failure instead of throwing. A folder that already
    // exists is no error, so a second export into the same place overwrites files but keeps
    // folders of variables since removed.
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        *error = "cannot make " + folder.string() + ": " + code.message();
        return false;
    }
    for (const char* control : {"new_var", "del_var"}) {
        if (!Write(folder / control, "", error)) {
            return false;
        }
    }
    for (const auto& [key, variable] : store.All()) {
        EFI_GUID guid;
        std::memcpy(&guid, key.second.data(), sizeof(guid));
        const std::string name = Utf8(key.first) + "-" + devpath::GuidText(guid);
        // These limits keep the copies below inside their fields. The name needs room for its
        // terminator, so 511 characters fit (512 * 2 = 1024 bytes) and 512 do not.
        if (variable.data.size() > kLegacyVariableDataBytes || (key.first.size() + 1) * 2 > kNameBytes) {
            *skipped += (skipped->empty() ? "" : " ") + name;
            continue;
        }
        const std::filesystem::path directory = folder / name;
        std::filesystem::create_directories(directory, code);
        if (code) {
            *error = "cannot make " + directory.string() + ": " + code.message();
            return false;
        }
        // The kernel's record: name (UCS-2, 1024 bytes), GUID, data size (64 bits), data (1024 bytes),
        // status (64 bits), attributes (32 bits), packed.
        std::vector<std::uint8_t> record(kLegacyVariableRecordBytes, 0);
        // The zeroed record already supplies the name's terminator, the padding after the data and
        // the status. The offsets are GUID 1024, size 1040, data 1048, status 2072 and attributes
        // 2080, which ends at 2084.
        std::memcpy(record.data(), key.first.data(), key.first.size() * 2);
        std::memcpy(record.data() + kNameBytes, &guid, sizeof(guid));
        const std::uint64_t size = variable.data.size();
        std::memcpy(record.data() + kNameBytes + 16, &size, sizeof(size));
        std::memcpy(record.data() + kNameBytes + 24, variable.data.data(), variable.data.size());
        const std::uint32_t attributes = variable.attributes;
        std::memcpy(record.data() + kNameBytes + 24 + kLegacyVariableDataBytes + 8, &attributes,
                    sizeof(attributes));
        char size_text[24];
        std::snprintf(size_text, sizeof size_text, "0x%llx\n", static_cast<unsigned long long>(size));
        // raw_var has the same length for every variable, while data holds just the variable's own
        // bytes.
        if (!Write(directory / "raw_var", record.data(), record.size(), error) ||
            !Write(directory / "data", variable.data.data(), variable.data.size(), error) ||
            !Write(directory / "attributes", AttributeLines(variable.attributes), error) ||
            !Write(directory / "size", size_text, error) ||
            !Write(directory / "guid", devpath::GuidText(guid) + "\n", error)) {
            return false;
        }
    }
    return true;
}

} // namespace simvm::frontpage
