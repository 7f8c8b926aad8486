// The HII pop-up protocol stand-in: the message of a pop-up is looked up in its package list, written on the
// text screen with its buttons, logged with its style and type, and answered with the selection a test set
// (OK by default). Creation can be made to fail.
#pragma once

#include "dxe/dxe_core.h"
#include "hii/hii_database.h"

#include "Protocol/HiiPopup.h"

#include <string>
#include <vector>

namespace simvm::hii {

class HiiPopup {
public:
    HiiPopup(dxe::DxeCore& core, HiiDatabase& database);
    ~HiiPopup();
    HiiPopup(const HiiPopup&) = delete;
    HiiPopup& operator=(const HiiPopup&) = delete;

    struct Shown {
        EFI_HII_POPUP_STYLE style;
        EFI_HII_POPUP_TYPE type;
        std::u16string message;
    };
    const std::vector<Shown>& Log() const { return log_; }
    void Answer(EFI_HII_POPUP_SELECTION selection) { answer_ = selection; }
    // Fault injection: later pop-ups fail with this status (EFI_SUCCESS to stop).
    void Fail(EFI_STATUS status) { failure_ = status; }

private:
    EFI_STATUS Create(EFI_HII_POPUP_STYLE style, EFI_HII_POPUP_TYPE type, EFI_HII_HANDLE handle,
                      EFI_STRING_ID message, EFI_HII_POPUP_SELECTION* selection);

    struct Table {
        EFI_HII_POPUP_PROTOCOL protocol;
        HiiPopup* self;
    };
    dxe::DxeCore& core_;
    HiiDatabase& database_;
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<Shown> log_;
    EFI_HII_POPUP_SELECTION answer_ = EfiHiiPopupSelectionOk;
    EFI_STATUS failure_ = EFI_SUCCESS;
};

} // namespace simvm::hii
