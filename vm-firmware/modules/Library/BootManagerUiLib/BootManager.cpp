// The boot manager menu: its form set is registered when FrontMenu starts; when the browser opens the form,
// the list of boot options between the two labels is rebuilt (legacy options grouped by device type), and
// when the user picks one, it is booted in the boot-time display mode.
#include "BootManagerData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"

namespace {

// The letters go in lowest byte first, so the value is 0x42434D42 and reads BMCB in little-endian
// memory.
constexpr UINT64 kBootMenuSignature = 'B' | ('M' << 8) | ('C' << 16) | (static_cast<UINT64>('B') << 24);
// Means that no option of a type has been seen yet. It cannot clash with a real insertion point,
// which is at most the number of entries in "BootOrder".
constexpr UINTN kNoInsertionPoint = static_cast<UINTN>(-1);
constexpr UINTN kGroupedTypes = 7; // device types 0 to 6 are gathered in "BootOrder"

// A single static instance holds what the constructor sets up and the form helpers use.
// ConfigAccess is embedded, so the interface in the handle database points into this object, which
// has to stay in place until the destructor has uninstalled it.
struct BOOT_MANAGER_PRIVATE {
    UINT64 Signature;
    // NULL until the constructor has added the package list; the rebuild stores its strings there,
    // so it cannot run earlier.
    EFI_HII_HANDLE HiiHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
};

BOOT_MANAGER_PRIVATE gBootManagerPrivate = {
    kBootMenuSignature, NULL, {ExtractConfigNotFound, RouteConfigNotFound, BootMenuCallback}};

// Starts as NULL so that InstallMultipleProtocolInterfaces creates a new handle and stores it
// here.
EFI_HANDLE mBootManagerDriverHandle = NULL;

// A vendor node closed by an end node, with each length split into low and high byte. The GUID
// keeps the path unique: the firmware refuses to install a device path that is already in the
// handle database.
HII_VENDOR_DEVICE_PATH mBootManagerHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     {0x1DDDBE15, 0x481D, 0x4D2B, {0x82, 0x77, 0xB1, 0x91, 0xEA, 0xF6, 0x65, 0x25}}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

SCREEN_MODE_TABLE mBmScreenModeTable = {};

// Indexed by the low four bits of the device type, so the order must not change. The last entry,
// 7, also serves types 8 to 15.
const CHAR16* const kLegacyGroupNames[] = {
    u"Legacy BEV",    u"Legacy Floppy", u"Legacy Hard Drive",       u"Legacy CD ROM",
    u"Legacy PCMCIA", u"Legacy USB",    u"Legacy Embedded Network", u"Legacy Unknown Device",
};

// The 16-bit device type of a legacy option's path: its first node is a BBS node long enough to hold the
// type field (a shorter node is not a legacy path).
BOOLEAN LegacyDeviceType(CONST EFI_DEVICE_PATH_PROTOCOL* Path, UINT16* DeviceType) {
    // The node must have at least 6 bytes: its 4-byte header and the 2-byte type. The NULL test
    // comes first because the others read the node.
    if (Path == NULL || DevicePathType(Path) != BBS_DEVICE_PATH || DevicePathSubType(Path) != BBS_BBS_DP ||
        DevicePathNodeLengthOf(Path) < OFFSET_OF(BBS_BBS_DEVICE_PATH, DeviceType) + sizeof(UINT16)) {
        return FALSE;
    }
    // Device path nodes are packed and may start at an odd address, so the type is copied as bytes
    // instead of being read through a UINT16 pointer.
    CopyMem(DeviceType, reinterpret_cast<CONST UINT8*>(Path) + OFFSET_OF(BBS_BBS_DEVICE_PATH, DeviceType),
            sizeof(UINT16));
    return TRUE;
}

// Gathers the legacy options of "BootOrder" by device type: each option of a type already seen moves behind
// the last one of that type. The variable is written back with the size it was read with.
VOID LegacyBootOrderGroup() {
    UINT16* BootOrder = NULL;
    UINTN Size = 0;
    // Without a readable "BootOrder" there is nothing to group, and the variable is not written.
    if (EFI_ERROR(ReadGlobalVariableAlloc(u"BootOrder", reinterpret_cast<VOID**>(&BootOrder), &Size)) ||
        BootOrder == NULL) {
        return;
    }
    UINTN DeviceTypeIndex[kGroupedTypes];
    // Each element will hold the index just behind the last option of its type, which is where the
    // next one of that type goes.
    for (UINTN Type = 0; Type < kGroupedTypes; Type++) {
        DeviceTypeIndex[Type] = kNoInsertionPoint;
    }
    const UINTN Count = Size / sizeof(UINT16);
    for (UINTN Index = 0; Index < Count; Index++) {
        // Room for nine characters: "Boot", four hex digits and the terminator.
        CHAR16 Name[sizeof("Boot####")];
        WideFormat(Name, sizeof(Name), u"Boot%04x", BootOrder[Index]);
        LoadOptionRecord Option;
        // An entry whose option cannot be read stays in the list and takes no part in the
        // grouping; it shifts only when a later entry is moved in front of it.
        if (EFI_ERROR(LoadOptionVariableRead(Name, &gEfiGlobalVariableGuid, &Option))) {
            continue;
        }
        UINT16 DeviceType = 0;
        if (LegacyDeviceType(Option.FilePath, &DeviceType)) {
            DEBUG((DEBUG_ERROR, "[BootManagerDxe] ==== Find Legacy Boot Option  0x%x! ==== \n", Index));
            // The low four bits choose the group, so 0x82 and 0x02 both count as type 2. Types 7
            // to 15 stay where they are.
            const UINTN Type = DeviceType & 0xF;
            if (Type < kGroupedTypes) {
                if (DeviceTypeIndex[Type] == kNoInsertionPoint) {
                    // The first option of a type stays in place and marks the slot behind it:
                    // found at index 3, it sets the insertion point to 4.
                    DeviceTypeIndex[Type] = Index + 1;
                } else {
                    const UINTN Insertion = DeviceTypeIndex[Type];
                    const UINT16 Moved = BootOrder[Index];
                    // The entry is saved first because this shift overwrites its slot. With types
                    // 2, 3, 2 at indexes 0 to 2, the insertion point for type 2 is 1: the entry at
                    // 1 moves to 2, the saved one goes to 1, and the types now read 2, 2, 3.
                    CopyMem(&BootOrder[Insertion + 1], &BootOrder[Insertion],
                            (Index - Insertion) * sizeof(UINT16));
                    BootOrder[Insertion] = Moved;
                    // The insert pushed later entries back by one, so insertion points at or
                    // behind it follow, this type's own included. In the example, the points 1 and
                    // 2 become 2 and 3.
                    for (UINTN Other = 0; Other < kGroupedTypes; Other++) {
                        if (DeviceTypeIndex[Other] != kNoInsertionPoint &&
                            DeviceTypeIndex[Other] >= Insertion) {
                            DeviceTypeIndex[Other]++;
                        }
                    }
                }
            }
        }
        LoadOptionFree(&Option);
    }
    // Entries were only reordered, never added or dropped, so the old size still fits. The write
    // happens even when nothing moved.
    gRT->SetVariable(const_cast<CHAR16*>(u"BootOrder"), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                     LOAD_OPTION_VARIABLE_ATTRIBUTES, Size, BootOrder);
    PoolFree(BootOrder);
}

// The form-open rebuild of the option list.
VOID BootManagerRefresh() {
    // The order of steps counts: the options are refreshed first, then grouped, and only then
    // fetched for the menu, so that the list shows the grouped order.
    BootOptionsRefresh();
    LegacyBootOrderGroup();

    UINTN Count = 0;
    LoadOptionRecord* Options = BootOptionsGet(&Count);
    VOID* Start = LabeledOpCodeBuffer(BOOT_MANAGER_LABEL_START);
    VOID* End = LabeledOpCodeBuffer(BOOT_MANAGER_LABEL_END);
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
    gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), NULL,
                        reinterpret_cast<VOID**>(&ToText));
    BOOLEAN GroupOpen = FALSE;
    BOOLEAN SeenLegacy = FALSE;
    UINT16 PreviousType = 0;
    UINTN Counter = 0;
    for (UINTN Index = 0; Index < Count; Index++) {
        Counter++; // every option takes a question id, shown or not
        LoadOptionRecord* Option = &Options[Index];
        if ((Option->Attributes & LOAD_OPTION_HIDDEN) != 0) {
            continue;
        }
        UINT16 DeviceType = 0;
        if (LegacyDeviceType(Option->FilePath, &DeviceType)) {
            // SeenLegacy is needed because 0 is a valid device type: without it, a first legacy
            // option of type 0 would look like a continuation and get no heading.
            if (!SeenLegacy || DeviceType != PreviousType) {
                // The subtitle of the previous group opened a scope, which has to be closed before
                // the next one opens.
                if (GroupOpen) {
                    HiiEndOpCodeAdd(Start);
                }
                // Type 2 gives "Legacy Hard Drive", while 0x0B is above 7 and gives "Legacy
                // Unknown Device". The comparison above uses the full 16 bits, so 0x02 followed by
                // 0x82 starts a second heading with the same name.
                const UINTN Name = (DeviceType & 0xF) > 7 ? 7 : (DeviceType & 0xF);
                const EFI_STRING_ID Token = HiiStringStore(gBootManagerPrivate.HiiHandle, 0,
                                                           const_cast<CHAR16*>(kLegacyGroupNames[Name]));
                HiiSubtitleOpCodeAdd(Start, Token, 1);
                GroupOpen = TRUE;
            }
            SeenLegacy = TRUE;
            PreviousType = DeviceType;
        } else if (GroupOpen) {
            // Closes the legacy scope so that this option does not end up inside the group.
            HiiEndOpCodeAdd(Start);
            GroupOpen = FALSE;
        }
        // clang-format off
        ASSERT(Option->Description != ((void *) 0));
        // clang-format on
        const EFI_STRING_ID Prompt = HiiStringStore(gBootManagerPrivate.HiiHandle, 0, Option->Description);
        // clang-format off
        ASSERT(ToText != ((void *) 0));
        // clang-format on
        CHAR16* PathText = ToText->ConvertDevicePathToText(Option->FilePath, FALSE, TRUE);
        const CHAR16 kPrefix[] = u"Device Path : ";
        // Both sizes are in bytes and include a terminator, so one character is spare. A path text
        // of 10 characters gives 30 + 22 = 52 bytes, of which 50 are used.
        const UINTN HelpSize = sizeof(kPrefix) + (PathText != NULL ? StrSize(PathText) : 0);
        auto* Help = static_cast<CHAR16*>(PoolAllocateZeroed(HelpSize));
        // clang-format off
        ASSERT(Help != ((void *) 0));
        // clang-format on
        StrCpyS(Help, HelpSize / sizeof(CHAR16), kPrefix);
        if (PathText != NULL) {
            StrCatS(Help, HelpSize / sizeof(CHAR16), PathText);
            PoolFree(PathText);
        }
        const EFI_STRING_ID HelpToken = HiiStringStore(gBootManagerPrivate.HiiHandle, 0, Help);
        PoolFree(Help);
        // The id is the option's index plus one, hidden options counted, because BootFromMenu
        // takes QuestionId - 1 as an index into the unfiltered list.
        HiiActionOpCodeAdd(Start, static_cast<EFI_QUESTION_ID>(Counter), Prompt, HelpToken);
    }
    // A list that ends with a legacy option leaves its group open, so the scope is closed here.
    if (GroupOpen) {
        HiiEndOpCodeAdd(Start);
    }
    HiiFormUpdate(gBootManagerPrivate.HiiHandle, &gBootManagerFormSetGuid, BOOT_MANAGER_FORM_ID, Start, End);
    HiiOpCodeBufferFree(Start);
    HiiOpCodeBufferFree(End);
    LoadOptionArrayFree(Options, Count);
}

