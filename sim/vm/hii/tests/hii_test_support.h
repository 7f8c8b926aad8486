// Test support for the HII stand-ins and the HII helpers: package-list bytes, and a driver that owns one
// buffer store and answers config access calls for it through the routing protocol, as a form driver does.
#pragma once

#include "hii/config_text.h"
#include "hii/hii_database.h"

#include "dxe/dxe_core.h"

#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/HiiConfigRouting.h"

#include <cstring>
#include <string>
#include <vector>

namespace simvm::hii::testing {

// Puts the four-byte package header before the payload: the low 24 bits are the length including
// the header, the top 8 the type. Eight payload bytes of type 2 give 0x0200000C. The payload must
// keep the length within 24 bits, or it would spill into the type.
inline std::vector<std::uint8_t> Package(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out(4);
    const std::uint32_t header = static_cast<std::uint32_t>(4 + payload.size()) | (std::uint32_t{type} << 24);
    std::memcpy(out.data(), &header, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline std::vector<std::uint8_t> FormsPackage(const std::vector<std::uint8_t>& ifr) {
    return Package(EFI_HII_PACKAGE_FORMS, ifr);
}

// The order of the strings decides their ids. An empty vector gives a package without strings, to
// which a test can add blocks of its own.
inline std::vector<std::uint8_t> StringPackage(const std::string& language,
                                               std::vector<std::u16string> strings) {
    LanguageStrings table;
    table.language = language;
    for (auto& text : strings) {
        table.strings.emplace_back(std::move(text));
    }
    return EncodeStringPackage(table);
}

// Lays out the GUID, the total length at offset 16, the packages and a closing end package. The
// packages are copied as they are, without checks, so malformed ones can be passed in.
inline std::vector<std::uint8_t> PackageList(const EFI_GUID& guid,
                                             const std::vector<std::vector<std::uint8_t>>& packages) {
    std::vector<std::uint8_t> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
    std::memcpy(out.data(), &guid, sizeof(guid));
    for (const auto& package : packages) {
        out.insert(out.end(), package.begin(), package.end());
    }
    out.insert(out.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    // Written last because the total covers the header and the end package too; a list without
    // packages comes to 24.
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 16, &total, 4);
    return out;
}

// A view of the vector's bytes, not a copy: the vector must outlive the pointer and must not be
// resized meanwhile.
inline const EFI_HII_PACKAGE_LIST_HEADER* AsList(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bytes.data());
}

// A buffer store variable-store opcode (0x24).
inline std::vector<std::uint8_t> VarStoreOp(const EFI_GUID& guid, std::uint16_t id, std::uint16_t size,
                                            const std::string& name) {
    // The fixed part is 22 bytes: opcode, length, GUID at 2, store id at 18 and store size at 20.
    // The name follows as single bytes with a terminator.
    std::vector<std::uint8_t> op(22, 0);
    op[0] = EFI_IFR_VARSTORE_OP;
    std::memcpy(op.data() + 2, &guid, 16);
    std::memcpy(op.data() + 18, &id, 2);
    std::memcpy(op.data() + 20, &size, 2);
    op.insert(op.end(), name.begin(), name.end());
    op.push_back(0);
    // The length counts the whole opcode, so a three-letter name gives 26. It has seven bits, the
    // eighth being the scope flag, which limits the name to 104 characters.
    op[1] = static_cast<std::uint8_t>(op.size());
    return op;
}

// Widens byte by byte without decoding, so it suits ASCII text.
inline std::u16string ToU16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A driver with one buffer store, a device path and the config access protocol on its handle.
class BufferStoreDriver {
public:
    BufferStoreDriver(dxe::DxeCore& core, EFI_HII_CONFIG_ROUTING_PROTOCOL* routing, const EFI_GUID& guid,
                      std::u16string name, std::vector<std::uint8_t> path, std::size_t store_size)
        : core_(core), routing_(routing), guid_(guid), name_(std::move(name)), path_(std::move(path)) {
        store.assign(store_size, 0);
        // The table points back to this object, and the core is given pointers into the table and
        // the path bytes. The driver must therefore stay where it was built, and the path must not
        // be resized.
        table_.self = this;
        table_.access.ExtractConfig = Extract;
        table_.access.RouteConfig = Route;
        table_.access.Callback = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION,
                                    EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*)
                                     EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
        // The handle is null at this point, so the first install creates it and the second adds
        // the config access protocol to the same handle.
        core_.InstallProtocol(&handle, gEfiDevicePathProtocolGuid, path_.data());
        core_.InstallProtocol(&handle, gEfiHiiConfigAccessProtocolGuid, &table_.access);
    }
    // Takes the protocols off before the members they point into are destroyed, which means the
    // core must outlive the driver.
    ~BufferStoreDriver() {
        core_.UninstallProtocol(handle, gEfiHiiConfigAccessProtocolGuid, &table_.access);
        core_.UninstallProtocol(handle, gEfiDevicePathProtocolGuid, path_.data());
    }
    std::u16string Header() const { return BuildConfigHeader(guid_, name_, path_.data(), path_.size()); }

    EFI_HANDLE handle = nullptr;
    std::vector<std::uint8_t> store;
    // When set, ExtractConfig answers with this text (after the header) instead of the store's contents.
    std::u16string forced_body;
    bool use_forced_body = false;
    // When set (with use_forced_body), the header of that answer.
    std::u16string forced_header;
    // Both counters go up on entry, so calls that are then refused count as well.
    int extracts = 0;
    int routes = 0;

private:
    // The access protocol must stay the first member: Of casts the protocol pointer it receives
    // straight back to the table to find the driver.
    struct Table {
        EFI_HII_CONFIG_ACCESS_PROTOCOL access;
        BufferStoreDriver* self;
    };
    static BufferStoreDriver& Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access) {
        return *reinterpret_cast<const Table*>(access)->self;
    }
    // A request belongs to this driver if its header parses and both GUID and name match; the
    // device path is not compared.
    bool Mine(const CHAR16* text) const {
        auto header = ParseConfigHeader(text);
        return header && std::memcmp(&header->guid, &guid_, sizeof(EFI_GUID)) == 0 && header->name == name_;
    }
    static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access, const EFI_STRING request,
                                     EFI_STRING* progress, EFI_STRING* results) {
        auto& self = Of(access);
        self.extracts++;
        *progress = request;
        // The null test has to come first, since Mine parses the text. The progress already points
        // at the start of the request, which marks nothing as processed.
        if (request == nullptr || !self.Mine(request)) {
            return EFI_NOT_FOUND;
        }
        std::u16string full = self.forced_header.empty() ? self.Header() : self.forced_header;
        if (self.use_forced_body) {
            full += self.forced_body;
            void* buffer = nullptr;
            // The answer goes into pool memory because the caller keeps it after this call; the
            // size is the text plus terminator at two bytes a character.
            self.core_.AllocatePool(EfiBootServicesData, (full.size() + 1) * 2, &buffer);
            std::memcpy(buffer, full.c_str(), (full.size() + 1) * 2);
            *results = static_cast<EFI_STRING>(buffer);
            return EFI_SUCCESS;
        }
        // Asks for the whole store whatever elements the request named. The width is in hex, so a
        // 16-byte store is written as 10.
        full += u"&OFFSET=0&WIDTH=" + FormatHexNumber(self.store.size(), 1);
        // BlockToConfig reports progress within the local text, which is gone after the return, so
        // it is kept apart from the caller's progress pointer.
        EFI_STRING block_progress = nullptr;
        return self.routing_->BlockToConfig(self.routing_, full.data(), self.store.data(), self.store.size(),
                                            results, &block_progress);
    }
    static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access,
                                   const EFI_STRING configuration, EFI_STRING* progress) {
        auto& self = Of(access);
        self.routes++;
        *progress = configuration;
        if (configuration == nullptr || !self.Mine(configuration)) {
            return EFI_NOT_FOUND;
        }
        // A copy, because the call takes the size by pointer and may change it. Here the text is
        // the caller's own, so its progress pointer can be passed straight on.
        UINTN size = self.store.size();
        return self.routing_->ConfigToBlock(self.routing_, configuration, self.store.data(), &size, progress);
    }

    // The core and the routing protocol are borrowed, and both must remain valid for as long as
    // the driver is used.
    dxe::DxeCore& core_;
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing_;
    EFI_GUID guid_;
    std::u16string name_;
    std::vector<std::uint8_t> path_;
    Table table_{};
};

} // namespace simvm::hii::testing
