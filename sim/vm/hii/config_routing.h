// Stand-in for the HII configuration routing protocol: routes configuration requests and responses to the
// config access protocol of the driver whose device path the header names, adds the form's defaults to what
// it extracts, and converts between configuration strings and binary buffers.
#pragma once

#include "hii/hii_database.h"
#include "hii/ifr_defaults.h"

#include "Protocol/HiiConfigRouting.h"

#include <optional>
#include <string>
#include <vector>

namespace simvm::dxe {
class DxeCore;
}

namespace simvm::hii {

class ConfigRouting {
public:
    ConfigRouting(dxe::DxeCore& core, HiiDatabase& database);
    ConfigRouting(const ConfigRouting&) = delete;
    ConfigRouting& operator=(const ConfigRouting&) = delete;

    EFI_HII_CONFIG_ROUTING_PROTOCOL* Protocol() { return &table_.protocol; }

    EFI_STATUS ExtractConfig(const CHAR16* request, EFI_STRING* progress, EFI_STRING* results);
    EFI_STATUS ExportConfig(EFI_STRING* results);
    EFI_STATUS RouteConfig(const CHAR16* configuration, EFI_STRING* progress);
    EFI_STATUS BlockToConfig(const CHAR16* request, const UINT8* block, UINTN block_size, EFI_STRING* config,
                             EFI_STRING* progress);
    EFI_STATUS ConfigToBlock(const CHAR16* response, UINT8* block, UINTN* block_size, EFI_STRING* progress);
    EFI_STATUS GetAltConfig(const CHAR16* response, const EFI_GUID* guid, const CHAR16* name,
                            const EFI_DEVICE_PATH_PROTOCOL* path, const UINT16* alt_id,
                            EFI_STRING* alt_response);

private:
    struct Table {
        EFI_HII_CONFIG_ROUTING_PROTOCOL protocol;
        ConfigRouting* self;
    };
    friend ConfigRouting& RoutingOf(const EFI_HII_CONFIG_ROUTING_PROTOCOL* protocol);

    // One section through its driver; the driver's answer and the defaults of the form are appended to out.
    EFI_STATUS ExtractSection(const std::u16string& section, std::u16string* out);
    EFI_HANDLE DriverOfPath(const std::vector<std::uint8_t>& path);
    // A UEFI variable store the driver's forms declare under that GUID and name, whose settings routing
    // reads and writes as the variable itself when the driver leaves them to it (EFI_NOT_FOUND).
    std::optional<IfrStore> VariableStoreOf(EFI_HANDLE driver, const EFI_GUID& guid,
                                            const std::u16string& name);
    std::vector<std::uint8_t> VariableStoreBytes(const IfrStore& store);
    EFI_STATUS ExtractVariableStore(EFI_HANDLE driver, const IfrStore& store, const std::u16string& section,
                                    std::size_t header_length, std::u16string* out);
    EFI_STATUS RouteVariableStore(const IfrStore& store, const CHAR16* section);
    std::u16string DefaultsText(EFI_HANDLE driver, const std::u16string& header_text, const EFI_GUID& guid,
                                const std::u16string& name, std::u16string_view request_body);

    dxe::DxeCore& core_;
    HiiDatabase& database_;
    Table table_{};
};

// The text in new pool memory of the current core (the caller frees it), or NULL when the pool is exhausted.
EFI_STRING PoolString(const std::u16string& text);

} // namespace simvm::hii
