// The entries of the health forms: the driver-health answers gathered afresh, each shown with its driver's
// and controller's names, its state and messages, as a goto to the driver's configuration form set, an
// action that repairs, reconnects or reboots, or plain text for healthy and failed ones.
#include "HealthRepairForm.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/ComponentName.h"

namespace {

// Counts the terminator, so a prompt or help text holds at most 511 characters.
constexpr UINTN kTextCharacters = 512;

// Indexed by the driver health status value, so the order must stay that of the enumeration: 0 is
// healthy, 2 configuration required, 5 reboot required.
constexpr EFI_STRING_ID kStateStrings[] = {
    HEALTH_STR_HEALTHY, HEALTH_STR_REPAIR_REQUIRED,    HEALTH_STR_CONFIGURATION_REQUIRED,
    HEALTH_STR_FAILED,  HEALTH_STR_RECONNECT_REQUIRED, HEALTH_STR_REBOOT_REQUIRED};

// The component name protocol on the handle and the best of its languages for "PlatformLang" (RFC 4646) or
// "Lang" (ISO 639-2); *Language is pool memory the caller frees.
EFI_STATUS ComponentNameOpen(EFI_HANDLE Handle, CONST EFI_GUID& Protocol, EFI_COMPONENT_NAME_PROTOCOL** Names,
                             CHAR8** Language) {
    const BOOLEAN Iso639 = CompareGuid(&Protocol, &gEfiComponentNameProtocolGuid);
    // A GET_PROTOCOL open needs no matching close, which is why no path here closes it.
    EFI_STATUS Status =
        gBS->OpenProtocol(Handle, const_cast<EFI_GUID*>(&Protocol), reinterpret_cast<VOID**>(Names), NULL,
                          NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    if ((*Names)->SupportedLanguages == NULL) {
        return EFI_UNSUPPORTED;
    }
    VOID* Wanted = NULL;
    // Wanted stays NULL when the variable cannot be read, and the default language below is
    // matched instead.
    ReadGlobalVariableAlloc(Iso639 ? u"Lang" : u"PlatformLang", &Wanted, NULL);
    // Six bytes hold "en-US" with its terminator; "eng" takes four.
    CHAR8 Default[6];
    CopyMem(Default, Iso639 ? "eng" : "en-US", Iso639 ? 4 : 6);
    *Language = BestLanguageMatch((*Names)->SupportedLanguages, Iso639,
                                  Wanted != NULL ? static_cast<CHAR8*>(Wanted) : Default, NULL);
    if (Wanted != NULL) {
        PoolFree(Wanted);
    }
    return *Language == NULL ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// The driver's name (Controller NULL) or the controller's, through component name 2, then component name.
CHAR16* ComponentName(EFI_HANDLE DriverHandle, EFI_HANDLE Controller, EFI_HANDLE Child) {
    // Both protocols have the same member layout, so one pointer type serves for both. They differ
    // in the language code format, which ComponentNameOpen picks from the GUID.
    const EFI_GUID* const Protocols[] = {&gEfiComponentName2ProtocolGuid, &gEfiComponentNameProtocolGuid};
    for (const EFI_GUID* Protocol : Protocols) {
        EFI_COMPONENT_NAME_PROTOCOL* Names = NULL;
        CHAR8* Language = NULL;
        if (EFI_ERROR(ComponentNameOpen(DriverHandle, *Protocol, &Names, &Language))) {
            continue;
        }
        CHAR16* Name = NULL;
        const EFI_STATUS Status = Controller == NULL
                                      ? Names->GetDriverName(Names, Language, &Name)
                                      : Names->GetControllerName(Names, Controller, Child, Language, &Name);
        // The language is needed just for the name call, and is freed here whether that call
        // succeeded or not.
        PoolFree(Language);
        if (!EFI_ERROR(Status) && Name != NULL) {
            // The driver keeps ownership of its name, so the caller gets a pool copy that it can
            // free in the same way as a device path text.
            return static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Name), Name));
        }
    }
    return NULL;
}

// Gives NULL for a NULL handle or one without a device path; otherwise the caller frees the text.
CHAR16* DevicePathTextOf(EFI_HANDLE Handle) {
    EFI_DEVICE_PATH_PROTOCOL* Path = Handle != NULL ? DevicePathOfHandle(Handle) : NULL;
    return Path != NULL ? DevicePathToTextString(Path) : NULL;
}

