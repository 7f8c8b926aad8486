// Connecting drivers to controllers: every controller, the controllers along one device path, USB devices
// named by a short-form path, and the console devices of "ConIn", "ConOut" and "ErrOut", which also fill the
// system table's console slots when they are empty.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/PciIo.h"

#include "InternalBm.h"

namespace {

// The console variables drive most of this code: each holds a multi-instance device path, and its
// instances are taken one at a time, connected, and dropped from the variable when they fail.
// Plain paths go through DevicePathConnect, which works its way down from the nearest existing
// handle, while USB short forms are offered to the USB host controllers. DefaultConsolesConnect
// first connects all three variables and only then updates the system table, because the update
// merely locates handles and cannot create them. AllControllersConnect wraps that around a full
// connect of every handle.
constexpr const CHAR16* kConsoleVariables[] = {u"ConIn", u"ConOut", u"ErrOut"};

// A console variable as new pool memory; a value that is not a device path within its own size counts as
// absent (a node of length 0 would otherwise stop every walk over it).
EFI_DEVICE_PATH_PROTOCOL* ConsoleVariableRead(CONST CHAR16* Name) {
    VOID* Value = NULL;
    UINTN Size = 0;
    if (EFI_ERROR(ReadGlobalVariableAlloc(Name, &Value, &Size)) || Value == NULL) {
        return NULL;
    }
    if (!BmDevicePathValid(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Value), Size)) {
        DEBUG((DEBUG_ERROR, "[Bds] %s is not a device path - ignored\n", Name));
        PoolFree(Value);
        return NULL;
    }
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Value);
}

// Only the first node is examined, since a short-form path starts directly with the USB class or
// WWID node and has no controller part before it.
BOOLEAN IsUsbShortForm(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    return BmIsNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
           BmIsNode(Path, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

// The node where the video controller part of a graphics console instance ends: an ACPI address node, or a
// controller node right before one; NULL when the instance names no graphics console.
EFI_DEVICE_PATH_PROTOCOL* GraphicsConsoleNode(EFI_DEVICE_PATH_PROTOCOL* Instance) {
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Instance; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (BmIsNode(Node, ACPI_DEVICE_PATH, ACPI_ADR_DP)) {
            return Node;
        }
        // Node is not the end node here, so a next node exists; at worst it is the end node, which
        // matches neither test. Returning the controller node makes the caller cut off both it and
        // the address node.
        EFI_DEVICE_PATH_PROTOCOL* Next = DevicePathNextNode(Node);
        if (BmIsNode(Node, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP) &&
            BmIsNode(Next, ACPI_DEVICE_PATH, ACPI_ADR_DP)) {
            return Node;
        }
    }
    return NULL;
}

} // namespace

// Connecting a controller can make new drivers available, and a newly dispatched driver may manage
// handles that were passed over before. The whole handle list is therefore fetched and connected
// again until Dispatch reports that it started nothing. The consoles come first so that output is
// there early, and again at the end because their devices may have appeared only in between.
VOID EFIAPI AllControllersConnect() {
    DefaultConsolesConnect();
    EFI_STATUS Status;
    do {
        UINTN Count = 0;
        EFI_HANDLE* Handles = NULL;
        if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles))) {
            for (UINTN Index = 0; Index < Count; Index++) {
                gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
            }
            PoolFree(Handles);
        }
        Status = gDS->Dispatch();
    } while (!EFI_ERROR(Status));
    DefaultConsolesConnect();
}

// Each pass locates the deepest handle that exists on the path and connects it with the rest of
// the path as a hint, which should create the next handle down. For a root bridge, PCI device and
// USB device, the passes would find the three handles one after another. A path whose end was
// reached ends the loop.
EFI_STATUS EFIAPI DevicePathConnect(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    OUT EFI_HANDLE* MatchingHandle OPTIONAL) {
    if (DevicePath == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The current TPL can only be learned by raising it, so it is raised and restored at once; the
    // value decides below whether drivers may be dispatched.
    const EFI_TPL CurrentTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(CurrentTpl);

    EFI_STATUS Status;
    EFI_HANDLE PreviousHandle = NULL;
    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath = NULL;
    do {
        // LocateDevicePath advances this pointer, so every pass starts again from the full path.
        RemainingDevicePath = DevicePath;
        EFI_HANDLE Handle = NULL;
        Status = gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                                       &RemainingDevicePath, &Handle);
        if (EFI_ERROR(Status)) {
            break;
        }
        if (Handle == PreviousHandle) {
            // No deeper handle appeared: new drivers may create it, but only at the application level.
            Status = CurrentTpl == TPL_APPLICATION ? gDS->Dispatch() : EFI_NOT_FOUND;
            // If drivers were dispatched, the same handle is connected once more with them
            // present. If it comes up again after that, Dispatch finally has nothing to start and
            // its error ends the loop.
            if (EFI_ERROR(Status)) {
                break;
            }
        }
        PreviousHandle = Handle;
        Status = gBS->ConnectController(Handle, NULL, RemainingDevicePath, FALSE);
        // EFI_NOT_FOUND only says that no driver was connected to this handle. The next pass
        // decides whether that matters, by checking for a deeper handle.
        if (Status == EFI_NOT_FOUND) {
            Status = EFI_SUCCESS;
        }
        if (MatchingHandle != NULL) {
            *MatchingHandle = Handle;
        }
    } while (!EFI_ERROR(Status) && !IsDevicePathEnd(RemainingDevicePath));
    // clang-format off
    ASSERT((((RETURN_STATUS)(Status)) >= 0x8000000000000000ULL) || IsDevicePathEnd (RemainingDevicePath));
    // clang-format on
    return Status;
}

