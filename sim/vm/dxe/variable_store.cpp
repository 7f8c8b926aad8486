/*
 * Answers the UEFI variable calls from an in-memory map ordered by name and then GUID bytes, and
 * mirrors the non-volatile part of that map to a file. Open has to run before the first change,
 * because it clears the map and sets the path that Save writes to. Set passes its call to
 * SetUnlogged, which checks it, changes the map and calls Save; Set then logs the call with its
 * status. After a load error Save does nothing until Open is called again and finds no damage.
 */
#include "dxe/variable_store.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace simvm::dxe {

namespace {

// NV store file: "NVS1", a 32-bit count, then per variable: GUID (16 bytes), attributes (32-bit), name length
// in characters (32-bit), data size (32-bit), the name (UTF-16, no terminator) and the data. Little-endian.
constexpr char kMagic[4] = {'N', 'V', 'S', '1'};
constexpr std::size_t kMaxNameChars = 1024;
constexpr std::size_t kMaxDataBytes = 1 << 20;

constexpr UINT32 kSupportedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                        EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_APPEND_WRITE;

// EFI_GUID has no ordering of its own, so map keys hold its 16 bytes as they lie in memory;
// GetNextName copies them straight back.
std::array<std::uint8_t, 16> GuidBytes(const EFI_GUID& guid) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &guid, 16);
    return bytes;
}

std::u16string NameOf(const CHAR16* name) {
    return std::u16string(name);
}

// Low byte first whatever the host: 0x01020304 is stored as 04 03 02 01. Open reads the fields
// back with memcpy, which gives the same value on a little-endian host.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

} // namespace