// Appends Format's text to Text (kTextCharacters in all), cutting what does not fit.
VOID TextAppend(CHAR16* Text, CONST CHAR16* Format, CONST CHAR16* Value) {
    const UINTN Used = WideStrLength(Text);
    // The size is in bytes and covers the terminator: with 500 characters used, 12 remain, so 24
    // bytes are passed and 11 more characters fit.
    WideFormat(Text + Used, (kTextCharacters - Used) * sizeof(CHAR16), Format, Value);
}

// The goto to the configuration form set the driver of a state-2 entry publishes.
VOID ConfigurationGotoAdd(VOID* Start, CONST DriverHealthInfo& Info, EFI_STRING_ID Prompt,
                          EFI_STRING_ID Help) {
    // The handle the package list was published on; its device path tells the goto which driver's
    // form set is meant.
    EFI_HANDLE DriverHandle = NULL;
    const EFI_STATUS Status = gHiiDatabase->GetPackageListHandle(gHiiDatabase, Info.HiiHandle, &DriverHandle);
    ASSERT_EFI_ERROR(Status);
    // Stays 0 when the handle has no device path text, and the goto is then added without one.
    EFI_STRING_ID DevicePath = 0;
    if (CHAR16* Text = DevicePathTextOf(DriverHandle)) {
        DevicePath = HiiStringStore(mDriverHealthManagerHiiHandle, 0, Text);
        PoolFree(Text);
    }
    EFI_GUID FormSet;
    EFI_STRING_ID Title = 0;
    EFI_STRING_ID FormSetHelp = 0;
    // The lookup goes by the driver health class GUID and returns the form set's own GUID, which
    // the goto needs. When it fails, this entry is left out of the form. The form set's title and
    // help are not used, as the goto shows the entry's own prompt and help.
    if (!HiiFormSetLookup(Info.HiiHandle, &gEfiHiiDriverHealthFormsetGuid, &FormSet, &Title, &FormSetHelp)) {
        ASSERT_EFI_ERROR(EFI_NOT_FOUND);
        return;
    }
    HiiGotoExOpCodeAdd(Start, Prompt, Help, 0, &FormSet, DevicePath);
}