// Boots the option that question N stands for: the N-th option of the list as it is now. A question id
// of 0, or one past the current list, names no option and boots nothing.
VOID BootFromMenu(EFI_QUESTION_ID QuestionId) {
    UINTN Count = 0;
    LoadOptionRecord* Options = BootOptionsGet(&Count);
    // The screen is cleared before the range check, so this happens even when the id names no
    // option.
    gST->ConOut->SetAttribute(gST->ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
    gST->ConOut->ClearScreen(gST->ConOut);

    ResetPromptIfRequired();
    if (QuestionId == 0 || QuestionId > Count) {
        if (Options != NULL) {
            LoadOptionArrayFree(Options, Count);
        }
        return;
    }
    LoadOptionRecord* Option = &Options[QuestionId - 1];
    // The boot call comes back when the option fails or its program exits, so the setup mode is
    // restored right after it, before any message is printed.
    ScreenModeSwitch(FALSE);
    LoadOptionBoot(Option);
    ScreenModeSwitch(TRUE);
    // The boot result is read from the option record, so the list must not be freed before this
    // test.
    if (EFI_ERROR(Option->Status)) {
        CHAR16* Prompt = HiiStringFetch(gBootManagerPrivate.HiiHandle, BM_STR_PRESS_ANY_KEY);
        if (Prompt != NULL) {
            gST->ConOut->OutputString(gST->ConOut, Prompt);
            PoolFree(Prompt);
        }
        UINTN EventIndex = 0;
        gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &EventIndex);
        EFI_INPUT_KEY Key;
        // Takes the key out of the input queue; otherwise the browser would receive it as its next
        // input.
        gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    }
    LoadOptionArrayFree(Options, Count);
}

} // namespace

