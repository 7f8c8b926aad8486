/*
 * Keeps the uncommitted store copies of the form browser on a stack and serves them to drivers
 * through the form browser 2 protocol. Protocol calls arrive at plain function pointers, which get
 * back to the object through the self pointer stored behind the protocol table. Stores are
 * searched from the newest to the oldest, so a pushed store hides an older one of the same GUID
 * and name until it is popped. Applied config text goes through the routing's ConfigToBlock into a
 * copy of the store that was found.
 */
#include "hii/form_browser_data.h"

#include "hii/config_routing.h"
#include "hii/config_text.h"

#include <cstring>

namespace simvm::hii {

FormBrowserData& BrowserOf(const EFI_FORM_BROWSER2_PROTOCOL* protocol) {
    // The cast holds because protocol is the first member of Table, so both have the same address.
    // It works only for the table embedded in a FormBrowserData, not for a copy of the protocol
    // struct alone.
    return *reinterpret_cast<const FormBrowserData::Table*>(protocol)->self;
}

FormBrowserData::FormBrowserData(ConfigRouting& routing) : routing_(routing) {
    // The table keeps this object's address, so the object must stay where it was built; that is
    // why copying is deleted.
    table_.self = this;
    table_.protocol.SendForm = [](const EFI_FORM_BROWSER2_PROTOCOL* p, EFI_HII_HANDLE* handles, UINTN count,
                                  EFI_GUID* form_set, EFI_FORM_ID form, const EFI_SCREEN_DESCRIPTOR* screen,
                                  EFI_BROWSER_ACTION_REQUEST* request) EFIAPI -> EFI_STATUS {
        FormBrowserData& self = BrowserOf(p);
        if (!self.send_form_) {
            return EFI_UNSUPPORTED;
        }
        return self.send_form_(handles, count, form_set, form, screen, request);
    };
    table_.protocol.BrowserCallback = [](const EFI_FORM_BROWSER2_PROTOCOL* p, UINTN* s, EFI_STRING r,
                                         BOOLEAN get, const EFI_GUID* g, const CHAR16* n) EFIAPI {
        return BrowserOf(p).BrowserCallback(s, r, get != FALSE, g, n);
    };
}

void FormBrowserData::OpenStore(const EFI_GUID& guid, const std::u16string& name,
                                std::vector<std::uint8_t> bytes) {
    // Replaces the newest match in place rather than adding a second entry, so one PopStore still
    // removes it.
    if (Store* store = FindStore(&guid, name.c_str())) {
        store->bytes = std::move(bytes);
        return;
    }
    stores_.push_back(Store{guid, name, std::move(bytes)});
}

FormBrowserData::Store* FormBrowserData::FindStore(const EFI_GUID* guid, const CHAR16* name) {
    // Runs backwards so that the newest entry wins. A null guid or name matches any store, and
    // with both null the result is the last store opened. The pointer is valid only until stores_
    // next grows or shrinks.
    for (auto it = stores_.rbegin(); it != stores_.rend(); ++it) {
        Store& store = *it;
        if ((guid == nullptr || std::memcmp(&store.guid, guid, sizeof(EFI_GUID)) == 0) &&
            (name == nullptr || store.name == std::u16string_view(name))) {
            return &store;
        }
    }
    return nullptr;
}

void FormBrowserData::PushStore(const EFI_GUID& guid, const std::u16string& name,
                                std::vector<std::uint8_t> bytes) {
    stores_.push_back(Store{guid, name, std::move(bytes)});
}

void FormBrowserData::PopStore(const EFI_GUID& guid, const std::u16string& name) {
    for (auto it = stores_.rbegin(); it != stores_.rend(); ++it) {
        if (std::memcmp(&it->guid, &guid, sizeof(EFI_GUID)) == 0 && it->name == name) {
            // A reverse iterator's base() is one element further on, so the step by next() is
            // needed to erase the matched entry and not its successor.
            stores_.erase(std::next(it).base());
            return;
        }
    }
}

std::vector<std::uint8_t>* FormBrowserData::MutableStore(const EFI_GUID& guid, const std::u16string& name) {
    Store* store = FindStore(&guid, name.c_str());
    return store != nullptr ? &store->bytes : nullptr;
}

std::optional<std::vector<std::uint8_t>> FormBrowserData::StoreBytes(const EFI_GUID& guid,
                                                                     const std::u16string& name) const {
    if (const Store* store = const_cast<FormBrowserData*>(this)->FindStore(&guid, name.c_str())) {
        return store->bytes;
    }
    return std::nullopt;
}

EFI_STATUS FormBrowserData::BrowserCallback(UINTN* size, CHAR16* results, bool retrieve, const EFI_GUID* guid,
                                            const CHAR16* name) {
    if (size == nullptr || results == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    Store* store = FindStore(guid, name);
    if (store == nullptr) {
        return EFI_NOT_FOUND;
    }
    if (retrieve) {
        std::u16string text;
        if (!store->bytes.empty()) {
            text = u"OFFSET=0000&WIDTH=" + FormatHexNumber(store->bytes.size(), 4) + u"&VALUE=" +
                   FormatHexValue(store->bytes.data(), store->bytes.size());
        }
        if (text.empty()) {
            *size = 0;
            return EFI_SUCCESS; // nothing uncommitted
        }
        // Sizes are in bytes and include the terminator: 33 characters need (33 + 1) * 2 = 68.
        const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(results, text.c_str(), needed);
        *size = needed;
        return EFI_SUCCESS;
    }
    // Apply into a copy first: a malformed text leaves the browser's settings as they were.
    std::vector<std::uint8_t> updated = store->bytes;
    UINTN block_size = updated.size();
    EFI_STRING progress = nullptr;
    EFI_STATUS status = routing_.ConfigToBlock(results, updated.data(), &block_size, &progress);
    if (status != EFI_SUCCESS) {
        // Too small here concerns the store, not the caller's buffer, so it is not passed on as a
        // request to retry with more room.
        return status == EFI_BUFFER_TOO_SMALL ? EFI_INVALID_PARAMETER : status;
    }
    store->bytes = std::move(updated);
    return EFI_SUCCESS;
}

} // namespace simvm::hii