// Builds the prompt and then the help in one buffer, storing each as a string before the next
// step, and adds the opcode that suits the state. The names are pool memory and are freed once
// they are in the buffer.
VOID EntryAdd(VOID* Start, UINTN Index) {
    const DriverHealthInfo& Info = mDriverHealthManagerHealthInfo[Index];
    CHAR16* DriverName = ComponentName(Info.DriverHealthHandle, NULL, NULL);
    if (DriverName == NULL) {
        DriverName = DevicePathTextOf(Info.DriverHealthHandle);
    }
    // clang-format off
    ASSERT(DriverName != ((void *) 0));
    // clang-format on
    CHAR16 Text[kTextCharacters] = {};
    if (Info.ControllerHandle != NULL) {
        CHAR16* ControllerName =
            ComponentName(Info.DriverHealthHandle, Info.ControllerHandle, Info.ChildHandle);
        if (ControllerName == NULL) {
            // The child is the more exact place of the problem, so its path is preferred when
            // there is one.
            ControllerName =
                DevicePathTextOf(Info.ChildHandle != NULL ? Info.ChildHandle : Info.ControllerHandle);
        }
        // clang-format off
        ASSERT(ControllerName != ((void *) 0));
        // clang-format on
        WideFormat(Text, sizeof(Text), u"%s    %s", DriverName != NULL ? DriverName : u"",
                   ControllerName != NULL ? ControllerName : u"");
        if (ControllerName != NULL) {
            PoolFree(ControllerName);
        }
    } else {
        // An entry without a controller speaks for the driver as a whole, and is expected just for
        // a healthy driver.
        ASSERT(mDriverHealthManagerHealthInfo[Index].HealthStatus == EfiDriverHealthStatusHealthy);
        WideFormat(Text, sizeof(Text), u"%s", DriverName != NULL ? DriverName : u"");
    }
    if (DriverName != NULL) {
        PoolFree(DriverName);
    }
    const EFI_STRING_ID Prompt = HiiStringStore(mDriverHealthManagerHiiHandle, 0, Text);

    // TextAppend writes at the end of the present text, so without clearing the help would begin
    // with the prompt.
    ZeroMem(Text, sizeof(Text));
    // A status outside the table takes the healthy text, which keeps the index in range. The
    // switch below still sees the real value and shows such an entry as plain text.
    const UINTN State = static_cast<UINTN>(Info.HealthStatus) < ARRAY_SIZE(kStateStrings)
                            ? static_cast<UINTN>(Info.HealthStatus)
                            : 0;
    if (EFI_STRING StateText = HiiStringFetch(mDriverHealthManagerHiiHandle, kStateStrings[State])) {
        TextAppend(Text, u"%s\n", StateText);
        PoolFree(StateText);
    }
    // The list ends at the first message with a NULL HII handle. Each message is fetched from the
    // package list it names, not from this driver's own.
    for (const EFI_DRIVER_HEALTH_HII_MESSAGE* Message = Info.MessageList;
         Message != NULL && Message->HiiHandle != NULL; Message++) {
        if (EFI_STRING MessageText = HiiStringFetch(Message->HiiHandle, Message->StringId)) {
            TextAppend(Text, u"%s\n", MessageText);
            PoolFree(MessageText);
        }
    }
    const EFI_STRING_ID Help = HiiStringStore(mDriverHealthManagerHiiHandle, 0, Text);

    switch (Info.HealthStatus) {
    case EfiDriverHealthStatusConfigurationRequired:
        ConfigurationGotoAdd(Start, Info, Prompt, Help);
        break;
    case EfiDriverHealthStatusRepairRequired:
    case EfiDriverHealthStatusReconnectRequired:
    case EfiDriverHealthStatusRebootRequired:
        // The question id carries the entry's index in the health array, so the third entry gets
        // HEALTH_FIRST_ENTRY_QUESTION + 2. It fits the array until the next HealthFormUpdate
        // gathers a new one.
        HiiActionOpCodeAdd(Start, static_cast<EFI_QUESTION_ID>(Index + HEALTH_FIRST_ENTRY_QUESTION), Prompt,
                           Help);
        break;
    default: {
        EFI_IFR_TEXT Statement;
        ZeroMem(&Statement, sizeof(Statement));
        Statement.Statement.Prompt = Prompt;
        Statement.Statement.Help = Help;
        HiiOpCodeAppend(Start, &Statement, EFI_IFR_TEXT_OP, sizeof(Statement));
        break;
    }
    }
}

} // namespace

// Replaces the global health array and its count before rebuilding the form, so pointers into the
// former array are dead after this call. ConfigurationOnly chooses both which entries are shown
// and which form set receives them.
VOID HealthFormUpdate(BOOLEAN ConfigurationOnly) {
    // Must come before the next line, which overwrites the pointer and the count that the freeing
    // needs.
    DriverHealthInfoFree(mDriverHealthManagerHealthInfo, mDriverHealthManagerHealthInfoCount);
    mDriverHealthManagerHealthInfo = DriverHealthInfoGetAll(&mDriverHealthManagerHealthInfoCount);
    VOID* Start = LabeledOpCodeBuffer(HEALTH_LABEL_START);
    // clang-format off
    ASSERT(Start != ((void *) 0));
    // clang-format on
    if (Start == NULL) {
        return;
    }
    for (UINTN Index = 0; Index < mDriverHealthManagerHealthInfoCount; Index++) {
        if (!ConfigurationOnly || mDriverHealthManagerHealthInfo[Index].HealthStatus ==
                                      EfiDriverHealthStatusConfigurationRequired) {
            // Index is the place in the whole array, not among the entries shown, so skipped
            // entries do not shift it.
            EntryAdd(Start, Index);
        }
    }
    // Runs even when the loop added nothing, so that entries from an earlier update do not stay on
    // the form.
    LabeledFormUpdate(mDriverHealthManagerHiiHandle,
                      ConfigurationOnly ? &gHealthConfigurationFormSetGuid : &gHealthManagerFormSetGuid,
                      HEALTH_FORM_ID, Start, HEALTH_LABEL_END);
}
