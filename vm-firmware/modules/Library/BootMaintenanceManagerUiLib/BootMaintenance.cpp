// The boot maintenance manager's form set: registered when FrontMenu starts, with the working and saved
// copies of the BmmData varstore filled from the option menus; the configuration access hands the working
// copy to the browser, commits what the user changed, and answers the questions of the forms.
#include "BmmFormData.h"
#include "BmmMenu.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/HiiConfigRouting.h"

namespace {

// The store name and the form set GUID together identify the store: the same pair is checked in
// incoming configuration headers, used to build new headers and used to exchange data with the
// browser.
constexpr CHAR16 kVarStoreName[] = u"BmmData";
// The request of the whole store behind a header.
constexpr CHAR16 kWholeStore[] = u"%s&OFFSET=0&WIDTH=%016LX";

// A vendor node followed by the end node, installed on the driver handle by the constructor. Node
// lengths are stored as two bytes, low byte first, and both sizes fit in the low byte, so the high
// byte is 0. It has static storage because the installed protocol points straight at it until the
// destructor uninstalls it.
HII_VENDOR_DEVICE_PATH mBmmHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gBootMaintVendorGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// The single record behind gBmmCallback. The configuration access interface is embedded in it,
// which is how ContextOf gets from the interface back to the record.
BMM_CALLBACK_DATA mBmmCallbackInfo;
// Set once the main page has been filled on its first opening; the constructor clears it so that
// each run builds the page anew.
BOOLEAN mMainPageBuilt = FALSE;
// Tells the destructor that the menus were loaded, so that they are freed once per construction.
BOOLEAN mMenusBuilt = FALSE;
// Captured at the end of the constructor and read by BmmScreenModeSwitch.
SCREEN_MODE_TABLE mBmmScreenModeTable = {};

// Steps back from This by the offset of BmmConfigAccess inside the record, so it works only for
// the interface embedded in a BMM_CALLBACK_DATA. The const is cast away because the callers write
// to the varstore copies in the record.
BMM_CALLBACK_DATA* ContextOf(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    auto* Private =
        BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This), BMM_CALLBACK_DATA, BmmConfigAccess);
    ASSERT(Private->Signature == BMM_CALLBACK_DATA_SIGNATURE);
    return Private;
}

// "%s&OFFSET=0&WIDTH=..." of the whole store behind Header; NULL when memory runs out.
CHAR16* WholeStoreRequest(CONST CHAR16* Header) {
    // StrSize counts the header in bytes with its terminator. The 32 further characters are
    // exactly what the format adds: 9 for "&OFFSET=0", 7 for "&WIDTH=" and 16 hexadecimal digits.
    // A longer format needs a larger allowance here.
    const UINTN Size = StrSize(Header) + 32 * sizeof(CHAR16);
    auto* Request = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
    if (Request != NULL) {
        WideFormat(Request, Size, kWholeStore, Header, static_cast<UINT64>(sizeof(BMM_FAKE_NV_DATA)));
    }
    return Request;
}

// The browser's uncommitted BmmData into the working copy; a failed exchange leaves the copy as it was.
VOID BrowserDataToFake(BMM_CALLBACK_DATA* Private) {
    HiiBrowserBlockGet(&gBootMaintFormSetGuid, kVarStoreName,
                       reinterpret_cast<UINT8*>(&Private->BmmFakeNvData), sizeof(BMM_FAKE_NV_DATA));
}

// The working copy back to the browser as its uncommitted BmmData.
VOID FakeToBrowser(BMM_CALLBACK_DATA* Private) {
    HiiBrowserBlockSet(&gBootMaintFormSetGuid, kVarStoreName,
                       reinterpret_cast<UINT8*>(&Private->BmmFakeNvData), sizeof(BMM_FAKE_NV_DATA));
}

