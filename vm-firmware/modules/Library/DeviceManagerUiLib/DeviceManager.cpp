// The device manager: the platform-setup form sets of every driver, listed once after all controllers are
// connected; network drivers' form sets gathered under one entry per MAC address (and VLAN), whose pages are
// rebuilt each time they are entered.
#include "DeviceManagerData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/PciIo.h"

namespace {

constexpr UINT64 kDeviceManagerSignature = SIGNATURE_32('D', 'M', 'C', 'B');
// The question ids fall into separate ranges: MAC entries from 0x2000 to 0x2FFF, this one at
// 0x3FFF and form sets from 0x4000 on. The callback tells them apart by number alone, so the
// ranges must not overlap.
constexpr EFI_QUESTION_ID kNetworkListQuestion = 0x3FFF;
constexpr EFI_QUESTION_ID kFirstMacQuestion = 0x2000;
// Gives the MAC entries 4096 ids, for table indexes 0 to 4095.
constexpr EFI_QUESTION_ID kLastMacQuestion = 0x2FFF;
constexpr EFI_QUESTION_ID kFirstFormSetQuestion = 0x4000;
constexpr UINTN kMacTableStep = 10;
// The fixed part is the 2-byte header, 16-byte GUID, two 2-byte string ids and one flags byte: 2 +
// 16 + 2 + 2 + 1 = 23.
constexpr UINTN kFormSetClassOffset = 23; // the class GUIDs follow the fixed part of a form-set opcode

// A single static instance; the installed config access interface points into it, so it has to
// stay in place until the destructor has run.
struct DEVICE_MANAGER_PRIVATE {
    UINT64 Signature;
    EFI_HII_HANDLE HiiHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
};

// Links a line of the MAC list to its question. The address text is kept in the HII package and
// not here, so comparing entries means fetching the string by its id.
struct MAC_ENTRY {
    EFI_STRING_ID StringId;
    EFI_QUESTION_ID QuestionId;
};

DEVICE_MANAGER_PRIVATE gDeviceManagerPrivate = {
    kDeviceManagerSignature, NULL, {ExtractConfigNotFound, RouteConfigNotFound, DeviceListCallback}};

// NULL makes the install call create a new handle; the destructor sets it back to NULL.
EFI_HANDLE mDeviceManagerDriverHandle = NULL;

// The GUID must differ from those of other vendor paths, as a device path already in the handle
// database is refused.
HII_VENDOR_DEVICE_PATH mDeviceManagerHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     {0x102579A0, 0x3686, 0x466E, {0xAC, 0xD8, 0x80, 0xC0, 0x87, 0x04, 0x4F, 0x4A}}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Owned by this module and grown by MacEntryAppend. Only the first mMacEntryCount elements are
// valid, and they describe the MAC list as last built.
MAC_ENTRY* mMacEntries = NULL;
UINTN mMacEntryCount = 0;
UINTN mMacEntryCapacity = 0;
// Owned copy of the chosen entry's text, NULL before the first choice. The page of a single
// network device lists just the form sets whose MAC text equals it.
CHAR16* mSelectedMacText = NULL;

// "MAC:" and the address bytes ("\" and the VLAN id when the path's last VLAN node after the MAC node has
// one); NULL when memory runs out.
CHAR16* MacText(CONST EFI_DEVICE_PATH_PROTOCOL* MacNode) {
    const auto* Mac = reinterpret_cast<CONST MAC_ADDR_DEVICE_PATH*>(MacNode);
    // Interface types 0 and 1 have 6-byte addresses; for other types the whole 32-byte field is
    // printed.
    const UINTN Bytes = Mac->IfType < 2 ? 6 : sizeof(Mac->MacAddress);
    // Worked out to fit exactly: "MAC:" takes 4, six bytes with colons 17, the VLAN suffix 5 and
    // the terminator 1, together 27. For 32 bytes it is 4 + 95 + 5 + 1 = 105.
    const UINTN Characters = Bytes == 6 ? 27 : 105;
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
    if (Text == NULL) {
        return NULL;
    }
    StrCpyS(Text, Characters, u"MAC:");
    UINTN At = 4;
    for (UINTN Index = 0; Index < Bytes; Index++) {
        // At advances by the characters written, so each piece overwrites the previous terminator.
        // The size passed is what remains, in bytes.
        At += WideFormat(&Text[At], (Characters - At) * sizeof(CHAR16), Index == 0 ? u"%02X" : u":%02X",
                         Mac->MacAddress[Index]);
    }
    UINT16 VlanId = 0;
    // The search goes on to the end of the path, so a later VLAN node replaces an earlier one.
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = DevicePathNextNode(MacNode); !IsDevicePathEnd(Node);
         Node = DevicePathNextNode(Node)) {
        if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
            DevicePathNodeLengthOf(Node) >= sizeof(VLAN_DEVICE_PATH)) {
            VlanId = LoadUnaligned16(&reinterpret_cast<CONST VLAN_DEVICE_PATH*>(Node)->VlanId);
        }
    }
    // VLAN id 0 adds no suffix, while id 5 adds "\0005". Two VLANs on one card therefore give
    // different texts and separate entries.
    if (VlanId != 0) {
        WideFormat(&Text[At], (Characters - At) * sizeof(CHAR16), u"\\%04X", VlanId);
    }
    return Text;
}

