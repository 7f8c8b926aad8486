// Stand-in for the HII database and the HII string protocol: package lists registered, updated, exported and
// removed under HII handles, and their strings kept per language. String packages are decoded when a list is
// registered and written out again on export, so strings changed through the string protocol travel with the
// list.
#pragma once

#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::hii {

// The strings of one language of a package list; index i holds string id i + 1.
struct LanguageStrings {
    std::string language;
    std::u16string window; // the language window of the package header, kept for export
    EFI_STRING_ID language_name = 0;
    std::vector<std::optional<std::u16string>> strings;
};

struct PackageListRecord {
    EFI_GUID guid{};
    EFI_HANDLE driver = nullptr;
    // Every package but the string packages and the end package, in the order registered; the string packages
    // are written at the place of the first one (or after the others when the list had none).
    std::vector<std::vector<std::uint8_t>> packages;
    std::size_t strings_at = 0;
    std::vector<LanguageStrings> languages;
    // Counts the updates of the list, so that a form browser showing its forms sees them change.
    std::uint64_t generation = 0;
};

class HiiDatabase {
public:
    HiiDatabase();
    HiiDatabase(const HiiDatabase&) = delete;
    HiiDatabase& operator=(const HiiDatabase&) = delete;

    EFI_HII_DATABASE_PROTOCOL* DatabaseProtocol() { return &database_.protocol; }
    EFI_HII_STRING_PROTOCOL* StringProtocol() { return &strings_.protocol; }

    // --- The services, callable from the host side too ---
    EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                              EFI_HII_HANDLE* handle);
    EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
    EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list);
    EFI_STATUS ListPackageLists(std::uint8_t type, const EFI_GUID* guid, UINTN* size,
                                EFI_HII_HANDLE* handles) const;
    EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN* size,
                                  EFI_HII_PACKAGE_LIST_HEADER* buffer) const;
    EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver) const;

    EFI_STATUS NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language,
                         const CHAR16* string);
    EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16* string,
                         UINTN* size) const;
    EFI_STATUS SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language,
                         const CHAR16* string);
    EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) const;

    // --- Host-side views ---
    std::vector<EFI_HII_HANDLE> Handles() const;
    const PackageListRecord* Find(EFI_HII_HANDLE handle) const;
    // The exported bytes of one list (header, packages, end package).
    std::vector<std::uint8_t> Export(EFI_HII_HANDLE handle) const;
    // The forms packages of a list, each with its package header.
    std::vector<std::vector<std::uint8_t>> FormsPackages(EFI_HII_HANDLE handle) const;
    std::optional<std::u16string> String(EFI_HII_HANDLE handle, const std::string& language,
                                         EFI_STRING_ID id) const;

private:
    struct DatabaseTable {
        EFI_HII_DATABASE_PROTOCOL protocol;
        HiiDatabase* self;
    };
    struct StringTable {
        EFI_HII_STRING_PROTOCOL protocol;
        HiiDatabase* self;
    };
    PackageListRecord* FindMutable(EFI_HII_HANDLE handle);

    DatabaseTable database_{};
    StringTable strings_{};
    // The record's address is its HII handle.
    std::vector<std::unique_ptr<PackageListRecord>> lists_;

    friend HiiDatabase& DatabaseOf(const EFI_HII_DATABASE_PROTOCOL* protocol);
    friend HiiDatabase& DatabaseOf(const EFI_HII_STRING_PROTOCOL* protocol);
};

// Decodes the packages of a list: each package with its header, without the end package; nothing when a
// length is malformed or the end package is missing.
std::optional<std::vector<std::vector<std::uint8_t>>>
SplitPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list);

// One string package from its bytes; nothing when the header or a string block is malformed.
std::optional<LanguageStrings> DecodeStringPackage(const std::vector<std::uint8_t>& package);
std::vector<std::uint8_t> EncodeStringPackage(const LanguageStrings& strings);

} // namespace simvm::hii