// The page a question belongs to, for the page tracking of the changing action.
UINT16 PageOfQuestion(EFI_QUESTION_ID QuestionId) {
    // Ids of 0x7000 and above all map to one page, so this test comes before the narrower ones.
    if (QuestionId > 0x6FFF) {
        return BMM_FORM_DRIVER_HANDLE_DESCRIPTION;
    }
    if (QuestionId == BMM_KEY_COMMIT_PAGE || QuestionId == BMM_KEY_DISCARD_PAGE) {
        return BMM_FORM_MAIN;
    }
    // The whole 0x5000 block counts as the COM settings page: 0x5003, for example, gives
    // BMM_FORM_COM_SETTINGS.
    if (QuestionId >= 0x5000 && QuestionId <= 0x5FFF) {
        return BMM_FORM_COM_SETTINGS;
    }
    // The gotos to pages use the target page's id as their question id, so the id is already the
    // answer. Ids that are not pages also come back unchanged; the caller drops 0 and everything
    // from 0x10FF up.
    return QuestionId;
}

// A file explorer handler receives nothing but the path, so the page that tells a boot option from
// a driver option has to be fixed in a function of its own.
BOOLEAN EFIAPI BootOptionFileChosen(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    return FileChosenForOption(FilePath, BMM_FORM_BOOT_DESCRIPTION);
}

// The driver counterpart of BootOptionFileChosen, differing only in the page id it passes on.
BOOLEAN EFIAPI DriverOptionFileChosen(IN EFI_DEVICE_PATH_PROTOCOL* FilePath) {
    return FileChosenForOption(FilePath, BMM_FORM_DRIVER_DESCRIPTION);
}

// Offers ".efi" files and leaves the work on the chosen one to Handler. A path handed back through
// File belongs to this function and is freed here; a failure or a NULL path leaves nothing to
// free.
VOID FileExplorerRun(CHOOSE_HANDLER Handler) {
    EFI_DEVICE_PATH_PROTOCOL* File = NULL;
    if (!EFI_ERROR(FileChoose(u".efi", Handler, &File)) && File != NULL) {
        PoolFree(File);
    }
}

// Runs for the changing action, before the browser moves on, so a dynamic page is rebuilt from the
// current menus by the time it is shown. For the page cases the question id is also the page id
// and is passed on as such.
VOID ChangingAction(BMM_CALLBACK_DATA* Private, EFI_QUESTION_ID QuestionId) {
    switch (QuestionId) {
    case BMM_KEY_ADD_BOOT:
        FileExplorerRun(BootOptionFileChosen);
        break;
    case BMM_KEY_ADD_DRIVER_FILE:
        FileExplorerRun(DriverOptionFileChosen);
        break;
    case BMM_KEY_BOOT_FROM_FILE:
        FileExplorerRun(BootFromFileHandler);
        break;
    case BMM_FORM_BOOT_DELETE:
    case BMM_FORM_DRIVER_DELETE:
        BmmDeletePageBuild(Private, QuestionId);
        break;
    case BMM_FORM_BOOT_ORDER:
    case BMM_FORM_DRIVER_ORDER:
        BmmOrderPageBuild(Private, QuestionId);
        break;
    case BMM_FORM_OUTPUT_MODE:
        BmmOutputModePageBuild(Private);
        break;
    case BMM_FORM_COM_LIST:
        BmmComListPageBuild(Private);
        break;
    case BMM_FORM_CON_IN:
    case BMM_FORM_CON_OUT:
    case BMM_FORM_ERR_OUT:
        BmmConsolePageOpen(Private, QuestionId);
        break;
    default:
        // Each terminal's goto has the id BMM_KEY_COM_TERMINAL_FIRST plus its index, so first + 2
        // opens the settings of terminal 2. The lower bound keeps the subtraction from wrapping
        // for smaller ids.
        if (QuestionId >= BMM_KEY_COM_TERMINAL_FIRST && QuestionId <= 0x5FFF) {
            BmmComSettingsPageBuild(Private, QuestionId - BMM_KEY_COM_TERMINAL_FIRST);
        }
        break;
    }
}

// A copy of another package's string stored in the manager's package; "Missing String" when it has none.
EFI_STRING_ID ForeignStringCopy(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
    // A string id has meaning only inside its own package list, so the opcodes of the manager's
    // forms cannot use the foreign id directly. The text is fetched into pool, stored under a new
    // id and then freed.
    EFI_STRING Text = HiiStringFetch(Handle, Id);
    if (Text == NULL) {
        Text = HiiStringFetch(mBmmCallbackInfo.BmmHiiHandle, BMM_STR_MISSING);
    }
    // clang-format off
    ASSERT(Text != ((void *) 0));
    // clang-format on
    const EFI_STRING_ID Copy = HiiStringStore(mBmmCallbackInfo.BmmHiiHandle, 0, Text);
    PoolFree(Text);
    return Copy;
}

