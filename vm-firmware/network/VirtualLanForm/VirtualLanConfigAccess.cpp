// The form's configuration access: the store always answered as zeros (the form starts empty on every
// visit; the VLAN list belongs to the card's VLAN configuration protocol), the list of configured VLANs, and
// the add and remove actions.
#include "VirtualLanForm.h"
#include "VirtualLanFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Serves the VLAN form between the browser and the card's VLAN configuration protocol.
// VlanFormCallback does the work: it fetches the values typed in the browser, adds or removes
// VLANs through the protocol, has VlanListUpdate rebuild the list page, and writes the values
// back. Row number, check box and the VlanId array of the private record share one index, which is
// how a mark finds its VLAN. The array must therefore stay unchanged between showing the list and
// removing from it.
constexpr UINTN kListTextCharacters = 32;
// The opcode header takes 2 bytes, prompt and help 2 each and the question id 2, which puts the
// store id at byte 8.
constexpr UINTN kQuestionVarStoreOffset = 8; // the store id's place in a question opcode

// Steps back from the embedded ConfigAccess member to the record around it, so This must be the
// instance inside a VLAN_CONFIG_PRIVATE_DATA; the signature checks that.
VLAN_CONFIG_PRIVATE_DATA* PrivateFromAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    return CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This), VLAN_CONFIG_PRIVATE_DATA, ConfigAccess,
              VLAN_CONFIG_PRIVATE_DATA_SIGNATURE);
}

VOID VlanListUpdate(VLAN_CONFIG_PRIVATE_DATA* Private) {
    UINT16 Count = 0;
    EFI_VLAN_FIND_DATA* Vlans = NULL;
    // A failed Find is shown as an empty list.
    if (EFI_ERROR(Private->VlanConfig->Find(Private->VlanConfig, NULL, &Count, &Vlans))) {
        Count = 0;
        Vlans = NULL;
    }
    // The cap keeps the row index inside the VlanId array and the form's VlanList marks.
    Private->NumberOfVlan = Count > MAX_VLAN_NUMBER ? static_cast<UINT16>(MAX_VLAN_NUMBER) : Count;
    VOID* Start = LabeledOpCodeBuffer(VLAN_LIST_LABEL);
    // Clears ids of the previous list, which may have been longer.
    ZeroMem(Private->VlanId, sizeof(Private->VlanId));
    for (UINTN Index = 0; Start != NULL && Index < Private->NumberOfVlan; Index++) {
        CHAR16 Text[kListTextCharacters];
        // With a four-digit id and a one-digit priority the text is 10 + 4 + 11 + 1 = 26
        // characters, 27 with the terminator, so it fits the 32. The size is passed in bytes.
        WideFormat(Text, sizeof(Text), u"  VLAN ID:%4d, Priority:%d", static_cast<INT32>(Vlans[Index].VlanId),
                   static_cast<INT32>(Vlans[Index].Priority));
        const EFI_STRING_ID StringId = HiiStringStore(Private->HiiHandle, 0, Text);
        ASSERT(StringId != 0);
        // Row 2, for instance, gets the first list question plus 2 and the third byte of VlanList
        // as its storage.
        UINT8* CheckBox =
            HiiCheckBoxOpCodeAdd(Start, static_cast<EFI_QUESTION_ID>(VLAN_LIST_FIRST_QUESTION + Index),
                                 static_cast<UINT16>(OFFSET_OF(VLAN_CONFIGURATION, VlanList) + Index),
                                 StringId, VLAN_STR_SELECT_FOR_REMOVE, 0, 0);
        // The helper takes no store id, so the finished opcode is patched. The field is copied as
        // bytes and needs no alignment.
        if (CheckBox != NULL) {
            const EFI_VARSTORE_ID Store = VLAN_VARSTORE_ID; // the remove marks of VlanNvData
            CopyMem(CheckBox + kQuestionVarStoreOffset, &Store, sizeof(Store));
        }
        Private->VlanId[Index] = Vlans[Index].VlanId;
    }
    LabeledFormUpdate(Private->HiiHandle, &gVlanConfigFormSetGuid, VLAN_CONFIGURATION_FORM, Start,
                      VLAN_LABEL_END);
    // Find allocates the array and leaves freeing it to the caller.
    if (Vlans != NULL) {
        PoolFree(Vlans);
    }
}