EFI_STATUS EFIAPI UsbShortFormConnect(IN EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
    if (DevicePath == NULL || !IsUsbShortForm(DevicePath)) {
        return EFI_INVALID_PARAMETER;
    }
    UINTN Count = 0;
    EFI_HANDLE* Handles = NULL;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&gEfiPciIoProtocolGuid), NULL,
                                          &Count, &Handles))) {
        return EFI_NOT_FOUND;
    }
    BOOLEAN AtLeastOne = FALSE;
    for (UINTN Index = 0; Index < Count; Index++) {
        EFI_PCI_IO_PROTOCOL* PciIo = NULL;
        if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiPciIoProtocolGuid),
                                          reinterpret_cast<VOID**>(&PciIo)))) {
            continue;
        }
        UINT8 ClassCode[3] = {};
        // Three bytes from configuration offset 9 are the programming interface, the subclass and
        // the base class, in that order, so ClassCode[2] holds the base class.
        if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode))) {
            continue;
        }
        // A short-form path does not say which host controller the device is behind, so all of
        // them are tried and one success is enough.
        if (ClassCode[2] == PCI_CLASS_SERIAL && ClassCode[1] == PCI_CLASS_SERIAL_USB &&
            !EFI_ERROR(gBS->ConnectController(Handles[Index], NULL, DevicePath, FALSE))) {
            AtLeastOne = TRUE;
        }
    }
    PoolFree(Handles);
    return AtLeastOne ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ConsoleVariableConnect(IN CONSOLE_TYPE ConsoleType) {
    if (ConsoleType > ConsoleTypeErrOut) {
        return EFI_INVALID_PARAMETER;
    }
    // The enumeration value is the index, so the order of kConsoleVariables must follow
    // CONSOLE_TYPE; the check above keeps the index inside the table.
    CONST CHAR16* Name = kConsoleVariables[ConsoleType];
    EFI_DEVICE_PATH_PROTOCOL* Variable = ConsoleVariableRead(Name);
    if (Variable == NULL) {
        return EFI_UNSUPPORTED;
    }
    BOOLEAN Found = FALSE;
    EFI_DEVICE_PATH_PROTOCOL* Cursor = Variable;
    while (Cursor != NULL) {
        UINTN Size = 0;
        // Each instance is a separate pool copy, and Cursor becomes NULL after the last one.
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        EFI_STATUS Status;
        if (IsUsbShortForm(Instance)) {
            Status = UsbShortFormConnect(Instance);
        } else {
            EFI_DEVICE_PATH_PROTOCOL* Graphics = GraphicsConsoleNode(Instance);
            if (Graphics != NULL) {
                // Connect the video controller, then all of it, so that every graphics output child appears.
                EFI_DEVICE_PATH_PROTOCOL* Controller = DevicePathDuplicate(Instance);
                // The cut lies at the same byte offset in the copy as the graphics node in the
                // instance. After a 12-byte ACPI node and a 6-byte PCI node that is offset 18,
                // where the end node is written. The instance itself stays whole, because its
                // removal below needs the full path.
                EFI_DEVICE_PATH_PROTOCOL* Cut = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
                    reinterpret_cast<UINT8*>(Controller) +
                    (reinterpret_cast<UINT8*>(Graphics) - reinterpret_cast<UINT8*>(Instance)));
                DevicePathEndNodeSet(Cut);
                EFI_HANDLE Handle = NULL;
                Status = DevicePathConnect(Controller, &Handle);
                if (!EFI_ERROR(Status)) {
                    gBS->ConnectController(Handle, NULL, NULL, TRUE);
                }
                PoolFree(Controller);
            } else {
                Status = DevicePathConnect(Instance, NULL);
            }
        }
        if (!EFI_ERROR(Status)) {
            Found = TRUE;
        } else {
            // The device is gone: its instance leaves this variable (the other console variables keep
            // theirs).
            EFI_DEVICE_PATH_PROTOCOL* Current = ConsoleVariableRead(Name);
            // The variable is read again because earlier rounds may have changed it. If A and C
            // fail out of A, B and C, the second removal must start from B and C; working from the
            // first copy would bring A back.
            if (Current != NULL) {
                EFI_DEVICE_PATH_PROTOCOL* Remaining = PathInstancesRemove(Current, Instance);
                // A size of 0 deletes the variable, which is what happens when the last instance
                // has been removed.
                gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                                 0x07, Remaining != NULL ? DevicePathGetSize(Remaining) : 0, Remaining);
                if (Remaining != NULL) {
                    PoolFree(Remaining);
                }
                PoolFree(Current);
            }
        }
        PoolFree(Instance);
    }
    PoolFree(Variable);
    return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Returns TRUE only when the slot was changed, which tells the caller that the table checksum is
