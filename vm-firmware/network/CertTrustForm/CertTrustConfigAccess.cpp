// The form's configuration access: the buffer store answered as zeros (nothing survives between visits and
// nothing is stored), and the callback that drives the enrol and delete pages.
#include "CertTrustForm.h"
#include "CertTrustFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/HiiPopup.h"

namespace {

// Serves the browser's configuration access for the trust form. Extracting and routing work on a
// buffer in the private data that is zeroed at each call, while TlsAuthCallback does the real
// work: it sends a changing question to Changing, a changed owner GUID to CertGuidChanged, and
// drops the chosen file when a form closes. The callbacks share FileContext and CertGuid. Opening
// the server CA or client certificate page allocates CertGuid, which must exist before a GUID can
// be typed or a certificate committed; commit and discard free it.
TLS_AUTH_CONFIG_PRIVATE_DATA* PrivateFromAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    return CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This), TLS_AUTH_CONFIG_PRIVATE_DATA, ConfigAccess,
              TLS_AUTH_CONFIG_PRIVATE_DATA_SIGNATURE);
}

// Empties the generated part of a form (between its label and the end label).
VOID LabelAreaClean(TLS_AUTH_CONFIG_PRIVATE_DATA* Private, EFI_FORM_ID Form, UINT16 Label) {
    LabeledFormUpdate(Private->RegisteredHandle, &gTlsAuthConfigFormSetGuid, Form, LabeledOpCodeBuffer(Label),
                      TLS_LABEL_END);
}

// Resetting the pointer is what makes the next visit to a certificate page allocate a new GUID.
VOID CertGuidFree(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    if (Private->CertGuid != NULL) {
        PoolFree(Private->CertGuid);
        Private->CertGuid = NULL;
    }
}

// Runs the action behind a question before the browser accepts its new value. The status returned
// only decides whether TlsAuthCallback writes NvData back to the browser.
EFI_STATUS Changing(TLS_AUTH_CONFIG_PRIVATE_DATA* Private, EFI_HII_POPUP_PROTOCOL* PopUp,
                    EFI_QUESTION_ID QuestionId, TLS_AUTH_CONFIG_IFR_NVDATA* NvData) {
    switch (QuestionId) {
    case TLS_SERVER_CA_QUESTION:
    case TLS_CLIENT_CERT_QUESTION:
        // The cleared values reach the browser when TlsAuthCallback writes the block back, so the
        // page opens with empty fields.
        ZeroMem(NvData, sizeof(*NvData));
        if (Private->CertGuid == NULL) {
            // The GUID starts as zeros, so a commit without a typed owner enrols the certificate
            // under the all-zero GUID.
            Private->CertGuid = static_cast<EFI_GUID*>(PoolAllocateZeroed(sizeof(EFI_GUID)));
            if (Private->CertGuid == NULL) {
                return EFI_OUT_OF_RESOURCES;
            }
        }
        if (QuestionId == TLS_SERVER_CA_QUESTION) {
            LabelAreaClean(Private, TLS_ENROLL_FORM, TLS_LABEL_ENROLL_FILE);
        } else {
            LabelAreaClean(Private, TLS_CLIENT_CERT_FORM, TLS_LABEL_CLIENT_CERT);
        }
        return EFI_SUCCESS;
    case TLS_ENROLL_FILE_QUESTION: {
        // The earlier file is released before the explorer opens; if no new one is picked, a later
        // commit finds no handle and fails.
        CertFileContextClean(Private);
        EFI_DEVICE_PATH_PROTOCOL* File = NULL;
        // CertFileSelected records the choice while the explorer runs, so the path handed back is
        // not needed and is only freed.
        FileChoose(NULL, CertFileSelected, &File);
        if (File != NULL) {
            PoolFree(File);
        }
        return EFI_SUCCESS;
    }
    case TLS_COMMIT_QUESTION: {
        // CertEnroll has released the file and the owner GUID by the time it returns, on failure
        // too, so the user has to enter them again after the popup.
        const EFI_STATUS Status = CertEnroll(Private);
        if (EFI_ERROR(Status)) {
            CertFileContextClean(Private);
            EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionOk;
            PopUp->CreatePopup(PopUp, EfiHiiPopupStyleError, EfiHiiPopupTypeOk, Private->RegisteredHandle,
                               TLS_STR_ENROLL_FAILURE, &Selection);
        }
        return Status;
    }
    case TLS_DISCARD_QUESTION:
        CertFileContextClean(Private);
        CertGuidFree(Private);
        return EFI_SUCCESS;
    case TLS_DELETE_QUESTION:
        CertDeletePageUpdate(Private);
        return EFI_SUCCESS;
    default:
        // The delete boxes have a range of ids instead of a case each. The id
        // TLS_DELETE_FIRST_QUESTION + 2 deletes number 2, the third X.509 certificate; ids outside
        // the range do nothing and succeed.
        if (QuestionId >= TLS_DELETE_FIRST_QUESTION && QuestionId <= TLS_DELETE_LAST_QUESTION) {
            CertDelete(QuestionId - TLS_DELETE_FIRST_QUESTION);
            // The rebuild gives the remaining certificates their new numbers; old boxes would
            // point one entry too far after the deleted one.
            CertDeletePageUpdate(Private);
        }
        return EFI_SUCCESS;
    }
}