// A missing file is no error: the store starts empty and, if a path was given, the first Save
// creates it. The write log and the injected failures are kept across calls.
void VariableStore::Open(const std::filesystem::path& nv_store_path) {
    path_ = nv_store_path;
    variables_.clear();
    load_error_.clear();
    if (path_.empty() || !std::filesystem::exists(path_)) {
        return;
    }
    std::ifstream in(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    // Copies the next n bytes and moves on only if that many are left. Since the position never
    // passes the end, the subtraction cannot wrap.
    auto take = [&](void* out, std::size_t n) {
        if (bytes.size() - at < n) {
            return false;
        }
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    };
    char magic[4];
    std::uint32_t count = 0;
    if (!take(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
        load_error_ = "not an NV store file (no NVS1 header)";
        return;
    }
    if (!take(&count, 4)) {
        load_error_ = "no variable count at byte 4";
        return;
    }
    // Records collect here and reach variables_ only after the last one has parsed, so damage
    // halfway leaves the store empty, not half filled.
    std::map<Key, Variable> loaded;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Built before the reads below move the position, so a message gives the start of the
        // record; the first one starts at byte 8.
        const std::string where = " of variable " + std::to_string(i + 1) + " at byte " + std::to_string(at);
        std::array<std::uint8_t, 16> guid{};
        std::uint32_t attributes = 0, name_chars = 0, data_size = 0;
        // The lengths are checked before they size the buffers, so a damaged one can't ask for a
        // huge allocation. An empty name is refused, empty data is not.
        if (!take(guid.data(), 16) || !take(&attributes, 4) || !take(&name_chars, 4) ||
            !take(&data_size, 4) || name_chars == 0 || name_chars > kMaxNameChars ||
            data_size > kMaxDataBytes) {
            load_error_ = "damaged header" + where;
            return;
        }
        std::u16string name(name_chars, u'\0');
        Variable variable{attributes, std::vector<std::uint8_t>(data_size)};
        if (!take(name.data(), name_chars * 2) || !take(variable.data.data(), data_size)) {
            load_error_ = "truncated name or data" + where;
            return;
        }
        loaded[{name, guid}] = std::move(variable);
    }
    variables_ = std::move(loaded);
}

void VariableStore::Save() const {
    if (path_.empty() || !load_error_.empty()) { // a damaged file is left as it is, never overwritten
        return;
    }
    std::string out(kMagic, 4);
    std::uint32_t count = 0;
    for (const auto& [key, variable] : variables_) {
        count += (variable.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    }
    PutU32(out, count);
    for (const auto& [key, variable] : variables_) {
        if (!(variable.attributes & EFI_VARIABLE_NON_VOLATILE)) {
            continue;
        }
        out.append(reinterpret_cast<const char*>(key.second.data()), 16);
        PutU32(out, variable.attributes);
        PutU32(out, static_cast<std::uint32_t>(key.first.size()));
        PutU32(out, static_cast<std::uint32_t>(variable.data.size()));
        out.append(reinterpret_cast<const char*>(key.first.data()), key.first.size() * 2);
        out.append(reinterpret_cast<const char*>(variable.data.data()), variable.data.size());
    }
    const auto temporary = path_.string() + ".new";
    {
        // The enclosing block closes the stream, and so flushes it, before the rename.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
    }
    std::filesystem::rename(temporary, path_); // the old store stays whole until the new one is complete
}

void VariableStore::FailWrites(const std::u16string& name, EFI_STATUS status) {
    if (status == EFI_SUCCESS) {
        failing_writes_.erase(name);
    } else {
        failing_writes_[name] = status;
    }
}

const VariableStore::Variable* VariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
    auto it = variables_.find({name, GuidBytes(guid)});
    return it == variables_.end() ? nullptr : &it->second;
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                              void* data) const {
    if (name == nullptr || guid == nullptr || size == nullptr || name[0] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const Variable* variable = Find(NameOf(name), *guid);
    if (variable == nullptr) {
        return EFI_NOT_FOUND;
    }
    // Tested before the null check on data, so a caller can pass size 0 and no buffer to learn the
    // size. Attributes stay unwritten in that case.
    if (*size < variable->data.size()) {
        *size = variable->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::memcpy(data, variable->data.data(), variable->data.size());
    *size = variable->data.size();
    if (attributes != nullptr) {
        *attributes = variable->attributes;
    }
    return EFI_SUCCESS;
}

// Each call finds the caller's last name and GUID again and steps to the entry after it; an empty
// name starts at the first. A pair that isn't in the map, such as one deleted during the walk,
// gives EFI_INVALID_PARAMETER.
EFI_STATUS VariableStore::GetNextName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) const {
    if (name_size == nullptr || name == nullptr || guid == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    auto it = variables_.begin();
    if (name[0] != 0) {
        it = variables_.find({NameOf(name), GuidBytes(*guid)});
        if (it == variables_.end()) {
            return EFI_INVALID_PARAMETER;
        }
        ++it;
    }
    if (it == variables_.end()) {
        return EFI_NOT_FOUND;
    }
    // In bytes and with the terminator: a four-character name needs (4 + 1) * 2 = 10.
    const UINTN needed = (it->first.first.size() + 1) * sizeof(CHAR16);
    if (*name_size < needed) {
        *name_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, it->first.first.c_str(), needed);
    std::memcpy(guid, it->first.second.data(), 16);
    *name_size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                              const void* data) {
    const EFI_STATUS status = SetUnlogged(name, guid, attributes, size, data);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Refused calls are logged too. A null name is logged as empty, and null data as no bytes
    // while size keeps the caller's value.
    writes_.push_back(
        {name != nullptr ? NameOf(name) : std::u16string(), attributes, size, status,
         bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>{}});
    return status;
}

EFI_STATUS VariableStore::SetUnlogged(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                      const void* data) {
    if (name == nullptr || guid == nullptr || name[0] == 0 || (size != 0 && data == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    if (attributes & ~kSupportedAttributes) {
        return EFI_UNSUPPORTED; // authenticated and hardware-error variables are not offered
    }
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
        return EFI_INVALID_PARAMETER;
    }
    // Comes after the parameter checks but before the lookup, so a delete of a missing variable
    // gets the injected status too.
    if (auto failing = failing_writes_.find(NameOf(name)); failing != failing_writes_.end()) {
        return failing->second;
    }
    const Key key{NameOf(name), GuidBytes(*guid)};
    auto it = variables_.find(key);
    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    // Append is a way of writing, not a property of the variable, so it is never stored: 0x47
    // becomes 7 and matches a variable kept with 7.
    const UINT32 stored_attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;

    // A delete: no data or no attributes left, without append. It is settled before the attribute
    // comparison, so the caller's attributes need not match the stored ones.
    if (!append && (size == 0 || stored_attributes == 0)) {
        if (it == variables_.end()) {
            return EFI_NOT_FOUND;
        }
        variables_.erase(it);
        Save();
        return EFI_SUCCESS;
    }
    if (it != variables_.end() && it->second.attributes != stored_attributes) {
        return EFI_INVALID_PARAMETER;
    }
    if (size > kMaxDataBytes) {
        return EFI_OUT_OF_RESOURCES;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (append && it != variables_.end()) {
        // Each part is already at most kMaxDataBytes, so the sum cannot overflow.
        if (it->second.data.size() + size > kMaxDataBytes) {
            return EFI_OUT_OF_RESOURCES;
        }
        it->second.data.insert(it->second.data.end(), bytes, bytes + size);
    } else {
        if (size == 0) {
            return EFI_SUCCESS; // appending nothing to a missing variable creates nothing
        }
        variables_[key] = Variable{stored_attributes, std::vector<std::uint8_t>(bytes, bytes + size)};
    }
    Save();
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
