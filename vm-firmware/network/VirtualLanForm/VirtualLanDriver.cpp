// VirtualLanForm: a driver-model driver that gives every card with the VLAN configuration protocol a form on
// which the user adds and removes VLANs. The binding, its component names and the driver-model default
// unload live here.
#include "VirtualLanForm.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/ComponentName.h"

namespace {

// Binds to controllers that carry the VLAN configuration protocol and gives each one a form. The
// exported entry runs the frame, whose main function publishes the binding and its names on the
// image handle; the driver model then calls Supported, Start and Stop per controller. Start builds
// a record and installs it on the controller under a private GUID, which is how Stop finds it
// again. Stop expects the form's child to go in one call and the record in a later one. Unload
// drives Stop by disconnecting handles, then withdraws the protocols.
EFI_STATUS EFIAPI VlanSupported(IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE Controller,
                                IN EFI_DEVICE_PATH_PROTOCOL*) {
    EFI_VLAN_CONFIG_PROTOCOL* VlanConfig = NULL;
    // A BY_DRIVER open fails when this or another driver already holds the protocol that way, so
    // the returned status covers both a missing protocol and a card already taken.
    const EFI_STATUS Status = gBS->OpenProtocol(
        Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid), reinterpret_cast<VOID**>(&VlanConfig),
        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(Status)) {
        // The probe must leave no open behind, or the same open in VlanStart would be refused.
        gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                           This->DriverBindingHandle, Controller);
    }
    return Status;
}

// Acquires in order: the VLAN protocol, the device path, the record, the form, and last the
// private interface that marks the card as started. Each early return closes what was opened
// BY_DRIVER before it; failures after the record is filled share the cleanup at the end.
EFI_STATUS EFIAPI VlanStart(IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE Controller,
                            IN EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* Existing = NULL;
    if (!EFI_ERROR(gBS->OpenProtocol(Controller, const_cast<EFI_GUID*>(&gVlanConfigPrivateGuid), &Existing,
                                     This->DriverBindingHandle, Controller,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        return EFI_ALREADY_STARTED;
    }
    EFI_VLAN_CONFIG_PROTOCOL* VlanConfig = NULL;
    // This open lasts as long as the card is managed. It is what makes DisconnectController call
    // VlanStop for this controller.
    EFI_STATUS Status = gBS->OpenProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                                          reinterpret_cast<VOID**>(&VlanConfig), This->DriverBindingHandle,
                                          Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    // GET_PROTOCOL only fetches the pointer and claims nothing, so the path stays usable by the
    // card's other drivers.
    Status = gBS->OpenProtocol(Controller, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                               reinterpret_cast<VOID**>(&DevicePath), This->DriverBindingHandle, Controller,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) {
        gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                           This->DriverBindingHandle, Controller);
        return Status;
    }
    // Zeroed memory matters here: VlanFormInstall needs a NULL DriverHandle to get a new handle,
    // and VlanFormUninstall tells from the NULL fields which parts were never made.
    auto* Private =
        static_cast<VLAN_CONFIG_PRIVATE_DATA*>(PoolAllocateZeroed(sizeof(VLAN_CONFIG_PRIVATE_DATA)));
    if (Private == NULL) {
        gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                           This->DriverBindingHandle, Controller);
        return EFI_OUT_OF_RESOURCES;
    }
    Private->Signature = VLAN_CONFIG_PRIVATE_DATA_SIGNATURE;
    Private->ConfigAccess.ExtractConfig = VlanExtractConfig;
    Private->ConfigAccess.RouteConfig = VlanRouteConfig;
    Private->ConfigAccess.Callback = VlanFormCallback;
    Private->ControllerHandle = Controller;
    // Kept as the agent handle for the form's own open and close of the VLAN protocol, which must
    // name the same agent to match.
    Private->ImageHandle = This->DriverBindingHandle;
    Private->ParentDevicePath = DevicePath;
    Private->VlanConfig = VlanConfig;
    Status = VlanFormInstall(Private);
    if (!EFI_ERROR(Status)) {
        EFI_HANDLE Handle = Controller;
        // Installed only once the form is complete, because this interface is both the
        // already-started test above and the way VlanStop reaches the record.
        Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gVlanConfigPrivateGuid, Private, NULL);
        if (!EFI_ERROR(Status)) {
            return EFI_SUCCESS;
        }
    }
    // Reached when either the form or the private interface failed; Status still holds that first
    // error and is what the caller gets.
    gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                       This->DriverBindingHandle, Controller);
    gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                       This->DriverBindingHandle, Controller);
    // Copes with a half-built form, since it skips the parts whose fields are still NULL. It has
    // to run before the record is freed, as the published ConfigAccess lies inside the record.
    VlanFormUninstall(Private);
    PoolFree(Private);
    return Status;
}