// Stores the text as a new string and gives the entry the next question id. FALSE means that the
// table could not grow; the old table and its count are then unchanged.
BOOLEAN MacEntryAppend(CHAR16* Text) {
    // Grows while one slot is still free: a table of 10 is enlarged when the tenth entry arrives.
    // The first call starts from a NULL table with capacity 0.
    if (mMacEntryCount + 1 >= mMacEntryCapacity) {
        auto* Grown = static_cast<MAC_ENTRY*>(
            PoolReallocate(mMacEntryCapacity * sizeof(MAC_ENTRY),
                           (mMacEntryCapacity + kMacTableStep) * sizeof(MAC_ENTRY), mMacEntries));
        if (Grown == NULL) {
            return FALSE;
        }
        mMacEntries = Grown;
        mMacEntryCapacity += kMacTableStep;
    }
    mMacEntries[mMacEntryCount].StringId = HiiStringStore(gDeviceManagerPrivate.HiiHandle, 0, Text);
    // The id follows the index, so the third entry gets 0x2002. Ids are reused when the list is
    // rebuilt from zero.
    mMacEntries[mMacEntryCount].QuestionId = static_cast<EFI_QUESTION_ID>(kFirstMacQuestion + mMacEntryCount);
    mMacEntryCount++;
    return TRUE;
}

// TRUE when the path holds a MAC-address node; AddFlag says whether the form being built lists it.
BOOLEAN MacNodeCheck(EFI_FORM_ID FormId, BOOLEAN* AddFlag, CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    // clang-format off
    ASSERT(Path != ((void *) 0));
    // clang-format on
    *AddFlag = FALSE;
    CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path;
    // The length test keeps a node that is too short from being read as a full MAC address node.
    while (!IsDevicePathEnd(Node) &&
           !(DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_MAC_ADDR_DP &&
             DevicePathNodeLengthOf(Node) >= sizeof(MAC_ADDR_DEVICE_PATH))) {
        Node = DevicePathNextNode(Node);
    }
    if (IsDevicePathEnd(Node)) {
        return FALSE;
    }
    // The main form needs to know only that this is a network device, so the answer comes before
    // any text is allocated.
    if (FormId == DEVICE_MANAGER_FORM_ID) {
        *AddFlag = TRUE;
        return TRUE;
    }
    CHAR16* Text = MacText(Node);
    // Still TRUE, because the path does have a MAC node; with AddFlag FALSE the form just leaves
    // it out.
    if (Text == NULL) {
        return TRUE;
    }
    if (FormId == NETWORK_DEVICE_LIST_FORM_ID) {
        BOOLEAN Known = FALSE;
        // Compares texts rather than raw addresses, so several form sets of one card and VLAN
        // share a single entry.
        for (UINTN Index = 0; Index < mMacEntryCount && !Known; Index++) {
            CHAR16* Existing = HiiStringFetch(gDeviceManagerPrivate.HiiHandle, mMacEntries[Index].StringId);
            if (Existing != NULL) {
                Known = WideStrCompare(Existing, Text) == 0;
                PoolFree(Existing);
            }
        }
        if (!Known) {
            *AddFlag = MacEntryAppend(Text);
        }
    } else if (FormId == NETWORK_DEVICE_FORM_ID) {
        *AddFlag = mSelectedMacText != NULL && WideStrCompare(Text, mSelectedMacText) == 0;
    }
    PoolFree(Text);
    return TRUE;
}