// The typed owner GUID: a text that parses sets it; exactly 36 characters also apply the form.
VOID CertGuidChanged(TLS_AUTH_CONFIG_PRIVATE_DATA* Private, EFI_STRING_ID Text,
                     EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    EFI_STRING Typed = HiiStringFetch(Private->RegisteredHandle, Text);
    if (Typed == NULL) {
        return;
    }
    // clang-format off
    ASSERT(Private->CertGuid != ((void *) 0));
    // clang-format on
    EFI_GUID Guid;
    if (Private->CertGuid != NULL && GuidTextParse(Typed, &Guid)) {
        CopyMem(Private->CertGuid, &Guid, sizeof(Guid));
        // A successful parse proves that 36 characters are present, so index 36 is at most the
        // terminator. A longer text still sets the GUID but does not apply the form.
        if (Typed[TLS_AUTH_GUID_CHARACTERS] == 0) {
            *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
        }
    }
    PoolFree(Typed);
}

} // namespace

EFI_STATUS EFIAPI TlsAuthExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                       IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                       OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private = PrivateFromAccess(This);
    // Zeroing before the extraction keeps values routed earlier from showing up in the answer.
    ZeroMem(&Private->TlsAuthConfigNvData, sizeof(Private->TlsAuthConfigNvData));
    return HiiBlockExtract(Request, &gTlsAuthConfigFormSetGuid, kTlsAuthConfigStoreName,
                           Private->DriverHandle, reinterpret_cast<UINT8*>(&Private->TlsAuthConfigNvData),
                           sizeof(Private->TlsAuthConfigNvData), Progress, Results);
}

EFI_STATUS EFIAPI TlsAuthRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                     IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress) {
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    // Progress already points at the start of the text, which tells the caller that nothing was
    // taken when the header names another store.
    if (!HiiConfigHeaderMatch(Configuration, &gTlsAuthConfigFormSetGuid, kTlsAuthConfigStoreName)) {
        return EFI_NOT_FOUND;
    }
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private = PrivateFromAccess(This);
    ZeroMem(&Private->TlsAuthConfigNvData, sizeof(Private->TlsAuthConfigNvData));
    UINTN Size = sizeof(Private->TlsAuthConfigNvData);
    // The text is parsed into the private buffer and goes no further; the next extraction or
    // routing clears it.
    return gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration,
                                            reinterpret_cast<UINT8*>(&Private->TlsAuthConfigNvData), &Size,
                                            Progress);
}

EFI_STATUS EFIAPI TlsAuthCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN EFI_BROWSER_ACTION Action,
                                  IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                  OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (Value == NULL || ActionRequest == NULL || This == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private = PrivateFromAccess(This);
    EFI_HII_POPUP_PROTOCOL* PopUp = NULL;
    // The popup protocol is looked up before any action, so without it even actions that show no
    // popup are refused.
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiHiiPopupProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&PopUp));
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Can't find Form PopUp protocol. Exit (%r)\n", Status));
        return Status;
    }
    auto* NvData =
        static_cast<TLS_AUTH_CONFIG_IFR_NVDATA*>(PoolAllocateZeroed(sizeof(TLS_AUTH_CONFIG_IFR_NVDATA)));
    if (NvData == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The browser's current values are fetched first so that the write-back below returns them
    // unchanged, apart from what an action clears.
    HiiBrowserBlockGet(&gTlsAuthConfigFormSetGuid, kTlsAuthConfigStoreName, reinterpret_cast<UINT8*>(NvData),
                       sizeof(*NvData));
    Status = EFI_SUCCESS;
    BOOLEAN Handled = TRUE;
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
        Status = Changing(Private, PopUp, QuestionId, NvData);
    } else if (Action == EFI_BROWSER_ACTION_CHANGED) {
        if (QuestionId == TLS_CERT_GUID_QUESTION) {
            CertGuidChanged(Private, Value->string, ActionRequest);
        }
    } else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
        // Only the file goes here; the owner GUID stays until commit or discard.
        CertFileContextClean(Private);
    } else {
        // Other browser actions must not trigger the write-back.
        Handled = FALSE;
    }
    // After a failed action the browser keeps its values, so what the user entered is not
    // replaced.
    if (Handled && !EFI_ERROR(Status)) {
        HiiBrowserBlockSet(&gTlsAuthConfigFormSetGuid, kTlsAuthConfigStoreName,
                           reinterpret_cast<UINT8*>(NvData), sizeof(*NvData));
    }
    PoolFree(NvData);
    // A failed action is not reported to the browser; a failed enrolment has already shown its
    // popup.
    return EFI_SUCCESS;
}
