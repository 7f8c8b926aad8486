// The form of one card: its child handle below the card's path, its packages, and the title that names the
// card by its MAC address (and VLAN id, for a card that is itself a VLAN).
#include "VirtualLanForm.h"
#include "VirtualLanFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/ManagedNetwork.h"

namespace {

// Builds and removes the form of one card. Installation creates a child handle carrying a device
// path and the configuration access, links it to the card, registers the packages and writes the
// card's address into the help strings. Removal undoes this from the fields of the shared record,
// where a NULL field means that the part does not exist. An installation that fails leaves its
// finished parts in place, so its caller must run the removal. The address text comes from the
// card's network mode, found by several routes.
constexpr UINTN kTitleCharacters = 91;

// The node length is stored as low byte and high byte: a 4-byte header and a 16-byte GUID make 20,
// which fits the low byte.
VENDOR_DEVICE_PATH mFormNode = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                                gVlanConfigFormSetGuid};

// The card's simple network mode, from the protocol on the card or along its path, else through a child of
// the managed network service; FALSE when neither answers.
BOOLEAN CardMode(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_MODE* Mode) {
    EFI_SIMPLE_NETWORK_PROTOCOL* Snp = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Controller, const_cast<EFI_GUID*>(&gEfiSimpleNetworkProtocolGuid),
                                      reinterpret_cast<VOID**>(&Snp)))) {
        // LocateDevicePath moves Path forward to the part it did not match, so it works on a local
        // pointer. It finds the nearest handle along the path with the protocol, which serves a
        // VLAN's handle that has none of its own.
        EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Controller);
        EFI_HANDLE Handle = NULL;
        if (Path == NULL ||
            EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiSimpleNetworkProtocolGuid), &Path,
                                            &Handle)) ||
            EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiSimpleNetworkProtocolGuid),
                                          reinterpret_cast<VOID**>(&Snp)))) {
            Snp = NULL;
        }
    }
    if (Snp != NULL && Snp->Mode != NULL) {
        CopyMem(Mode, Snp->Mode, sizeof(*Mode));
        return TRUE;
    }
    EFI_SERVICE_BINDING_PROTOCOL* Service = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Controller,
                                      const_cast<EFI_GUID*>(&gEfiManagedNetworkServiceBindingProtocolGuid),
                                      reinterpret_cast<VOID**>(&Service)))) {
        return FALSE;
    }
    // NULL asks the service to create a new handle for the child; the child is needed only for one
    // query and is destroyed below whether or not that succeeds.
    EFI_HANDLE Child = NULL;
    if (EFI_ERROR(Service->CreateChild(Service, &Child))) {
        return FALSE;
    }
    BOOLEAN Found = FALSE;
    EFI_MANAGED_NETWORK_PROTOCOL* Mnp = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(Child, const_cast<EFI_GUID*>(&gEfiManagedNetworkProtocolGuid),
                                       reinterpret_cast<VOID**>(&Mnp)))) {
        const EFI_STATUS Status = Mnp->GetModeData(Mnp, NULL, Mode);
        // The new child was never configured, so EFI_NOT_STARTED is an expected answer here and
        // the mode data counts as delivered.
        Found = !EFI_ERROR(Status) || Status == EFI_NOT_STARTED;
    }
    Service->DestroyChild(Service, Child);
    return Found;
}

} // namespace

// Returns pool memory that the caller must free. A 6-byte address gets room for 18 characters: 12
// digits, up to 5 for the VLAN suffix and the terminator. An address size of 0 gives no digits,
// not NULL.
CHAR16* VlanCardMacText(EFI_HANDLE Controller) {
    EFI_SIMPLE_NETWORK_MODE Mode;
    if (!CardMode(Controller, &Mode)) {
        return NULL;
    }
    // The mode's address field holds 32 bytes, whatever size the card claims.
    const UINTN Bytes = Mode.HwAddressSize < sizeof(Mode.CurrentAddress.Addr)
                            ? Mode.HwAddressSize
                            : sizeof(Mode.CurrentAddress.Addr);
    const UINTN Characters = Bytes * 2 + 6; // "\" and four digits and the terminator
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
    if (Text == NULL) {
        return NULL;
    }
    for (UINTN Index = 0; Index < Bytes; Index++) {
        // Each call writes two digits and a terminator, hence room for three characters; the next
        // byte's digits overwrite that terminator.
        WideFormat(Text + Index * 2, 3 * sizeof(CHAR16), u"%02X",
                   static_cast<UINT32>(Mode.CurrentAddress.Addr[Index]));
    }
    for (EFI_DEVICE_PATH_PROTOCOL* Node = DevicePathOfHandle(Controller);
         Node != NULL && !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP) {
            UINT16 VlanId = 0;
            // Device path nodes are packed and may lie at odd addresses, so the id is copied out
            // rather than read through a UINT16 pointer.
            CopyMem(&VlanId, reinterpret_cast<UINT8*>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                    sizeof(VlanId));
            // Id 0 adds no suffix. Id 100 adds "\0064", since the id is printed in hexadecimal.
            if (VlanId != 0) {
                WideFormat(Text + Bytes * 2, 6 * sizeof(CHAR16), u"\\%04X", static_cast<UINT32>(VlanId));
            }
            break;
        }
    }
    return Text;
}