// Text of the device path on which the driver registered its package list, or NULL when there is
// no driver handle, path or converter. The caller frees the result.
CHAR16* HiiDriverPathText(EFI_HII_HANDLE HiiHandle) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    // clang-format on
    EFI_HANDLE Driver = NULL;
    if (EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, HiiHandle, &Driver)) || Driver == NULL) {
        return NULL;
    }
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Driver);
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
    if (Path == NULL ||
        EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&ToText))) ||
        ToText == NULL) {
        return NULL;
    }
    // Asks for the full text, neither display-only nor shortened, since it goes into the goto
    // opcode to identify the target device.
    return ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
}

// The network test of one form set: whether the form being built lists it, and on form 0x1001 how many new
// MAC entries it brought. FALSE when the driver's controller cannot be found.
BOOLEAN NetworkTest(EFI_FORM_ID FormId, EFI_HII_HANDLE HiiHandle, BOOLEAN* AddFlag, UINTN* Added) {
    *AddFlag = FALSE;
    *Added = 0;
    EFI_HANDLE Driver = NULL;
    if (EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, HiiHandle, &Driver)) || Driver == NULL) {
        return FALSE;
    }
    EFI_DEVICE_PATH_PROTOCOL* DriverPath = DevicePathOfHandle(Driver);
    if (DriverPath == NULL) {
        return FALSE;
    }
    // A driver that registered its forms on a handle with a MAC node in its path is settled here,
    // without looking at controllers.
    if (MacNodeCheck(FormId, AddFlag, DriverPath)) {
        *Added = *AddFlag ? 1 : 0;
        return TRUE;
    }
    EFI_DEVICE_PATH_PROTOCOL* Rest = DriverPath;
    EFI_HANDLE Controller = NULL;
    if (EFI_ERROR(
            gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid), &Rest, &Controller)) ||
        !IsDevicePathEnd(Rest)) {
        return FALSE;
    }
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Opens = NULL;
    UINTN OpenCount = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, const_cast<EFI_GUID*>(&gEfiPciIoProtocolGuid),
                                               &Opens, &OpenCount))) {
        return FALSE;
    }
    // The driver sits on a controller without a MAC node of its own, so the children created on
    // top of its PCI I/O interface are searched.
    for (UINTN Index = 0; Index < OpenCount; Index++) {
        if ((Opens[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
            continue;
        }
        EFI_DEVICE_PATH_PROTOCOL* ChildPath = NULL;
        if (EFI_ERROR(gBS->OpenProtocol(
                Opens[Index].ControllerHandle, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                reinterpret_cast<VOID**>(&ChildPath), NULL, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
            ChildPath == NULL) {
            continue;
        }
        BOOLEAN ChildAdd = FALSE;
        if (!MacNodeCheck(FormId, &ChildAdd, ChildPath)) {
            continue;
        }
        // On the MAC list the loop goes through all children, since several may bring a new
        // address. On the other forms the first child with a MAC node decides.
        if (FormId != NETWORK_DEVICE_LIST_FORM_ID) {
            *AddFlag = ChildAdd;
            break;
        }
        if (ChildAdd) {
            (*Added)++;
        }
    }
    if (FormId == NETWORK_DEVICE_LIST_FORM_ID) {
        *AddFlag = *Added != 0;
    }
    // The firmware allocated this array for the caller. The result is TRUE even if no child had a
    // MAC node; AddFlag is then FALSE, and the main form lists the form set as an ordinary one.
    PoolFree(Opens);
    return TRUE;
}

// A string of another package, or "Missing String", stored in the device manager's package.
EFI_STRING_ID ForeignStringCopy(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Id) {
    // String ids are valid only within their own package list, so the text has to be copied before
    // a form of this module can show it.
    CHAR16* Text = HiiStringFetch(HiiHandle, Id);
    if (Text == NULL) {
        Text = HiiStringFetch(gDeviceManagerPrivate.HiiHandle, DM_STR_MISSING);
        // clang-format off
        ASSERT(Text != ((void *) 0));
        // clang-format on
    }
    const EFI_STRING_ID Copy = HiiStringStore(gDeviceManagerPrivate.HiiHandle, 0, Text);
    PoolFree(Text);
    return Copy;
}

// Whether a form-set opcode names the platform-setup class among the class GUIDs inside its length.
BOOLEAN PlatformSetupClass(CONST UINT8* FormSet, UINTN Length) {
    // The flags byte at offset 22 is read next, so the opcode must reach at least that far.
    if (Length < kFormSetClassOffset) {
        return FALSE;
    }
    // The low two bits hold the number of class GUIDs, 0 to 3. The loop also stops at the opcode's
    // end: one GUID needs 23 + 16 = 39 bytes.
    const UINTN Count = FormSet[22] & 0x3;
    for (UINTN Index = 0; Index < Count && kFormSetClassOffset + 16 * (Index + 1) <= Length; Index++) {
        if (CompareGuid(reinterpret_cast<CONST GUID*>(FormSet + kFormSetClassOffset + 16 * Index),
                        &gEfiHiiPlatformSetupFormsetGuid)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Rebuilds one of the three forms from the registered package lists. The same walk serves them
// all, and FormId decides what is listed: ordinary form sets plus one network entry, the MAC
// addresses, or the form sets of the selected MAC address. The MAC selection must be made before
// its page is built.
VOID DeviceListFormBuild(EFI_FORM_ID FormId) {
    if (FormId == NETWORK_DEVICE_LIST_FORM_ID) {
        // Empties the list but keeps the allocation, so entries and question ids start again from
        // index 0.
        mMacEntryCount = 0;
    } else if (FormId == NETWORK_DEVICE_FORM_ID) {
        CHAR16* Head = HiiStringFetch(gDeviceManagerPrivate.HiiHandle, DM_STR_NETWORK_TITLE_HEAD);
        if (Head == NULL) {
            return;
        }
        // Sizes are in bytes. The extra 2 are for the space, which makes the buffer an exact fit
        // when no MAC text is selected.
        const UINTN Size = StrSize(Head) + (mSelectedMacText != NULL ? StrSize(mSelectedMacText) : 0) + 2;
        auto* Title = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
        if (Title != NULL) {
            WideFormat(Title, Size, u"%s %s", Head, mSelectedMacText != NULL ? mSelectedMacText : u"");
            // Passing an existing id replaces that string's text, whereas the 0 used elsewhere
            // adds a new string.
            HiiStringStore(gDeviceManagerPrivate.HiiHandle, DM_STR_NETWORK_TITLE, Title);
            PoolFree(Title);
        }
        PoolFree(Head);
    }
    // The insertion label is derived from the form id, so form 0x1001 uses label 0x1101. The form
    // package must define its labels by the same rule.
    VOID* Start = LabeledOpCodeBuffer(static_cast<UINT16>(FormId + 0x100));
    VOID* End = LabeledOpCodeBuffer(DEVICE_MANAGER_LABEL_END);
    EFI_HII_HANDLE* Handles = HiiHandleListGet();
    // clang-format off
    ASSERT(Handles != ((void *) 0));
    // clang-format on
    BOOLEAN NetworkEntryAdded = FALSE;
    EFI_QUESTION_ID QuestionId = kFirstFormSetQuestion;
    // The id advances with the handle, even for one that is skipped, so the handle at index 2
    // always gets 0x4002.
    for (UINTN Index = 0; Handles != NULL && Handles[Index] != NULL; Index++, QuestionId++) {
        UINT8* OpCodes = NULL;
        UINTN Size = 0;
        if (EFI_ERROR(HiiFormSetOpCodesGet(Handles[Index], &OpCodes, &Size)) || OpCodes == NULL) {
            continue;
        }
        for (UINTN At = 0; At + sizeof(EFI_IFR_OP_HEADER) <= Size;) {
            CONST UINT8* FormSet = OpCodes + At;
            // The low seven bits are the length and the top bit is the scope flag: 0xA7 means 39
            // bytes, a form set with one class GUID.
            const UINTN Length = FormSet[1] & 0x7F;
            // A length below 2 would stall or misread the walk, and one beyond the remaining bytes
            // would read outside the buffer, so the rest is given up.
            if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > Size - At) {
                break;
            }
            // Advances before the tests below, so that a continue moves on to the next opcode.
            At += Length;
            if (!PlatformSetupClass(FormSet, Length)) {
                continue;
            }
            EFI_GUID FormSetGuid;
            // The GUID is at offset 2, the title id at 18 and the help id at 20. These reads stay
            // inside the opcode because a matching class GUID requires at least 39 bytes.
            CopyMem(&FormSetGuid, FormSet + 2, sizeof(EFI_GUID));
            const EFI_STRING_ID Title = ForeignStringCopy(
                Handles[Index], LoadUnaligned16(reinterpret_cast<CONST UINT16*>(FormSet + 18)));
            const EFI_STRING_ID Help = ForeignStringCopy(
                Handles[Index], LoadUnaligned16(reinterpret_cast<CONST UINT16*>(FormSet + 20)));
            BOOLEAN AddFlag = FALSE;
            UINTN Added = 0;
            // No controller found means that the form set is not a network one: the network forms
            // skip it, and the main form treats it as ordinary.
            if (!NetworkTest(FormId, Handles[Index], &AddFlag, &Added)) {
                if (FormId != DEVICE_MANAGER_FORM_ID) {
                    continue;
                }
                AddFlag = FALSE;
            }
            if (AddFlag && FormId == DEVICE_MANAGER_FORM_ID) {
                // However many network form sets there are, the main form gets a single entry
                // leading to the MAC list.
                if (!NetworkEntryAdded) {
                    HiiGotoOpCodeAdd(Start, NETWORK_DEVICE_LIST_FORM_ID, DM_STR_NETWORK_LIST,
                                     DM_STR_NETWORK_ENTRY_HELP, EFI_IFR_FLAG_CALLBACK, kNetworkListQuestion);
                    NetworkEntryAdded = TRUE;
                }
            } else if (AddFlag && FormId == NETWORK_DEVICE_LIST_FORM_ID) {
                // NetworkTest has just appended its new entries at the end of the table. With 5
                // entries and Added at 2, indexes 3 and 4 are the ones to list.
                for (UINTN Entry = mMacEntryCount - Added; Entry < mMacEntryCount; Entry++) {
                    HiiGotoOpCodeAdd(Start, NETWORK_DEVICE_FORM_ID, mMacEntries[Entry].StringId,
                                     DM_STR_MAC_HELP, EFI_IFR_FLAG_CALLBACK, mMacEntries[Entry].QuestionId);
                }
            } else if ((AddFlag && FormId == NETWORK_DEVICE_FORM_ID) ||
                       (!AddFlag && FormId == DEVICE_MANAGER_FORM_ID)) {
                // Two cases meet here: a form set of the selected MAC address on its page, and a
                // non-network one on the main form.
                CHAR16* PathText = HiiDriverPathText(Handles[Index]);
                EFI_STRING_ID PathId = 0;
                if (PathText != NULL) {
                    PathId = HiiStringStore(gDeviceManagerPrivate.HiiHandle, 0, PathText);
                    PoolFree(PathText);
                }
                // The target belongs to another driver, so the link carries its form set GUID and
                // device path text; a path id of 0 means that no text was available.
                HiiGotoExOpCodeAdd(Start, Title, Help, QuestionId, &FormSetGuid, PathId);
            }
        }
        PoolFree(OpCodes);
    }
    HiiFormUpdate(gDeviceManagerPrivate.HiiHandle, &gDeviceManagerFormSetGuid, FormId, Start, End);
    HiiOpCodeBufferFree(Start);
    HiiOpCodeBufferFree(End);
    if (Handles != NULL) {
        PoolFree(Handles);
    }
}

} // namespace

// Reacts before the browser follows a link, so the page about to be entered is already rebuilt
// when it is shown. Questions outside the MAC and network list ids, such as links to drivers' form
// sets, succeed without any work here.
EFI_STATUS EFIAPI DeviceListCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                     IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                     OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (Action != EFI_BROWSER_ACTION_CHANGING) {
        return EFI_UNSUPPORTED;
    }
    if (Value == NULL || ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (QuestionId >= kFirstMacQuestion && QuestionId <= kLastMacQuestion) {
        for (UINTN Index = 0; Index < mMacEntryCount; Index++) {
            if (mMacEntries[Index].QuestionId == QuestionId) {
                // The old selection is released before it is replaced. If no entry has this id,
                // the previous selection stays in use.
                if (mSelectedMacText != NULL) {
                    PoolFree(mSelectedMacText);
                }
                mSelectedMacText =
                    HiiStringFetch(gDeviceManagerPrivate.HiiHandle, mMacEntries[Index].StringId);
            }
        }
        // Runs after the selection has been set, because both the page title and the choice of
        // form sets depend on it.
        DeviceListFormBuild(NETWORK_DEVICE_FORM_ID);
    } else if (QuestionId == kNetworkListQuestion) {
        DeviceListFormBuild(NETWORK_DEVICE_LIST_FORM_ID);
    }
    return EFI_SUCCESS;
}

// Registers the interfaces, then the forms on the same handle, and connects the controllers before
// the list is built, because drivers may publish their form sets only once connected.
EFI_STATUS EFIAPI DeviceManagerUiLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &mDeviceManagerDriverHandle, &gEfiDevicePathProtocolGuid, &mDeviceManagerHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gDeviceManagerPrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    gDeviceManagerPrivate.HiiHandle =
        HiiPackageListAdd(&gDeviceManagerFormSetGuid, mDeviceManagerDriverHandle, kDeviceManagerForms.data(),
                          kDeviceManagerStrings.data(), NULL);
    // clang-format off
    ASSERT(gDeviceManagerPrivate.HiiHandle != ((void *) 0));
    // clang-format on
    AllControllersConnect();
    // The main form is built just this once; the two network pages are built by the callback when
    // they are entered.
    DeviceListFormBuild(DEVICE_MANAGER_FORM_ID);
    return EFI_SUCCESS;
}

// Takes down the interfaces and the package list, then frees the MAC table and the selected text
// and resets the variables, so that no pointer to released memory remains and a later start begins
// empty.
EFI_STATUS EFIAPI DeviceManagerUiLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        mDeviceManagerDriverHandle, &gEfiDevicePathProtocolGuid, &mDeviceManagerHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gDeviceManagerPrivate.ConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    HiiPackageListRemove(gDeviceManagerPrivate.HiiHandle);
    gDeviceManagerPrivate.HiiHandle = NULL;
    mDeviceManagerDriverHandle = NULL;
    if (mMacEntries != NULL) {
        PoolFree(mMacEntries);
        mMacEntries = NULL;
    }
    // Count and capacity must go to zero along with the table; otherwise the next append would
    // write through a NULL pointer.
    mMacEntryCount = 0;
    mMacEntryCapacity = 0;
    if (mSelectedMacText != NULL) {
        PoolFree(mSelectedMacText);
        mSelectedMacText = NULL;
    }
    return EFI_SUCCESS;
}
