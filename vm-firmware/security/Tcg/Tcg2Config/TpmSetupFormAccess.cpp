// The form's configuration access. The browser reads and writes the form's variable stores itself, so
// ExtractConfig and RouteConfig answer EFI_NOT_FOUND; the callback fills the HID text when the form opens,
// switches a PTP TPM's interface, submits the physical-presence operations the user chooses and warns when a
// version choice cannot take effect.
#include "Tcg2ConfigPpi.h"
#include "Tcg2ConfigTpm.h"
#include "TpmSetupForm.h"
#include "TpmSetupFormBuild.h"
#include "TpmSetupFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/IoLib.h"
#include "Library/PcdLib.h"
#include "Library/PopUpLib.h"
#include "Library/UefiServiceTables.h"

UINT32 mCurrentPpRequest = 0;

namespace {

// Selects the PTP interface the TPM uses after its next reset; EFI_UNSUPPORTED when the TPM cannot do it or
// the selector is locked.
EFI_STATUS SetPtpInterface(UINT8 Interface) {
    if (Interface != TPM_DEVICE_INTERFACE_PTP_FIFO && Interface != TPM_DEVICE_INTERFACE_PTP_CRB) {
        return EFI_UNSUPPORTED;
    }
    UINT32 InterfaceId = MmioLoad32(TPM_INTERFACE_ID_ADDRESS);
    if ((InterfaceId & PTP_INTERFACE_SELECTOR_LOCK) != 0) {
        return EFI_WRITE_PROTECTED;
    }
    const UINT32 Capability = Interface == TPM_DEVICE_INTERFACE_PTP_FIFO ? PTP_CAP_FIFO : PTP_CAP_CRB;
    if ((InterfaceId & Capability) == 0) {
        return EFI_UNSUPPORTED;
    }
    const UINT32 Selector = Interface == TPM_DEVICE_INTERFACE_PTP_FIFO ? 0 : 1;
    InterfaceId = (InterfaceId & ~PTP_INTERFACE_SELECTOR_MASK) | (Selector << PTP_INTERFACE_SELECTOR_SHIFT);
    MmioStore32(TPM_INTERFACE_ID_ADDRESS, InterfaceId);
    return EFI_SUCCESS;
}

EFI_STATUS SubmitResult(UINT32 Result) {
    switch (Result) {
    case TCG_PP_SUBMIT_REQUEST_TO_PREOS_SUCCESS:
        return EFI_SUCCESS;
    case TCG_PP_SUBMIT_REQUEST_TO_PREOS_NOT_IMPLEMENTED:
        return EFI_UNSUPPORTED;
    case TCG_PP_SUBMIT_REQUEST_TO_PREOS_GENERAL_FAILURE:
        return EFI_OUT_OF_RESOURCES;
    default:
        return EFI_DEVICE_ERROR;
    }
}

VOID WarningPopUp(const CHAR16* First, const CHAR16* Second) {
    EFI_INPUT_KEY Key;
    ShowPopUpBox(&Key, First, Second, NULL);
}

} // namespace

EFI_STATUS EFIAPI Tcg2ExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN CONST EFI_STRING Request,
                                    OUT EFI_STRING* Progress, OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Tcg2RouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN CONST EFI_STRING Configuration,
                                  OUT EFI_STRING* Progress) {
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Tcg2Callback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN EFI_BROWSER_ACTION Action,
                               IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                               OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (This == NULL || Value == NULL || ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    TCG2_CONFIG_PRIVATE_DATA* PrivateData = Tcg2ConfigPrivateFromThis(This);

    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
        // The HID text is shown only for a TPM 2.0; without one there is no TPM to ask, and a failed query
        // would stop the firmware.
        if (QuestionId == KEY_TPM_DEVICE && PrivateData->TpmDeviceDetected == TPM_DEVICE_2_0) {
            CHAR16 Hid[TCG2_CONFIG_TEXT_MAX];
            Tcg2ConfigHidText(Hid);
            HiiStringStore(PrivateData->HiiHandle, STR_HID_VALUE, Hid);
        }
        return EFI_SUCCESS;
    }

    if (Action == EFI_BROWSER_ACTION_CHANGING) {
        if (QuestionId == KEY_TPM_DEVICE_INTERFACE) {
            if (EFI_ERROR(SetPtpInterface(Value->u8))) {
                EFI_INPUT_KEY Key;
                ShowPopUpBox(&Key, u"Error: Fail to set PTP interface!", NULL);
                return EFI_DEVICE_ERROR;
            }
            // The choice takes effect at the TPM's next reset: the browser keeps the value.
            return EFI_UNSUPPORTED;
        }
    }

    if (Action == EFI_BROWSER_ACTION_CHANGED) {
        if (QuestionId == KEY_TPM_DEVICE) {
            return EFI_SUCCESS;
        }
        if (QuestionId == KEY_TPM2_OPERATION) {
            const UINT32 Result = SubmitRequestToPreOSFunction(Value->u8, 0);
            if (Result == TCG_PP_SUBMIT_REQUEST_TO_PREOS_SUCCESS) {
                mCurrentPpRequest = Value->u8;
            }
            return SubmitResult(Result);
        }
        if (QuestionId == KEY_TPM2_OPERATION_PARAMETER) {
            return SubmitResult(SubmitRequestToPreOSFunction(mCurrentPpRequest, Value->u32));
        }
        if (QuestionId >= KEY_TPM2_PCR_BANKS_REQUEST_0 && QuestionId <= KEY_TPM2_PCR_BANKS_REQUEST_4) {
            const UINT32 Bit = 1u << (QuestionId - KEY_TPM2_PCR_BANKS_REQUEST_0);
            if (Value->b) {
                PrivateData->PCRBanksDesired |= Bit;
            } else {
                PrivateData->PCRBanksDesired &= ~Bit;
            }
            return SubmitResult(SubmitRequestToPreOSFunction(TCG2_PHYSICAL_PRESENCE_SET_PCR_BANKS,
                                                             PrivateData->PCRBanksDesired));
        }
        return EFI_UNSUPPORTED;
    }

    if (Action == EFI_BROWSER_ACTION_SUBMITTED) {
        if (QuestionId == KEY_TCG2_PPI_VERSION && Value->u64 != Tcg2PpiVersionSetting()) {
            WarningPopUp(
                u"WARNING: PcdTcgPhysicalPresenceInterfaceVer is not DynamicHii type and does not map to "
                u"this option!",
                u"The version configuring by this setup option will not work!");
        } else if (QuestionId == KEY_TPM2_ACPI_REVISION &&
                   Value->u8 != PcdServiceLocate()->Get8(gTpmSetupFormBuild.Tpm2AcpiTableRevToken)) {
            WarningPopUp(
                u"WARNING: PcdTpm2AcpiTableRev is not DynamicHii type and does not map to this option!",
                u"The Revision configuring by this setup option will not work!");
        }
        return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
}
