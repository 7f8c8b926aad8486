/*
 * Keeps HII package lists as records in lists_ and serves them through the protocol tables and as
 * direct calls. A call through a table gets back to its HiiDatabase by way of DatabaseOf, and the
 * method then finds the record by address. Registering and updating split a list into packages and
 * pass them to AddPackages, which sends string packages to the per-language tables and the rest to
 * the raw package list; Export joins the two again. Results of variable size leave through
 * CopyOut, so a caller can ask for the size first and fetch afterwards.
 */
#include "hii/hii_database.h"

#include <algorithm>
#include <cstring>

namespace simvm::hii {

// The protocol is the first member of DatabaseTable, so its address is also the table's and the
// cast reaches self. A member placed before it would break this, and so would calling through a
// copy of the protocol struct.
HiiDatabase& DatabaseOf(const EFI_HII_DATABASE_PROTOCOL* protocol) {
    return *reinterpret_cast<const HiiDatabase::DatabaseTable*>(protocol)->self;
}
HiiDatabase& DatabaseOf(const EFI_HII_STRING_PROTOCOL* protocol) {
    return *reinterpret_cast<const HiiDatabase::StringTable*>(protocol)->self;
}

namespace {

// A package header is a 24-bit length followed by the type byte, so the package must hold at least
// four bytes.
std::uint8_t TypeOf(const std::vector<std::uint8_t>& package) {
    return package[3];
}

// The GUID follows the 4-byte header. A package under 20 bytes cannot hold one and counts as no
// match instead of being read past its end.
bool GuidPackageMatches(const std::vector<std::uint8_t>& package, const EFI_GUID* guid) {
    return package.size() >= sizeof(EFI_HII_PACKAGE_HEADER) + sizeof(EFI_GUID) &&
           std::memcmp(package.data() + sizeof(EFI_HII_PACKAGE_HEADER), guid, sizeof(EFI_GUID)) == 0;
}

// The "type" a package replaces in an update: its package type, and for GUID packages also the GUID.
bool SameKind(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (TypeOf(a) != TypeOf(b)) {
        return false;
    }
    if (TypeOf(a) != EFI_HII_PACKAGE_TYPE_GUID) {
        return true;
    }
    // 20 is the 4-byte header plus the 16-byte GUID. A GUID package b too short to carry its GUID
    // replaces nothing.
    return b.size() >= 20 && GuidPackageMatches(a, reinterpret_cast<const EFI_GUID*>(b.data() + 4));
}

// Adds the decoded packages to a record: string packages join its languages, the others its package list.
EFI_STATUS AddPackages(PackageListRecord& record, const std::vector<std::vector<std::uint8_t>>& packages) {
    // Every string package is decoded before the record is touched, so a malformed one returns
    // with the record unchanged.
    std::vector<LanguageStrings> languages;
    for (const auto& package : packages) {
        if (TypeOf(package) == EFI_HII_PACKAGE_STRINGS) {
            auto decoded = DecodeStringPackage(package);
            if (!decoded) {
                return EFI_INVALID_PARAMETER;
            }
            languages.push_back(std::move(*decoded));
        }
    }
    // A record that already has languages keeps its strings_at. Otherwise the first string package
    // sets it: forms, strings, GUID added to an empty record give two raw packages and strings_at
    // 1, and Export writes the three in that order again.
    bool strings_placed = !record.languages.empty();
    for (const auto& package : packages) {
        if (TypeOf(package) == EFI_HII_PACKAGE_STRINGS) {
            if (!strings_placed) {
                record.strings_at = record.packages.size();
                strings_placed = true;
            }
        } else {
            record.packages.push_back(package);
        }
    }
    // Without strings the place is the end, so a language that NewString adds later is exported
    // after the other packages.
    if (!strings_placed) {
        record.strings_at = record.packages.size();
    }
    for (auto& language : languages) {
        record.languages.push_back(std::move(language));
    }
    return EFI_SUCCESS;
}

// Hands a result to the caller as UEFI services do: a buffer too small gets the size needed and
// EFI_BUFFER_TOO_SMALL; otherwise the bytes are copied and *size says how many.
EFI_STATUS CopyOut(const void* data, UINTN needed, void* buffer, UINTN* size) {
    // On entry *size is the capacity of the buffer in bytes. Passing 0 with a null buffer
    // therefore asks for the size, and nothing is written to the buffer.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data, needed);
    *size = needed;
    return EFI_SUCCESS;
}

// Ignores the case of ASCII letters, independent of the locale. The lengths must agree, so "en-us"
// matches "en-US" but "en" does not.
bool SameLanguage(const std::string& a, const char* b) {
    const std::size_t length = std::strlen(b);
    if (a.size() != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The first match wins if a language occurs twice. The pointer goes into record.languages, so
// adding a language may invalidate it.
LanguageStrings* LanguageOf(PackageListRecord& record, const char* language) {
    for (auto& entry : record.languages) {
        if (SameLanguage(entry.language, language)) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

HiiDatabase::HiiDatabase() {
    // The tables hold the address of this object, which is why the class can be neither copied nor
    // moved.
    database_.self = this;
    strings_.self = this;
    auto& db = database_.protocol;
    // Lambdas without captures convert to the plain function pointers the table needs; the object
    // has to come from the protocol pointer in the first argument.
    db.NewPackageList = [](const EFI_HII_DATABASE_PROTOCOL* p, const EFI_HII_PACKAGE_LIST_HEADER* l,
                           EFI_HANDLE d, EFI_HII_HANDLE* h)
                            EFIAPI { return DatabaseOf(p).NewPackageList(l, d, h); };
    db.RemovePackageList = [](const EFI_HII_DATABASE_PROTOCOL* p, EFI_HII_HANDLE h)
                               EFIAPI { return DatabaseOf(p).RemovePackageList(h); };
    db.UpdatePackageList =
        [](const EFI_HII_DATABASE_PROTOCOL* p, EFI_HII_HANDLE h, const EFI_HII_PACKAGE_LIST_HEADER* l)
            EFIAPI { return DatabaseOf(p).UpdatePackageList(h, l); };
    db.ListPackageLists = [](const EFI_HII_DATABASE_PROTOCOL* p, UINT8 t, const EFI_GUID* g, UINTN* s,
                             EFI_HII_HANDLE* h) EFIAPI { return DatabaseOf(p).ListPackageLists(t, g, s, h); };
    db.ExportPackageLists =
        [](const EFI_HII_DATABASE_PROTOCOL* p, EFI_HII_HANDLE h, UINTN* s, EFI_HII_PACKAGE_LIST_HEADER* b)
            EFIAPI { return DatabaseOf(p).ExportPackageLists(h, s, b); };
    // Package notifications, keyboard layouts: not used by the modules of this system.
    db.RegisterPackageNotify = [](const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*,
                                  EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*)
                                   EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    db.UnregisterPackageNotify = [](const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE)
                                     EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    db.FindKeyboardLayouts = [](const EFI_HII_DATABASE_PROTOCOL*, UINT16*, EFI_GUID*)
                                 EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    db.GetKeyboardLayout = [](const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*, VOID*)
                               EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    db.SetKeyboardLayout = [](const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*)
                               EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    db.GetPackageListHandle = [](const EFI_HII_DATABASE_PROTOCOL* p, EFI_HII_HANDLE h, EFI_HANDLE* d)
                                  EFIAPI { return DatabaseOf(p).GetPackageListHandle(h, d); };

    auto& st = strings_.protocol;
    // The display name of the language and the font are dropped, as the records keep only the text
    // of a string.
    st.NewString = [](const EFI_HII_STRING_PROTOCOL* p, EFI_HII_HANDLE h, EFI_STRING_ID* id, const CHAR8* l,
                      const CHAR16*, const EFI_STRING s, const EFI_FONT_INFO*)
                       EFIAPI { return DatabaseOf(p).NewString(h, id, l, s); };
    st.GetString = [](const EFI_HII_STRING_PROTOCOL* p, const CHAR8* l, EFI_HII_HANDLE h, EFI_STRING_ID id,
                      EFI_STRING s, UINTN* size, EFI_FONT_INFO** font) EFIAPI {
        // No font information is stored, so a caller that asks for it gets null rather than an
        // unset pointer.
        if (font != nullptr) {
            *font = nullptr;
        }
        return DatabaseOf(p).GetString(l, h, id, s, size);
    };
    st.SetString = [](const EFI_HII_STRING_PROTOCOL* p, EFI_HII_HANDLE h, EFI_STRING_ID id, const CHAR8* l,
                      const EFI_STRING s, const EFI_FONT_INFO*)
                       EFIAPI { return DatabaseOf(p).SetString(h, id, l, s); };
    st.GetLanguages = [](const EFI_HII_STRING_PROTOCOL* p, EFI_HII_HANDLE h, CHAR8* l, UINTN* s)
                          EFIAPI { return DatabaseOf(p).GetLanguages(h, l, s); };
    st.GetSecondaryLanguages = [](const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, const CHAR8*, CHAR8*,
                                  UINTN*) EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
}

// The handle is compared and not dereferenced, so null or an unknown value simply yields nullptr.
PackageListRecord* HiiDatabase::FindMutable(EFI_HII_HANDLE handle) {
    for (auto& list : lists_) {
        if (list.get() == handle) {
            return list.get();
        }
    }
    return nullptr;
}

// FindMutable only searches, so casting const away here changes nothing, and the result is const
// again.
const PackageListRecord* HiiDatabase::Find(EFI_HII_HANDLE handle) const {
    return const_cast<HiiDatabase*>(this)->FindMutable(handle);
}

std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const {
    std::vector<EFI_HII_HANDLE> handles;
    for (const auto& list : lists_) {
        handles.push_back(list.get());
    }
    return handles;
}

EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                                       EFI_HII_HANDLE* handle) {
    if (list == nullptr || handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Driver and GUID together identify a list: the same GUID from another driver is accepted.
    for (const auto& existing : lists_) {
        if (existing->driver == driver &&
            std::memcmp(&existing->guid, &list->PackageListGuid, sizeof(EFI_GUID)) == 0) {
            return EFI_INVALID_PARAMETER; // the same list registered twice by one driver
        }
    }
    auto packages = SplitPackageList(list);
    if (!packages) {
        return EFI_INVALID_PARAMETER;
    }
    auto record = std::make_unique<PackageListRecord>();
    record->guid = list->PackageListGuid;
    record->driver = driver;
    if (EFI_STATUS status = AddPackages(*record, *packages); status != EFI_SUCCESS) {
        return status;
    }
    *handle = record.get();
    // The record lives on the heap, so the handle given out above stays valid when lists_ grows.
    // Nothing is registered until splitting and decoding have both succeeded.
    lists_.push_back(std::move(record));
    return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE handle) {
    auto it =
        std::find_if(lists_.begin(), lists_.end(), [&](const auto& list) { return list.get() == handle; });
    if (it == lists_.end()) {
        return EFI_NOT_FOUND;
    }
    // This destroys the record, so the handle and any pointer obtained from Find are dead
    // afterwards.
    lists_.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list) {
    PackageListRecord* record = FindMutable(handle);
    if (list == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    auto packages = SplitPackageList(list);
    if (!packages) {
        return EFI_INVALID_PARAMETER;
    }
    // Decode into a copy first, so that a malformed string package leaves the registered list as it was.
    PackageListRecord updated = *record;
    bool replaces_strings = false;
    // The old packages of every incoming kind go before a new one is added, so two forms packages
    // in one update both survive. Kinds the update does not mention stay as they are.
    for (const auto& package : *packages) {
        replaces_strings = replaces_strings || TypeOf(package) == EFI_HII_PACKAGE_STRINGS;
        std::erase_if(updated.packages, [&](const auto& old) { return SameKind(old, package); });
    }
    // The raw packages hold no string packages, so the erase above cannot drop strings. One
    // incoming string package replaces all languages, including those the update does not bring.
    if (replaces_strings) {
        updated.languages.clear();
    }
    // Erasing may leave strings_at past the end. With strings_at 2 and one package left it becomes
    // 1, the place right after the packages that were kept.
    updated.strings_at = std::min(updated.strings_at, updated.packages.size());
    if (EFI_STATUS status = AddPackages(updated, *packages); status != EFI_SUCCESS) {
        return status;
    }
    // The result is moved into the existing record, so the handle stays the same. Only an update
    // raises generation; NewString and SetString leave it alone.
    updated.generation = record->generation + 1;
    *record = std::move(updated);
    return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::ListPackageLists(std::uint8_t type, const EFI_GUID* guid, UINTN* size,
                                         EFI_HII_HANDLE* handles) const {
    // A GUID must be given exactly when the type is GUID; giving one with another type is as
    // invalid as leaving it out.
    if (size == nullptr || (*size > 0 && handles == nullptr) ||
        (type == EFI_HII_PACKAGE_TYPE_GUID) != (guid != nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HII_HANDLE> found;
    for (const auto& list : lists_) {
        bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
        // Strings are kept decoded and not among the raw packages, so the loop below would not
        // find them.
        if (type == EFI_HII_PACKAGE_STRINGS) {
            match = !list->languages.empty();
        }
        for (const auto& package : list->packages) {
            match = match || (TypeOf(package) == type &&
                              (type != EFI_HII_PACKAGE_TYPE_GUID || GuidPackageMatches(package, guid)));
        }
        if (match) {
            found.push_back(list.get());
        }
    }
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    // The size is in bytes, not handles: three matches need 24 bytes where a handle takes 8.
    return CopyOut(found.data(), found.size() * sizeof(EFI_HII_HANDLE), handles, size);
}

std::vector<std::uint8_t> HiiDatabase::Export(EFI_HII_HANDLE handle) const {
    const PackageListRecord* record = Find(handle);
    if (record == nullptr) {
        return {};
    }
    // The header is the 16-byte GUID and a 32-bit total length, which stays zero until the end
    // because the size of the encoded strings is not known yet.
    std::vector<std::uint8_t> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
    std::memcpy(out.data(), &record->guid, sizeof(EFI_GUID));
    auto emit_strings = [&] {
        for (const auto& language : record->languages) {
            auto bytes = EncodeStringPackage(language);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    };
    for (std::size_t i = 0; i < record->packages.size(); i++) {
        if (i == record->strings_at) {
            emit_strings();
        }
        out.insert(out.end(), record->packages[i].begin(), record->packages[i].end());
    }
    // Covers a place at the end and a list without raw packages. The loop only reaches smaller
    // indexes, so the strings are written once.
    if (record->strings_at >= record->packages.size()) {
        emit_strings();
    }
    // The end package is a bare header: length 4 in three little-endian bytes, then the type. A
    // list with no packages thus exports as 20 + 4 = 24 bytes.
    out.insert(out.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + sizeof(EFI_GUID), &total, sizeof(total));
    return out;
}

// Returns copies, which stay usable after the list is updated or removed. An unknown handle gives
// an empty result, just like a list without forms.
std::vector<std::vector<std::uint8_t>> HiiDatabase::FormsPackages(EFI_HII_HANDLE handle) const {
    std::vector<std::vector<std::uint8_t>> forms;
    if (const PackageListRecord* record = Find(handle)) {
        for (const auto& package : record->packages) {
            if (TypeOf(package) == EFI_HII_PACKAGE_FORMS) {
                forms.push_back(package);
            }
        }
    }
    return forms;
}

EFI_STATUS HiiDatabase::ExportPackageLists(EFI_HII_HANDLE handle, UINTN* size,
                                           EFI_HII_PACKAGE_LIST_HEADER* buffer) const {
    if (size == nullptr || (*size > 0 && buffer == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<std::uint8_t> bytes;
    // A null handle exports every list, one after the other, each with its own header and end
    // package.
    if (handle == nullptr) {
        for (const auto& list : lists_) {
            auto one = Export(list.get());
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
    } else {
        // Export returns no bytes for an unknown handle, which CopyOut would report as success, so
        // the handle is checked first.
        if (Find(handle) == nullptr) {
            return EFI_NOT_FOUND;
        }
        bytes = Export(handle);
    }
    return CopyOut(bytes.data(), bytes.size(), buffer, size);
}

EFI_STATUS HiiDatabase::GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver) const {
    if (driver == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const PackageListRecord* record = Find(handle);
    // An unknown handle is an invalid parameter here, where the other services answer
    // EFI_NOT_FOUND.
    if (record == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *driver = record->driver;
    return EFI_SUCCESS;
}

// ---- Strings ----

EFI_STATUS HiiDatabase::NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language,
                                  const CHAR16* string) {
    if (id == nullptr || language == nullptr || string == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    PackageListRecord* record = FindMutable(handle);
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    // The longest language decides the next id, so the id is unused in all of them.
    std::size_t count = 0;
    for (const auto& entry : record->languages) {
        count = std::max(count, entry.strings.size());
    }
    // Ids are 16 bits wide. A count of 0xFFFE still gives id 0xFFFF; one more would wrap to 0,
    // which is not a valid id.
    if (count >= 0xFFFF) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The pointer is taken again after push_back because the vector may have moved its entries. No
    // language is added after that, so the comparison with target in the loop holds.
    LanguageStrings* target = LanguageOf(*record, language);
    if (target == nullptr) {
        record->languages.push_back(LanguageStrings{language, {}, 0, {}});
        target = &record->languages.back();
    }
    // The new id is the same in every language; the others hold an empty string under it.
    for (auto& entry : record->languages) {
        // Shorter languages are padded with slots that hold no string. With 5 strings in one
        // language and 3 in another, the second gets empty slots 4 and 5, and the new id is 6 in
        // both. GetString answers EFI_NOT_FOUND for a padded slot but returns the empty string
        // stored under the new id.
        entry.strings.resize(count);
        entry.strings.emplace_back(&entry == target ? std::u16string(string) : std::u16string());
    }
    *id = static_cast<EFI_STRING_ID>(count + 1);
    return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                  CHAR16* string, UINTN* size) const {
    if (language == nullptr || id == 0 || size == nullptr || (*size > 0 && string == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    // LanguageOf takes a mutable record, hence the cast; nothing is changed here.
    auto* record = const_cast<HiiDatabase*>(this)->FindMutable(handle);
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    const LanguageStrings* entry = LanguageOf(*record, language);
    // A language the list lacks has its own status, so callers can tell it from a missing string.
    if (entry == nullptr) {
        return EFI_INVALID_LANGUAGE;
    }
    if (id > entry->strings.size() || !entry->strings[id - 1]) {
        return EFI_NOT_FOUND;
    }
    const std::u16string& text = *entry->strings[id - 1];
    // The size counts bytes and includes the terminator: "Boot" needs (4 + 1) * 2 = 10.
    return CopyOut(text.c_str(), (text.size() + 1) * sizeof(CHAR16), string, size);
}

EFI_STATUS HiiDatabase::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language,
                                  const CHAR16* string) {
    if (language == nullptr || string == nullptr || id == 0) {
        return EFI_INVALID_PARAMETER;
    }
    PackageListRecord* record = FindMutable(handle);
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    LanguageStrings* entry = LanguageOf(*record, language);
    // Only an existing string can be replaced. A missing language, an id past the end and a padded
    // slot all give EFI_NOT_FOUND; new ids come from NewString.
    if (entry == nullptr || id > entry->strings.size() || !entry->strings[id - 1]) {
        return EFI_NOT_FOUND;
    }
    entry->strings[id - 1] = std::u16string(string);
    return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) const {
    if (size == nullptr || (*size > 0 && languages == nullptr)) {
        return EFI_INVALID_PARAMETER;
    }
    const PackageListRecord* record = Find(handle);
    if (record == nullptr) {
        return EFI_NOT_FOUND;
    }
    // Languages are joined with semicolons in stored order: "en-US;fr-FR" needs 12 bytes with its
    // terminator. A list without languages gives an empty string of one byte, not an error.
    std::string text;
    for (const auto& entry : record->languages) {
        text += (text.empty() ? "" : ";") + entry.language;
    }
    return CopyOut(text.c_str(), text.size() + 1, languages, size);
}

std::optional<std::u16string> HiiDatabase::String(EFI_HII_HANDLE handle, const std::string& language,
                                                  EFI_STRING_ID id) const {
    auto* record = const_cast<HiiDatabase*>(this)->FindMutable(handle);
    if (record == nullptr || id == 0) {
        return std::nullopt;
    }
    const LanguageStrings* entry = LanguageOf(*record, language.c_str());
    if (entry == nullptr || id > entry->strings.size()) {
        return std::nullopt;
    }
    // The slot may itself be empty, so callers see a padded id just as they see an unknown handle,
    // language or id.
    return entry->strings[id - 1];
}

} // namespace simvm::hii