// What one goto needs, gathered before any opcode is written. The three string ids belong to the
// manager's package; DevicePath stays 0 when the form set's driver has no path that can be turned
// into text.
struct CUSTOMIZED_ENTRY {
    EFI_STRING_ID Prompt;
    EFI_STRING_ID Help;
    EFI_STRING_ID DevicePath;
    EFI_GUID FormSetGuid;
};

// The cross-form-set gotos to every form set of the boot-maintenance class.
VOID CustomizedFormSetsAdd(VOID* Start) {
    constexpr UINTN kGrowth = 8;
    UINTN Capacity = kGrowth;
    UINTN Count = 0;
    auto* Entries = static_cast<CUSTOMIZED_ENTRY*>(PoolAllocateZeroed(Capacity * sizeof(CUSTOMIZED_ENTRY)));
    // clang-format off
    ASSERT(Entries != ((void *) 0));
    // clang-format on
    EFI_HII_HANDLE* Handles = HiiHandleListGet();
    // The handle list ends with a NULL handle, and a NULL list is treated like an empty one.
    for (UINTN Index = 0; Handles != NULL && Handles[Index] != NULL; Index++) {
        EFI_GUID FormSetGuid;
        EFI_STRING_ID Title = 0;
        EFI_STRING_ID Help = 0;
        // Form sets of other classes are passed over without using up a slot, so the entries stay
        // contiguous from 0 to Count - 1.
        if (!HiiFormSetLookup(Handles[Index], &gBootMaintenanceFormSetClassGuid, &FormSetGuid, &Title,
                              &Help)) {
            continue;
        }
        // The array grows before the slot at Count is written: with 8 slots, the ninth match finds
        // Count == 8 and extends the array to 16. Entry pointers must be taken after this step,
        // because the array may have moved.
        if (Count == Capacity) {
            auto* Grown = static_cast<CUSTOMIZED_ENTRY*>(
                PoolReallocate(Capacity * sizeof(CUSTOMIZED_ENTRY),
                               (Capacity + kGrowth) * sizeof(CUSTOMIZED_ENTRY), Entries));
            // clang-format off
            ASSERT(Grown != ((void *) 0));
            // clang-format on
            Entries = Grown;
            Capacity += kGrowth;
        }
        CUSTOMIZED_ENTRY* Entry = &Entries[Count++];
        Entry->Prompt = ForeignStringCopy(Handles[Index], Title);
        Entry->Help = ForeignStringCopy(Handles[Index], Help);
        Entry->FormSetGuid = FormSetGuid;
        Entry->DevicePath = 0;
        // The path text of the handle that owns the package list goes into the goto, so that the
        // browser can find the form set on that particular device. Failing to get it is not an
        // error; the entry is kept without a path.
        EFI_HANDLE Driver = NULL;
        if (!EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Handles[Index], &Driver))) {
            EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Driver);
            CHAR16* Text = Path != NULL ? DevicePathToTextString(Path) : NULL;
            if (Text != NULL) {
                Entry->DevicePath = HiiStringStore(mBmmCallbackInfo.BmmHiiHandle, 0, Text);
                PoolFree(Text);
            }
        }
    }
    for (UINTN Index = 0; Index < Count; Index++) {
        HiiGotoExOpCodeAdd(Start, Entries[Index].Prompt, Entries[Index].Help, 0, &Entries[Index].FormSetGuid,
                           Entries[Index].DevicePath);
    }
    // Added even when no form set matched, so it follows the boot-from-file goto directly in that
    // case.
    HiiSubtitleOpCodeAdd(Start, BMM_STR_BLANK, 0);
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    PoolFree(Entries);
}