// Connects the new VLAN's own handle when one carries exactly the card's path and its VLAN node, else the
// card.
VOID VlanConnect(VLAN_CONFIG_PRIVATE_DATA* Private, UINT16 VlanId) {
    VLAN_DEVICE_PATH Node = {{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(VLAN_DEVICE_PATH), 0}}, VlanId};
    EFI_DEVICE_PATH_PROTOCOL* Path =
        DevicePathAppendNode(Private->ParentDevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&Node));
    EFI_HANDLE Handle = NULL;
    if (Path != NULL) {
        // LocateDevicePath moves this pointer forward, while Path must keep the start for
        // PoolFree.
        EFI_DEVICE_PATH_PROTOCOL* Remaining = Path;
        // The call also succeeds on a partial match, such as the card alone with the VLAN node
        // left over. Only when nothing but the end node remains is the handle the VLAN's own.
        if (!EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid), &Remaining,
                                             &Handle)) &&
            IsDevicePathEnd(Remaining)) {
            gBS->ConnectController(Handle, NULL, NULL, TRUE);
        } else {
            // A partial match has filled Handle, so it is cleared to reach the fallback below.
            Handle = NULL;
        }
        PoolFree(Path);
    }
    if (Handle == NULL) {
        gBS->ConnectController(Private->ControllerHandle, NULL, NULL, TRUE);
    }
}

} // namespace

EFI_STATUS EFIAPI VlanExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                    IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                    OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // clang-format off
    ASSERT(gHiiConfigRouting != ((void *) 0));
    // clang-format on
    VLAN_CONFIGURATION Zeros = {};
    return HiiBlockExtract(Request, &gVlanConfigFormSetGuid, kVlanNvDataName,
                           PrivateFromAccess(This)->DriverHandle, reinterpret_cast<UINT8*>(&Zeros),
                           sizeof(Zeros), Progress, Results);
}

// Stores nothing, since changes take effect in VlanFormCallback. Progress stays at the start of
// the string when the header is not this form's, and moves to the terminator when the whole string
// is accepted.
EFI_STATUS EFIAPI VlanRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN CONST EFI_STRING Configuration,
                                  OUT EFI_STRING* Progress) {
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    if (!HiiConfigHeaderMatch(Configuration, &gVlanConfigFormSetGuid, kVlanNvDataName)) {
        return EFI_NOT_FOUND;
    }
    *Progress = Configuration + WideStrLength(Configuration);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                   IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId, IN UINT8,
                                   IN EFI_IFR_TYPE_VALUE*, OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    VLAN_CONFIG_PRIVATE_DATA* Private = PrivateFromAccess(This);
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
        return EFI_SUCCESS;
    }
    if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    auto* Configuration = static_cast<VLAN_CONFIGURATION*>(PoolAllocateZeroed(sizeof(VLAN_CONFIGURATION)));
    // clang-format off
    ASSERT(Configuration != ((void *) 0));
    // clang-format on
    if (Configuration == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // Takes the values as the browser holds them now, including edits not yet submitted.
    HiiBrowserBlockGet(&gVlanConfigFormSetGuid, kVlanNvDataName, reinterpret_cast<UINT8*>(Configuration),
                       sizeof(*Configuration));
    // The list is rebuilt on CHANGING, before the change is completed; adding and removing wait
    // for CHANGED.
    if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == VLAN_UPDATE_QUESTION) {
        VlanListUpdate(Private);
    } else if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == VLAN_ADD_QUESTION) {
        Private->VlanConfig->Set(Private->VlanConfig, Configuration->VlanId, Configuration->Priority);
        // Runs after Set, so that the list is read back with the new VLAN in it.
        VlanListUpdate(Private);
        VlanConnect(Private, Configuration->VlanId);
        if (ActionRequest != NULL) {
            *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
        }
        // Emptied only after VlanConnect has used the id; the write-back below then clears the
        // input fields.
        Configuration->VlanId = 0;
        Configuration->Priority = 0;
    } else if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == VLAN_REMOVE_QUESTION) {
        ASSERT(Private->NumberOfVlan <= 100);
        // With ids 10, 20, 30 in the rows and marks on rows 0 and 2, this removes 10 and 30. The
        // list is refreshed after the loop, because VlanListUpdate rewrites the VlanId array being
        // read here.
        for (UINTN Index = 0; Index < Private->NumberOfVlan && Index < MAX_VLAN_NUMBER; Index++) {
            if (Configuration->VlanList[Index] != 0) {
                Private->VlanConfig->Remove(Private->VlanConfig, Private->VlanId[Index]);
            }
        }
        VlanListUpdate(Private);
        // The count is the refreshed one. Once no VLAN is left, the card itself is connected
        // again.
        if (Private->NumberOfVlan == 0) {
            gBS->ConnectController(Private->ControllerHandle, NULL, NULL, TRUE);
        }
        if (ActionRequest != NULL) {
            *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
        }
        // The rows have moved up: in the example, 20 is now row 0, and an old mark there would
        // select it for the next removal.
        ZeroMem(Configuration->VlanList, sizeof(Configuration->VlanList));
    }
    // Reached for every question of a CHANGING or CHANGED action; where no branch touched the
    // values, they go back as they came.
    HiiBrowserBlockSet(&gVlanConfigFormSetGuid, kVlanNvDataName, reinterpret_cast<UINT8*>(Configuration),
                       sizeof(*Configuration));
    PoolFree(Configuration);
    return EFI_SUCCESS;
}