// Hands the request to the table the constructor captured: FALSE selects the boot-time mode and
// TRUE the setup mode, as BootFromMenu does around a boot.
EFI_STATUS EFIAPI ScreenModeSwitch(IN BOOLEAN Setup) {
    return ScreenModeTableSwitch(&mBmScreenModeTable, Setup);
}

// The browser's way into the menu. Opening the form rebuilds the list, and a changed question
// boots the option with that number; other actions are reported as unsupported. The list must be
// rebuilt before a choice, since that gives the options their question ids.
EFI_STATUS EFIAPI BootMenuCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                   IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                   OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
        // Tied to one question so that a form opening triggers a single rebuild; form-open calls
        // for other questions succeed without doing anything.
        if (QuestionId == BOOT_MANAGER_REFRESH_QUESTION) {
            BootManagerRefresh();
        }
        return EFI_SUCCESS;
    }
    if (Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    if (Value == NULL || ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    BootFromMenu(QuestionId);
    return EFI_SUCCESS;
}

// Installs the device path and config access first, because the package list is registered on the
// resulting handle, through which the browser finds the callback. The display modes are captured
// last, before any boot can ask for a switch.
EFI_STATUS EFIAPI BootManagerUiLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &mBootManagerDriverHandle, &gEfiDevicePathProtocolGuid, &mBootManagerHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gBootManagerPrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    gBootManagerPrivate.HiiHandle =
        HiiPackageListAdd(&gBootManagerFormSetGuid, mBootManagerDriverHandle, kBootManagerForms.data(),
                          kBootManagerStrings.data(), NULL);
    // clang-format off
    ASSERT(gBootManagerPrivate.HiiHandle != ((void *) 0));
    // clang-format on
    ScreenModeTableCapture(&mBmScreenModeTable);
    return EFI_SUCCESS;
}

// Undoes the constructor: the interfaces come off the handle, then the package list is removed.
// The uninstall must be given the same interface pointers that were installed.
EFI_STATUS EFIAPI BootManagerUiLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        mBootManagerDriverHandle, &gEfiDevicePathProtocolGuid, &mBootManagerHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gBootManagerPrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    HiiPackageListRemove(gBootManagerPrivate.HiiHandle);
    return EFI_SUCCESS;
}