// The time-out question: 16-bit, decimal, 0 to 0xFFFF.
VOID TimeoutQuestionAdd(VOID* Start) {
    // The opcode is laid out by hand: 2 bytes of opcode header, 11 bytes of question header at
    // offset 2, the numeric flags at 13 and three 16-bit limits from 14 to 19, which makes 20
    // bytes. The opcode and its length are given to the append call instead of being set here.
    UINT8 Numeric[20] = {};
    BmmQuestionHeaderPut(Numeric, BMM_KEY_TIMEOUT, BMM_STR_TIMEOUT, BMM_STR_TIMEOUT_HELP,
                         BMM_OFFSET(TimeoutValue), EFI_IFR_FLAG_CALLBACK);
    // The size flag also fixes the width of the limits that follow; a change to another size means
    // changing the Limits type and the array length too.
    Numeric[13] = EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC;
    const UINT16 Limits[3] = {0, 0xFFFF, 0}; // minimum, maximum, step
    CopyMem(&Numeric[14], Limits, sizeof(Limits));
    HiiOpCodeAppendExtended(Start, Numeric, EFI_IFR_NUMERIC_OP, sizeof(Numeric), 0, 1);
    // Closes the scope of the numeric question; without it the opcodes that follow would be nested
    // inside the question.
    HiiEndOpCodeAdd(Start);
}

// The main page, between labels 0xFFFC and 0xFFFD.
VOID MainPageBuild() {
    // Start collects the new opcodes behind its label and End holds just the closing label; the
    // form update puts the collected opcodes between the two matching labels of the form.
    VOID* Start = LabeledOpCodeBuffer(BMM_LABEL_MAIN_START);
    VOID* End = LabeledOpCodeBuffer(BMM_LABEL_MAIN_END);
    HiiGotoOpCodeAdd(Start, BMM_FORM_BOOT_SETUP, BMM_STR_BOOT_OPTIONS, BMM_STR_BOOT_OPTIONS_HELP,
                     EFI_IFR_FLAG_CALLBACK, BMM_FORM_BOOT_SETUP);
    HiiGotoOpCodeAdd(Start, BMM_FORM_DRIVER_SETUP, BMM_STR_DRIVER_OPTIONS, BMM_STR_DRIVER_OPTIONS_HELP,
                     EFI_IFR_FLAG_CALLBACK, BMM_FORM_DRIVER_SETUP);
    HiiGotoOpCodeAdd(Start, BMM_FORM_CONSOLE, BMM_STR_CONSOLE_OPTIONS, BMM_STR_CONSOLE_OPTIONS_HELP,
                     EFI_IFR_FLAG_CALLBACK, BMM_FORM_CONSOLE);
    // The target is the main page itself, so the user stays there; the work is done by the
    // question id, which makes ChangingAction run the file explorer.
    HiiGotoOpCodeAdd(Start, BMM_FORM_MAIN, BMM_STR_BOOT_FROM_FILE, BMM_STR_BOOT_FROM_FILE_HELP,
                     EFI_IFR_FLAG_CALLBACK, BMM_KEY_BOOT_FROM_FILE);
    CustomizedFormSetsAdd(Start);

    // With no boot options the BootNext question is left out altogether.
    if (BootOptionMenu.MenuNumber != 0) {
        VOID* Options = HiiOpCodeBufferAllocate();
        // clang-format off
        ASSERT(Options != ((void *) 0));
        // clang-format on
        BOOLEAN BootNextFound = FALSE;
        // The value of each choice is the entry's position in the menu, not its boot option
        // number, and NextBootIndex holds the same kind of position. Position and entry therefore
        // have to be read against the same menu order.
        for (UINTN Index = 0; Index < BootOptionMenu.MenuNumber; Index++) {
            BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(&BootOptionMenu, Index);
            const BOOLEAN IsNext = static_cast<BMM_LOAD_CONTEXT*>(Entry->ContextRef)->BootNextMark != 0;
            BootNextFound = BootNextFound || IsNext;
            HiiOneOfOptionOpCodeAdd(Options, Entry->DisplayToken, IsNext ? EFI_IFR_OPTION_DEFAULT : 0,
                                    EFI_IFR_TYPE_NUM_SIZE_32, Index);
        }
        // The "none" choice becomes the default only when no entry carries the BootNext mark, so
        // the list does not end up without a default. Its value is the same BMM_NO_NEXT_BOOT that
        // FakeNvDataFill starts from.
        HiiOneOfOptionOpCodeAdd(Options, BMM_STR_NONE, BootNextFound ? 0 : EFI_IFR_OPTION_DEFAULT,
                                EFI_IFR_TYPE_NUM_SIZE_32, BMM_NO_NEXT_BOOT);
        HiiOneOfOpCodeAdd(Start, BMM_KEY_BOOT_NEXT, BMM_VARSTORE_ID, BMM_OFFSET(NextBootIndex),
                          BMM_STR_BOOT_NEXT, BMM_STR_BOOT_NEXT_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options);
        HiiOpCodeBufferFree(Options);
    }
    TimeoutQuestionAdd(Start);
    HiiFormUpdate(mBmmCallbackInfo.BmmHiiHandle, &gBootMaintFormSetGuid, BMM_FORM_MAIN, Start, End);
    HiiOpCodeBufferFree(Start);
    HiiOpCodeBufferFree(End);
}