// Expects a zeroed record with the handles, ParentDevicePath and ConfigAccess filled in. Each
// result is stored in the record as soon as it exists, so that after an error VlanFormUninstall
// can release just what was made.
EFI_STATUS VlanFormInstall(VLAN_CONFIG_PRIVATE_DATA* Private) {
    Private->ChildDevicePath = DevicePathAppendNode(Private->ParentDevicePath,
                                                    reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&mFormNode));
    if (Private->ChildDevicePath == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &Private->DriverHandle, &gEfiDevicePathProtocolGuid, Private->ChildDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, NULL);
    if (EFI_ERROR(Status)) {
        Private->DriverHandle = NULL;
        return Status;
    }
    EFI_VLAN_CONFIG_PROTOCOL* VlanConfig = NULL;
    // Records the form's handle as a child of the card, which is why the driver model passes it to
    // VlanStop. The returned interface itself is not used.
    Status = gBS->OpenProtocol(Private->ControllerHandle, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                               reinterpret_cast<VOID**>(&VlanConfig), Private->ImageHandle,
                               Private->DriverHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Registering the packages on DriverHandle connects the form to the ConfigAccess installed
    // there, so that handle has to exist first.
    Private->HiiHandle = HiiPackageListAdd(&gVlanConfigFormSetGuid, Private->DriverHandle, kVlanForms.data(),
                                           kVlanStrings.data(), NULL);
    if (Private->HiiHandle == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Private->MacString = VlanCardMacText(Private->ControllerHandle);
    if (Private->MacString == NULL) {
        return EFI_UNSUPPORTED;
    }
    CHAR16 Title[kTitleCharacters + 1];
    // The size is given in bytes. A 6-byte address with a VLAN suffix needs 24 + 17 + 1 = 42
    // characters of the 91.
    WideFormat(Title, sizeof(Title), u"VLAN Configuration (MAC:%s)", Private->MacString);
    HiiStringStore(Private->HiiHandle, VLAN_STR_FORM_SET_HELP, Title);
    HiiStringStore(Private->HiiHandle, VLAN_STR_FORM_HELP, Title);
    return EFI_SUCCESS;
}

// Clears each field after releasing it, so it can run on a partly built record or a second time.
// An error returns early with the handle and the remaining fields kept.
EFI_STATUS VlanFormUninstall(VLAN_CONFIG_PRIVATE_DATA* Private) {
    if (Private->DriverHandle != NULL) {
        EFI_STATUS Status =
            gBS->CloseProtocol(Private->ControllerHandle, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                               Private->ImageHandle, Private->DriverHandle);
        // EFI_NOT_FOUND is accepted because an installation may have failed before the child open
        // was made.
        if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
            return Status;
        }
        // Must come before the path is freed, as the installed device path interface is that very
        // memory.
        Status = gBS->UninstallMultipleProtocolInterfaces(
            Private->DriverHandle, &gEfiDevicePathProtocolGuid, Private->ChildDevicePath,
            &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, NULL);
        if (EFI_ERROR(Status)) {
            EFI_VLAN_CONFIG_PROTOCOL* VlanConfig = NULL;
            // The form stays in place, so its link to the card is restored and a later stop can
            // try again.
            gBS->OpenProtocol(Private->ControllerHandle, const_cast<EFI_GUID*>(&gEfiVlanConfigProtocolGuid),
                              reinterpret_cast<VOID**>(&VlanConfig), Private->ImageHandle,
                              Private->DriverHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
            return Status;
        }
        Private->DriverHandle = NULL;
    }
    if (Private->ChildDevicePath != NULL) {
        PoolFree(Private->ChildDevicePath);
        Private->ChildDevicePath = NULL;
    }
    if (Private->MacString != NULL) {
        PoolFree(Private->MacString);
        Private->MacString = NULL;
    }
    if (Private->HiiHandle != NULL) {
        HiiPackageListRemove(Private->HiiHandle);
        Private->HiiHandle = NULL;
    }
    return EFI_SUCCESS;
}