// out of date. When no instance can be located, the handle and interface keep their old values.
BOOLEAN EFIAPI SystemTableConsoleUpdate(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* ProtocolGuid,
                                        IN OUT EFI_HANDLE* ConsoleHandle, IN OUT VOID** Interface) {
    VOID* Current = NULL;
    // A slot is kept only if its handle still carries the very interface stored in the table; an
    // empty or stale slot is filled again from the variable.
    if (*ConsoleHandle != NULL &&
        !EFI_ERROR(gBS->HandleProtocol(*ConsoleHandle, const_cast<EFI_GUID*>(ProtocolGuid), &Current)) &&
        Current == *Interface) {
        return FALSE;
    }
    EFI_DEVICE_PATH_PROTOCOL* Variable = ConsoleVariableRead(VariableName);
    if (Variable == NULL) {
        return FALSE;
    }
    EFI_DEVICE_PATH_PROTOCOL* Cursor = Variable;
    while (Cursor != NULL) {
        UINTN Size = 0;
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        // LocateDevicePath moves its path argument, so a second pointer is used and Instance stays
        // valid for PoolFree.
        EFI_DEVICE_PATH_PROTOCOL* Remaining = Instance;
        EFI_HANDLE Handle = NULL;
        VOID* Found = NULL;
        if (!EFI_ERROR(gBS->LocateDevicePath(const_cast<EFI_GUID*>(ProtocolGuid), &Remaining, &Handle)) &&
            !EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(ProtocolGuid), &Found))) {
            *ConsoleHandle = Handle;
            *Interface = Found;
            if (CompareGuid(ProtocolGuid, &gEfiSimpleTextOutProtocolGuid)) {
                auto* TextOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(Found);
                // Mode -1 means that no text mode is set yet, so mode 0 is chosen before the
                // device serves as a console.
                if (TextOut->Mode->Mode == -1) {
                    TextOut->SetMode(TextOut, 0);
                }
            }
            PoolFree(Instance);
            PoolFree(Variable);
            return TRUE;
        }
        PoolFree(Instance);
    }
    DEBUG((DEBUG_ERROR, "[Bds] No valid console instance is found for %s!\n", VariableName));
    PoolFree(Variable);
    return FALSE;
}

EFI_STATUS EFIAPI DefaultConsolesConnect() {
    const EFI_STATUS OutStatus = ConsoleVariableConnect(ConsoleTypeOut);
    const EFI_STATUS InStatus = ConsoleVariableConnect(ConsoleTypeIn);
    const EFI_STATUS ErrStatus = ConsoleVariableConnect(ConsoleTypeErrOut);

    BOOLEAN Updated = SystemTableConsoleUpdate(u"ConIn", &gEfiSimpleTextInProtocolGuid, &gST->ConsoleInHandle,
                                               reinterpret_cast<VOID**>(&gST->ConIn));
    // The bitwise form evaluates every call, so a change to one slot does not keep the others from
    // being updated.
    Updated |= SystemTableConsoleUpdate(u"ConOut", &gEfiSimpleTextOutProtocolGuid, &gST->ConsoleOutHandle,
                                        reinterpret_cast<VOID**>(&gST->ConOut));
    Updated |= SystemTableConsoleUpdate(u"ErrOut", &gEfiSimpleTextOutProtocolGuid, &gST->StandardErrorHandle,
                                        reinterpret_cast<VOID**>(&gST->StdErr));
    if (Updated) {
        // The checksum covers the header that contains it and is defined with this field at zero,
        // so the field is cleared before the calculation.
        gST->Hdr.CRC32 = 0;
        gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &gST->Hdr.CRC32);
    }
    // One working console variable is enough for success; an error is returned only when all three
    // failed.
    if (EFI_ERROR(OutStatus) && EFI_ERROR(InStatus) && EFI_ERROR(ErrStatus)) {
        return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
}