// The working copy as the menus and settings stand at construction.
VOID FakeNvDataFill(BMM_FAKE_NV_DATA* Fake) {
    // Everything not set below is 0, including the time-out when its variable is absent. The menus
    // must be loaded before this runs, because most fields are derived from them.
    ZeroMem(Fake, sizeof(*Fake));
    Fake->NextBootIndex = BMM_NO_NEXT_BOOT;
    for (UINTN Index = 0; Index < BootOptionMenu.MenuNumber; Index++) {
        if (static_cast<BMM_LOAD_CONTEXT*>(BmmMenuEntryAt(&BootOptionMenu, Index)->ContextRef)
                ->BootNextMark) {
            Fake->NextBootIndex = static_cast<UINT32>(Index);
            // The first marked entry wins; with none marked, the index keeps BMM_NO_NEXT_BOOT.
            break;
        }
    }
    // The platform's boot time-out setting is kept in the "Timeout" variable.
    UINTN Size = 0;
    auto* Timeout = static_cast<UINT16*>(BmmGlobalVariableRead(u"Timeout", &Size));
    if (Timeout != NULL) {
        // Only a value of exactly two bytes is taken; a variable of another size is ignored, and
        // the buffer is freed either way.
        if (Size == sizeof(UINT16)) {
            Fake->TimeoutValue = *Timeout;
        }
        PoolFree(Timeout);
    }
    BootOrderToNv(Fake);
    DriverOrderToNv(Fake);
    OutputModeToNv(Fake);
    BmmConsoleSelectToNv(Fake);
    TerminalComToNv(Fake);
    // Set before the constructor duplicates the working copy, so both copies start with the same
    // flag and it does not count as a change.
    Fake->ReconnectFlag = 1;
}

} // namespace

// Gives the rest of the library access to the mode table, which is private to this file. The table
// is filled at the end of the constructor, so calls belong after that.
EFI_STATUS BmmScreenModeSwitch(IN BOOLEAN Setup) {
    return ScreenModeTableSwitch(&mBmmScreenModeTable, Setup);
}

// Turns the working copy into a configuration string. A NULL request, or one with a header but no
// OFFSET element, means the whole store, and a full request is built for it. Progress first points
// at the start of Request, so a header that does not match is reported from its beginning.
EFI_STATUS EFIAPI BmmExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN CONST EFI_STRING Request,
                                   OUT EFI_STRING* Progress, OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    if (Request != NULL && !HiiConfigHeaderMatch(Request, &gBootMaintFormSetGuid, kVarStoreName)) {
        return EFI_NOT_FOUND;
    }
    BMM_CALLBACK_DATA* Private = ContextOf(This);
    const BOOLEAN WholeStore = Request == NULL || WideStrFind(Request, u"OFFSET") == NULL;
    EFI_STRING ConfigRequest = Request;
    if (WholeStore) {
        // The header carries the device path of the driver handle, so the handle must still have
        // its path installed. The header is needed only until the full request has been formatted
        // and is freed right after.
        EFI_STRING Header =
            HiiConfigHeaderBuild(&gBootMaintFormSetGuid, kVarStoreName, Private->BmmDriverHandle);
        ConfigRequest = Header != NULL ? WholeStoreRequest(Header) : NULL;
        if (Header != NULL) {
            PoolFree(Header);
        }
        // clang-format off
        ASSERT(ConfigRequest != ((void *) 0));
        // clang-format on
        if (ConfigRequest == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
    }
    EFI_STATUS Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, ConfigRequest,
                                                         reinterpret_cast<UINT8*>(&Private->BmmFakeNvData),
                                                         sizeof(BMM_FAKE_NV_DATA), Results, Progress);
    // The routing protocol sets Progress within the string it was given, which here is the
    // temporary request about to be freed. Progress is therefore moved to the caller's own string:
    // its end, or NULL when there was no request.
    if (WholeStore) {
        PoolFree(ConfigRequest);
        *Progress = Request == NULL ? NULL : Request + WideStrLength(Request);
    }
    return Status;
}

