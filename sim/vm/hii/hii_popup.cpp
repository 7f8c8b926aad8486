/*
 * Publishes a pop-up protocol whose calls return at once instead of waiting for a key. Create
 * looks the message up in the HiiDatabase, logs it, writes it to the console and hands back the
 * preset answer. A pop-up that is refused or made to fail is neither logged nor shown.
 */
#include "hii/hii_popup.h"

namespace simvm::hii {

HiiPopup::HiiPopup(dxe::DxeCore& core, HiiDatabase& database) : core_(core), database_(database) {
    table_.self = this;
    table_.protocol.Revision = 1;
    table_.protocol.CreatePopup = [](EFI_HII_POPUP_PROTOCOL* This, EFI_HII_POPUP_STYLE style,
                                     EFI_HII_POPUP_TYPE type, EFI_HII_HANDLE handle, EFI_STRING_ID message,
                                     EFI_HII_POPUP_SELECTION* selection) EFIAPI {
        return reinterpret_cast<Table*>(This)->self->Create(style, type, handle, message, selection);
    };
    EFI_HANDLE handle = nullptr;
    // handle_ is set only on success, so the destructor does not try to remove a protocol that was
    // never installed.
    if (core_.InstallProtocol(&handle, gEfiHiiPopupProtocolGuid, &table_.protocol) == EFI_SUCCESS) {
        handle_ = handle;
    }
}

HiiPopup::~HiiPopup() {
    if (handle_ != nullptr && core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiHiiPopupProtocolGuid, &table_.protocol);
    }
}

EFI_STATUS HiiPopup::Create(EFI_HII_POPUP_STYLE style, EFI_HII_POPUP_TYPE type, EFI_HII_HANDLE handle,
                            EFI_STRING_ID message, EFI_HII_POPUP_SELECTION* selection) {
    if (failure_ != EFI_SUCCESS) {
        return failure_;
    }
    // The upper bound on type also keeps the index into kButtons in range; that array must follow
    // the order of the enum.
    if (style > EfiHiiPopupStyleError || type > EfiHiiPopupTypeYesNoCancel || handle == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const auto text = database_.String(handle, "en-US", message);
    if (!text) {
        return EFI_INVALID_PARAMETER;
    }
    log_.push_back({style, type, *text});
    static const char16_t* const kButtons[] = {u"[ Ok ]", u"[ Ok ] [ Cancel ]", u"[ Yes ] [ No ]",
                                               u"[ Yes ] [ No ] [ Cancel ]"};
    std::u16string screen = u"\r\n" + *text + u"\r\n" + kButtons[type] + u"\r\n";
    auto* output = core_.Console().Output();
    // OutputString takes a non-const pointer, so the text is built in a local string that it may
    // point into.
    output->OutputString(output, reinterpret_cast<CHAR16*>(screen.data()));
    // The selection is optional. The answer is returned as set, whichever buttons the type shows.
    if (selection != nullptr) {
        *selection = answer_;
    }
    return EFI_SUCCESS;
}

} // namespace simvm::hii