// The driver model first calls this with the child handles and then again with none. The first
// call takes down the form and keeps the record; the second removes the private interface, gives
// back the card and frees the record.
EFI_STATUS EFIAPI VlanStop(IN EFI_DRIVER_BINDING_PROTOCOL* This, IN EFI_HANDLE Controller,
                           IN UINTN NumberOfChildren, IN EFI_HANDLE* ChildHandleBuffer) {
    VLAN_CONFIG_PRIVATE_DATA* Private = NULL;
    EFI_STATUS Status = gBS->OpenProtocol(Controller, const_cast<EFI_GUID*>(&gVlanConfigPrivateGuid),
                                          reinterpret_cast<VOID**>(&Private), This->DriverBindingHandle,
                                          Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // clang-format off
    ASSERT(Private->Signature == ((('V') | ('C' << 8)) | ((('P') | ('D' << 8)) << 16)));
    // clang-format on
    if (NumberOfChildren != 0) {
        // A card has exactly one child, the form's handle, so another count or another handle is
        // refused before anything is changed.
        if (NumberOfChildren != 1 || ChildHandleBuffer == NULL ||
            ChildHandleBuffer[0] != Private->DriverHandle) {
            return EFI_DEVICE_ERROR;
        }
        return VlanFormUninstall(Private);
    }
    // Goes first because it can fail: on an error the card is still open and the record still
    // reachable, so a later stop finds the state unchanged.
    Status = gBS->UninstallMultipleProtocolInterfaces(Controller, &gVlanConfigPrivateGuid, Private, NULL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    gBS->CloseProtocol(Controller, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                       This->DriverBindingHandle, Controller);
    PoolFree(Private);
    return EFI_SUCCESS;
}

// ---- Component names ----

CHAR8 mIsoLanguages[] = "eng";
// The older name protocol matches against the three-letter code and the newer one against this RFC
// 4646 form, hence two lists for one name.
CHAR8 mRfcLanguages[] = "en";
CHAR16 mDriverName[] = u"VLAN Configuration Driver";

// Compares exactly Length bytes and does not look for terminators, so callers must first know that
// both texts are at least that long.
BOOLEAN AsciiEqual(CONST CHAR8* First, CONST CHAR8* Second, UINTN Length) {
    return CompareMem(First, Second, Length) == 0;
}

// Whether Language stands in Supported: three-letter codes one by one (ISO 639-2), or whole ";"-separated
// entries (RFC 4646).
BOOLEAN LanguageListed(CONST CHAR8* Supported, CONST CHAR8* Language, BOOLEAN Iso639) {
    const UINTN Length = AsciiStrLength(Language);
    if (Iso639) {
        // Codes stand back to back without separators, so the walk goes in steps of three. For
        // "eng" there is one comparison, then the remaining length is 0 and the loop ends.
        for (; AsciiStrLength(Supported) >= 3; Supported += 3) {
            if (Length == 3 && AsciiEqual(Supported, Language, 3)) {
                return TRUE;
            }
        }
        return FALSE;
    }
    while (*Supported != 0) {
        UINTN Entry = 0;
        while (Supported[Entry] != 0 && Supported[Entry] != ';') {
            Entry++;
        }
        // Equal lengths are required, so "en" does not match an entry "en-US". With the list
        // "en;fr" and the language "fr", the first entry fails, the pointer moves by 2 and over
        // the ";", and the second entry matches.
        if (Entry == Length && AsciiEqual(Supported, Language, Length)) {
            return TRUE;
        }
        Supported += Entry;
        if (*Supported == ';') {
            Supported++;
        }
    }
    return FALSE;
}

// Shared by both name protocols, with Iso639 choosing how the list is read. On success the caller
// receives a pointer to the static name, which it must not free; on an error *Name is left
// untouched.
EFI_STATUS ComponentNameLookup(CONST CHAR8* Supported, CONST CHAR8* Language, CHAR16** Name, BOOLEAN Iso639) {
    if (Language == NULL || Name == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (Supported == NULL || !LanguageListed(Supported, Language, Iso639)) {
        return EFI_UNSUPPORTED;
    }
    *Name = mDriverName;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IsoDriverName(IN EFI_COMPONENT_NAME_PROTOCOL* This, IN CHAR8* Language, OUT CHAR16** Name) {
    return ComponentNameLookup(This->SupportedLanguages, Language, Name, TRUE);
}

EFI_STATUS EFIAPI RfcDriverName(IN EFI_COMPONENT_NAME_PROTOCOL* This, IN CHAR8* Language, OUT CHAR16** Name) {
    return ComponentNameLookup(This->SupportedLanguages, Language, Name, FALSE);
}

// EFI_UNSUPPORTED tells the caller that only the driver has a name, not the controllers it
// manages.
EFI_STATUS EFIAPI NoControllerName(IN EFI_COMPONENT_NAME_PROTOCOL*, IN EFI_HANDLE, IN EFI_HANDLE, IN CHAR8*,
                                   OUT CHAR16**) {
    return EFI_UNSUPPORTED;
}

EFI_COMPONENT_NAME_PROTOCOL mComponentName = {IsoDriverName, NoControllerName, mIsoLanguages};
EFI_COMPONENT_NAME2_PROTOCOL mComponentName2 = {RfcDriverName, NoControllerName, mRfcLanguages};

// The driver-model default unload: every controller this image's binding manages is disconnected from it,
// then the binding and its names go.
EFI_STATUS EFIAPI VirtualLanFormUnload(IN EFI_HANDLE ImageHandle) {
    UINTN Count = 0;
    EFI_HANDLE* Handles = NULL;
    EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
        // Tried on every handle in the system with the result ignored, because most handles are
        // not managed by this driver. The image handle serves as the agent since
        // VirtualLanFormMain made it the binding handle too.
        gBS->DisconnectController(Handles[Index], ImageHandle, NULL);
    }
    PoolFree(Handles);
    return gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverBindingProtocolGuid,
                                                    &gVlanConfigDriverBinding, &gEfiComponentNameProtocolGuid,
                                                    &mComponentName, &gEfiComponentName2ProtocolGuid,
                                                    &mComponentName2, NULL);
}

// Fills in the two handles that the static binding leaves NULL before publishing it, because the
// driver model may use them as soon as the protocol is visible.
EFI_STATUS EFIAPI VirtualLanFormMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    gVlanConfigDriverBinding.ImageHandle = ImageHandle;
    gVlanConfigDriverBinding.DriverBindingHandle = ImageHandle;
    // A non-NULL handle makes the install add to the image handle instead of creating a new one.
    EFI_HANDLE Handle = ImageHandle;
    const EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiDriverBindingProtocolGuid, &gVlanConfigDriverBinding, &gEfiComponentNameProtocolGuid,
        &mComponentName, &gEfiComponentName2ProtocolGuid, &mComponentName2, NULL);
    ASSERT_EFI_ERROR(Status);
    return Status;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_RUNTIME_SERVICES,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None}};
// Ties the main function and the unload function to the frame that VirtualLanFormEntry runs.
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver,
                                VMFW_TDX_SUPPORT ? TRUE : FALSE,
                                kLibraries,
                                VirtualLanFormMain,
                                VirtualLanFormUnload,
                                {}};

} // namespace

// Stands outside the unnamed namespace because the header declares it extern. Of several bindings
// for one controller, the higher version, here 0x0A, is tried first.
EFI_DRIVER_BINDING_PROTOCOL gVlanConfigDriverBinding = {VlanSupported, VlanStart, VlanStop, 0x0A, NULL, NULL};

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
VirtualLanFormEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}