// Takes two steps in a fixed order: the configuration string is first laid over the working copy,
// then BmmCommit compares that copy with the saved one. A string that cannot be converted returns
// before anything is committed.
EFI_STATUS EFIAPI BmmFormRoute(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                               IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress) {
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    if (!HiiConfigHeaderMatch(Configuration, &gBootMaintFormSetGuid, kVarStoreName)) {
        return EFI_NOT_FOUND;
    }
    EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiHiiConfigRoutingProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&Routing));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    BMM_CALLBACK_DATA* Private = ContextOf(This);
    // On input this is the room in the working copy, which bounds what the conversion may write.
    UINTN BufferSize = sizeof(BMM_FAKE_NV_DATA);
    Status = Routing->ConfigToBlock(Routing, Configuration, reinterpret_cast<UINT8*>(&Private->BmmFakeNvData),
                                    &BufferSize, Progress);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // BmmCommit reports through a pointer to const characters, while the protocol wants a plain
    // EFI_STRING, hence the separate variable and the cast.
    CONST CHAR16* Place = NULL;
    Status = BmmCommit(&Private->BmmFakeNvData, &Private->BmmSavedNvData, Configuration, &Place);
    *Progress = const_cast<EFI_STRING>(Place);
    return Status;
}

// Each handled action is a round trip: the browser's uncommitted data is pulled into the working
// copy, the helpers change that copy or the menus, and the copy is pushed back at the end. The
// early returns leave without pushing, so the browser then keeps its data as it was.
EFI_STATUS EFIAPI BmmFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN EFI_BROWSER_ACTION Action,
                                  IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                  OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED &&
        Action != EFI_BROWSER_ACTION_FORM_OPEN) {
        return EFI_UNSUPPORTED;
    }
    BMM_CALLBACK_DATA* Private = ContextOf(This);
    // Filling the main page waits for its first opening and happens once per construction. Later
    // openings go straight to the data exchange.
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN && QuestionId == BMM_KEY_MAIN_OPEN && !mMainPageBuilt) {
        // The BootNext list shows the options as loaded at construction; the menu then follows the refresh.
        MainPageBuild();
        BootOptionsRefresh();
        BmmBootMenuLoad();
        mMainPageBuilt = TRUE;
    }
    // Must come before any helper runs: the whole store is pushed back below, and a copy lacking
    // the user's latest edits would overwrite them.
    BrowserDataToFake(Private);
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
        if (Value == NULL) {
            return EFI_INVALID_PARAMETER;
        }
        // Going from the main page to the boot setup page makes main the previous page and boot
        // setup the current one. Questions that do not map to a page leave both ids alone. The
        // changed action later uses the previous page to decide which delete boxes to clear.
        const UINT16 Page = PageOfQuestion(QuestionId);
        if (Page != 0 && Page < 0x10FF) {
            Private->PreviousPageId = Private->CurrentPageId;
            Private->CurrentPageId = Page;
        }
        // Ids with the top bit set build no page and start no explorer, but the page tracking
        // above has already run for them.
        if ((QuestionId & 0x8000) == 0) {
            ChangingAction(Private, QuestionId);
        }
    } else if (Action == EFI_BROWSER_ACTION_CHANGED) {
        if (Value == NULL || ActionRequest == NULL) {
            return EFI_INVALID_PARAMETER;
        }
        // Value->b is passed whatever the question's type, so it carries meaning only for check
        // boxes; other questions are read from the working copy.
        BmmChangedAction(&Private->BmmFakeNvData, &Private->BmmSavedNvData, Private->PreviousPageId,
                         QuestionId, Value->b, ActionRequest);
        // The line settings are also kept in the terminal contexts, so an edit on the settings
        // page of the open terminal is carried over from the working copy at once.
        if (IsComSettingQuestion(QuestionId, Private->OpenTerminal)) {
            TerminalComFromNv(&Private->BmmFakeNvData);
        }
        // The check boxes of the three console pages share one id range; the menu entries behind
        // them have to follow the boxes, since the console variables are rewritten from the
        // entries.
        if (QuestionId >= BMM_KEY_CON_IN_BASE && QuestionId <= BMM_KEY_CONSOLE_LAST) {
            BmmConsoleChecksFromNv(&Private->BmmFakeNvData, QuestionId);
        }
    }
    FakeToBrowser(Private);
    return EFI_SUCCESS;
}

