// The form's configuration access: the state of "MainFormState" built from "PlatformConfig" and the mode
// list, the chosen mode saved back into "PlatformConfig", and the commit and discard actions.
#include "DisplayModeForm.h"
#include "DisplayModeFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// The form's data passes through a MAIN_FORM_STATE built anew for each request, and these
// functions keep no state of their own. Extracting turns that state into a configuration string;
// routing lays the incoming string over it, turns the chosen index into a resolution and stores
// that. Both first check that the header names this form's storage. The chosen index refers to
// mGopModes, so saving needs the mode list to be filled.
BOOLEAN ForMainFormState(CONST EFI_STRING Header) {
    return HiiConfigHeaderMatch(Header, &gPlatformConfigGuid, gMainFormStateName);
}

} // namespace

// Progress starts at Request, so a failure before any parsing points the caller at the beginning.
// A NULL Request skips the header check and goes on to HiiBlockExtract.
EFI_STATUS EFIAPI DisplayModeExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*,
                                           IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                           OUT EFI_STRING* Results) {
    DEBUG((DEBUG_VERBOSE, "%a: Request=\"%s\"\n", "ExtractConfig", Request));
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    if (Request != NULL && !ForMainFormState(Request)) {
        return EFI_NOT_FOUND;
    }
    MAIN_FORM_STATE MainFormState;
    const EFI_STATUS Status = PlatformConfigToFormState(&MainFormState);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    return HiiBlockExtract(Request, &gPlatformConfigGuid, gMainFormStateName, gImageHandle,
                           reinterpret_cast<UINT8*>(&MainFormState), sizeof(MainFormState), Progress,
                           Results);
}

EFI_STATUS EFIAPI DisplayModeRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*,
                                         IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress) {
    DEBUG((DEBUG_VERBOSE, "%a: Configuration=\"%s\"\n", "RouteConfig", Configuration));
    if (Progress == NULL || Configuration == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    if (!ForMainFormState(Configuration)) {
        return EFI_NOT_FOUND;
    }
    MAIN_FORM_STATE MainFormState;
    // The block starts from the current state because Configuration may name only some of the
    // fields; those it leaves out keep their present values.
    EFI_STATUS Status = PlatformConfigToFormState(&MainFormState);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN BlockSize = sizeof(MainFormState);
    Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration,
                                              reinterpret_cast<UINT8*>(&MainFormState), &BlockSize, Progress);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: ConfigToBlock(): %r, Progress=\"%s\"\n", "RouteConfig", Status,
               Status == EFI_BUFFER_TOO_SMALL ? NULL : *Progress));
        return Status;
    }
    // With 5 modes, only 0 to 4 pass. While the list is still empty, mNumGopModes is 0 and every
    // choice is refused. ConfigToBlock has moved Progress by now, so it is set back to the start.
    if (MainFormState.NextPreferredResolution >= mNumGopModes) {
        *Progress = Configuration;
        return EFI_INVALID_PARAMETER;
    }
    // The resolution itself is saved, not the index, since an index has meaning only for the
    // current mode list. PlatformConfigToFormState searches for the matching index again.
    PLATFORM_CONFIG PlatformConfig = {mGopModes[MainFormState.NextPreferredResolution].X,
                                      mGopModes[MainFormState.NextPreferredResolution].Y};
    // Non-volatile, so that ExecutePlatformConfig finds the value at the next start. The video
    // settings of the running boot are not touched here.
    Status = gRT->SetVariable(
        const_cast<CHAR16*>(u"PlatformConfig"), const_cast<EFI_GUID*>(&gPlatformConfigGuid),
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
        sizeof(PlatformConfig), &PlatformConfig);
    if (EFI_ERROR(Status)) {
        *Progress = Configuration;
    }
    return Status;
}

// Saves nothing itself: the commit question asks the browser to submit the form, which brings the
// data to DisplayModeRouteConfig, and the discard question asks it to leave without submitting.
// Other questions succeed with ActionRequest left untouched.
EFI_STATUS EFIAPI DisplayModeCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                      IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN EFI_IFR_TYPE_VALUE*,
                                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    DEBUG((DEBUG_VERBOSE, "%a: Action=0x%Lx QuestionId=%d Type=%d\n", "Callback", static_cast<UINT64>(Action),
           static_cast<INT32>(QuestionId), static_cast<INT32>(Type)));
    // Only a changed question is handled; EFI_UNSUPPORTED tells the browser that other actions
    // have no special treatment here.
    if (Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    if (ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (QuestionId == DISPLAY_COMMIT_QUESTION) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
    } else if (QuestionId == DISPLAY_DISCARD_QUESTION) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
    }
    return EFI_SUCCESS;
}
