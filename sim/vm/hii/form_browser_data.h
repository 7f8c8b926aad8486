// The form browser 2 protocol table and the part of it that drivers call while a form is shown:
// BrowserCallback, which hands out and takes back the browser's uncommitted copy of a store. SendForm is
// forwarded to the form browser stand-in (form_browser.h) when one is attached.
#pragma once

#include "Protocol/FormBrowser2.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace simvm::hii {

class ConfigRouting;

class FormBrowserData {
public:
    explicit FormBrowserData(ConfigRouting& routing);
    FormBrowserData(const FormBrowserData&) = delete;
    FormBrowserData& operator=(const FormBrowserData&) = delete;

    EFI_FORM_BROWSER2_PROTOCOL* Protocol() { return &table_.protocol; }

    // A store the browser holds uncommitted, as if its form were open with these settings.
    void OpenStore(const EFI_GUID& guid, const std::u16string& name, std::vector<std::uint8_t> bytes);
    std::optional<std::vector<std::uint8_t>> StoreBytes(const EFI_GUID& guid,
                                                        const std::u16string& name) const;

    // Retrieve: the store as "OFFSET=0000&WIDTH=n&VALUE=..." (no routing header), *size in bytes with the
    // terminator. Apply: the elements of results written into the browser's copy.
    EFI_STATUS BrowserCallback(UINTN* size, CHAR16* results, bool retrieve, const EFI_GUID* guid,
                               const CHAR16* name);

    // The form browser's own use: a store it opens for a form set shadows one of the same name opened
    // before (a nested SendForm), and closing it uncovers that one again.
    void PushStore(const EFI_GUID& guid, const std::u16string& name, std::vector<std::uint8_t> bytes);
    void PopStore(const EFI_GUID& guid, const std::u16string& name);
    std::vector<std::uint8_t>* MutableStore(const EFI_GUID& guid, const std::u16string& name);

    using SendFormHandler = std::function<EFI_STATUS(
        EFI_HII_HANDLE* handles, UINTN count, const EFI_GUID* form_set, EFI_FORM_ID form,
        const EFI_SCREEN_DESCRIPTOR* screen, EFI_BROWSER_ACTION_REQUEST* request)>;
    void SetSendForm(SendFormHandler handler) { send_form_ = std::move(handler); }

private:
    struct Table {
        EFI_FORM_BROWSER2_PROTOCOL protocol;
        FormBrowserData* self;
    };
    struct Store {
        EFI_GUID guid;
        std::u16string name;
        std::vector<std::uint8_t> bytes;
    };
    friend FormBrowserData& BrowserOf(const EFI_FORM_BROWSER2_PROTOCOL* protocol);
    Store* FindStore(const EFI_GUID* guid, const CHAR16* name);

    ConfigRouting& routing_;
    Table table_{};
    std::vector<Store> stores_; // the last one of a name is the one in use
    SendFormHandler send_form_;
};

} // namespace simvm::hii