// The order matters: the protocols go in first because the form package is attached to their
// handle, gBmmCallback is set before the menus because their entries take string tokens from its
// package, and the varstore copies are filled last because they are derived from the menus.
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    // Clearing the record also makes BmmDriverHandle NULL, which asks the protocol installation to
    // create a new handle.
    ZeroMem(&mBmmCallbackInfo, sizeof(mBmmCallbackInfo));
    mBmmCallbackInfo.Signature = BMM_CALLBACK_DATA_SIGNATURE;
    mBmmCallbackInfo.BmmConfigAccess = {BmmExtractConfig, BmmFormRoute, BmmFormCallback};
    mMainPageBuilt = FALSE;
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &mBmmCallbackInfo.BmmDriverHandle, &gEfiDevicePathProtocolGuid, &mBmmHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &mBmmCallbackInfo.BmmConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    mBmmCallbackInfo.BmmHiiHandle = HiiPackageListAdd(
        &gBootMaintFormSetGuid, mBmmCallbackInfo.BmmDriverHandle, kBmmForms.data(), kBmmStrings.data(), NULL);
    // clang-format off
    ASSERT(mBmmCallbackInfo.BmmHiiHandle != ((void *) 0));
    // clang-format on
    Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid), NULL,
                                 reinterpret_cast<VOID**>(&mBmmCallbackInfo.FormBrowser2));
    ASSERT_EFI_ERROR(Status);
    gBmmCallback = &mBmmCallbackInfo;
    // Both page ids start at the main page, so the first page change has a valid previous page.
    mBmmCallbackInfo.CurrentPageId = BMM_FORM_MAIN;
    mBmmCallbackInfo.PreviousPageId = BMM_FORM_MAIN;

    BmmBootMenuLoad();
    BmmDriverMenuLoad();
    TerminalListLoad();
    mMenusBuilt = TRUE;
    BmmPageOpCodesCreate();
    FakeNvDataFill(&mBmmCallbackInfo.BmmFakeNvData);
    // The saved copy starts identical to the working one, so a commit without edits finds no
    // differences.
    CopyMem(&mBmmCallbackInfo.BmmSavedNvData, &mBmmCallbackInfo.BmmFakeNvData, sizeof(BMM_FAKE_NV_DATA));
    ScreenModeTableCapture(&mBmmScreenModeTable);
    return EFI_SUCCESS;
}

// Undoes the constructor: the opcode buffers and menus go first, while the record and its string
// package still exist, then the package list, and then the protocols on the handle it was attached
// to.
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    BmmPageOpCodesFree();
    if (mMenusBuilt) {
        BmmMenuFree(&BootOptionMenu);
        BmmMenuFree(&DriverOptionMenu);
        BmmConsoleMenusFree();
        TerminalListFree();
        mMenusBuilt = FALSE;
    }
    HiiPackageListRemove(mBmmCallbackInfo.BmmHiiHandle);
    // The handle, GUIDs and interface pointers must be the same as at installation, since each
    // interface is matched by its address.
    gBS->UninstallMultipleProtocolInterfaces(mBmmCallbackInfo.BmmDriverHandle, &gEfiDevicePathProtocolGuid,
                                             &mBmmHiiVendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                             &mBmmCallbackInfo.BmmConfigAccess, NULL);
    // The path of the last file chosen for a new option is held beyond the page that used it, so
    // whatever remains is released here. Resetting it to NULL keeps a later run from using or
    // freeing it again.
    if (gBmmChosenFilePath != NULL) {
        PoolFree(gBmmChosenFilePath);
        gBmmChosenFilePath = NULL;
    }
    gBmmCallback = NULL;
    return EFI_SUCCESS;
}
