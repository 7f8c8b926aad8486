// The generated pages of the boot maintenance manager: each is rebuilt on every visit between its label
// (the page id) and the end label 0xFFFF, from the menus and the working varstore copy. A page starts with
// "Go Back To Main Page" unless it asks to save, and ends with the commit and discard buttons.
#include "BmmFormData.h"
#include "BmmMenu.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SerialIo.h"

namespace {

// Builds form pages as HII opcodes in one shared start buffer and swaps them into the installed
// form set. A page builder refreshes the start buffer with the page's label, appends its questions
// and sends it together with the end buffer, which is made once and reused. Most builders go
// through BmmPageStart and BmmPageEnd, which read CurrentPageId and AskSave, so both must be set
// before the start call. Since the start buffer is shared, one page has to be sent before the next
// is begun. BmmPageOpCodesCreate has to run before the first page, because it alone makes the end
// buffer.
VOID* mStartOpCodeHandle = NULL;
VOID* mEndOpCodeHandle = NULL;

// A new start buffer whose label is Label.
VOID PageOpCodesRefresh(UINT16 Label) {
    // The previous page's buffer is released here and not after its update, so one start buffer
    // stays allocated between pages.
    if (mStartOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mStartOpCodeHandle);
    }
    mStartOpCodeHandle = LabeledOpCodeBuffer(Label);
}

VOID PageUpdate(BMM_CALLBACK_DATA* Private, UINT16 PageId) {
    HiiFormUpdate(Private->BmmHiiHandle, &gBootMaintFormSetGuid, PageId, mStartOpCodeHandle,
                  mEndOpCodeHandle);
}

// Empties the labelled part of PageId.
VOID BmmPageClear(BMM_CALLBACK_DATA* Private, UINT16 PageId) {
    // The refreshed buffer holds nothing but the label, so the update replaces whatever stood
    // between the two labels with nothing.
    PageOpCodesRefresh(PageId);
    PageUpdate(Private, PageId);
}

VOID BmmPageStart(BMM_CALLBACK_DATA* Private) {
    // The label comes from CurrentPageId and not from a parameter. A builder that clears PageId
    // and then starts here fills the same page only while CurrentPageId equals PageId.
    PageOpCodesRefresh(Private->CurrentPageId);
    if (!Private->AskSave) {
        HiiGotoOpCodeAdd(mStartOpCodeHandle, BMM_FORM_MAIN, BMM_STR_GO_BACK, BMM_STR_GO_BACK, 0,
                         BMM_FORM_MAIN);
    }
}

VOID BmmPageEnd(BMM_CALLBACK_DATA* Private) {
    // The commit button depends on AskSave, while the discard button is added in both cases.
    // AskSave must therefore not change between BmmPageStart and this call.
    if (Private->AskSave) {
        HiiSubtitleOpCodeAdd(mStartOpCodeHandle, BMM_STR_BLANK, 0);
        HiiActionOpCodeAdd(mStartOpCodeHandle, BMM_KEY_COMMIT_PAGE, BMM_STR_COMMIT, BMM_STR_BLANK);
    }
    HiiActionOpCodeAdd(mStartOpCodeHandle, BMM_KEY_DISCARD_PAGE, BMM_STR_DISCARD, BMM_STR_BLANK);
    PageUpdate(Private, Private->CurrentPageId);
}

// An ordered list of 32-bit values over Offset, holding the options of Options.
VOID OrderedListAdd(VOID* Start, EFI_QUESTION_ID QuestionId, UINT16 Offset, VOID* Options) {
    // The opcode takes 15 bytes: a 2-byte opcode header, 11 bytes of question header, the entry
    // limit at index 13 and the flags at index 14, which stay zero.
    UINT8 List[15] = {};
    BmmQuestionHeaderPut(List, QuestionId, BMM_STR_CHANGE_ORDER, BMM_STR_CHANGE_ORDER, Offset, 0);
    List[13] = static_cast<UINT8>(BMM_MAX_MENU_NUMBER); // at most 100 entries
    // The last argument opens a scope. The options appended next belong to the list until the end
    // opcode closes it; without that end, the following buttons would fall inside the list.
    HiiOpCodeAppendExtended(Start, List, EFI_IFR_ORDERED_LIST_OP, sizeof(List), 0, 1);
    HiiRawOpCodeAppend(Start, Options);
    HiiEndOpCodeAdd(Start);
}

BMM_MENU_ENTRY* EntryOfNumber(BMM_MENU* Menu, UINTN OptionNumber) {
    // Searches by option number because a number and its position in the menu differ once options
    // were reordered or deleted. A number that is not listed gives NULL, which the caller has to
    // handle.
    for (UINTN Index = 0; Index < Menu->MenuNumber; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(Menu, Index);
        if (Entry->OptionNumber == OptionNumber) {
            return Entry;
        }
    }
    return NULL;
}

} // namespace

VOID BmmPageOpCodesCreate() {
    // Label 0 is a placeholder, replaced by the first page's own label when that page refreshes
    // the buffer.
    PageOpCodesRefresh(0);
    if (mEndOpCodeHandle == NULL) {
        mEndOpCodeHandle = LabeledOpCodeBuffer(BMM_LABEL_END);
    }
}

VOID BmmPageOpCodesFree() {
    if (mStartOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mStartOpCodeHandle);
        // Resetting both handles lets this be called twice, and lets a later BmmPageOpCodesCreate
        // start afresh instead of freeing or keeping a stale buffer.
        mStartOpCodeHandle = NULL;
    }
    if (mEndOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mEndOpCodeHandle);
        mEndOpCodeHandle = NULL;
    }
}

VOID BmmDeletePageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId) {
    const BOOLEAN Boot = PageId == BMM_FORM_BOOT_DELETE;
    BMM_MENU* Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
    UINT8* FakeDel = Boot ? Private->BmmFakeNvData.BootOptionDel : Private->BmmFakeNvData.DriverOptionDel;
    UINT8* SavedDel = Boot ? Private->BmmSavedNvData.BootOptionDel : Private->BmmSavedNvData.DriverOptionDel;
    CONST UINT8* Mark =
        Boot ? Private->BmmFakeNvData.BootDeleteMark : Private->BmmFakeNvData.DriverDeleteMark;
    const EFI_QUESTION_ID Base = Boot ? BMM_KEY_BOOT_DELETE_BASE : BMM_KEY_DRIVER_DELETE_BASE;
    const UINT16 Offset = Boot ? BMM_OFFSET(BootOptionDel) : BMM_OFFSET(DriverOptionDel);

    BmmPageClear(Private, PageId);
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    // A menu longer than the page's places shows its first hundred options.
    for (UINTN Index = 0; Index < Menu->MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(Menu, Index);
        auto* Context = static_cast<BMM_LOAD_CONTEXT*>(Entry->ContextRef);
        // Legacy entries get no check box but still use up their Index, so the boxes behind them
        // keep matching their menu positions.
        if (Context->LegacyBbs) {
            continue;
        }
        Context->ToDelete = 0;
        // A flag without a mark is cleared before its box is shown. It is cleared in the working
        // and the saved copy alike, so the reset itself does not look like a change.
        if (FakeDel[Index] != 0 && Mark[Index] == 0) {
            FakeDel[Index] = 0;
            SavedDel[Index] = 0;
        }
        // Question id and varstore offset both advance by Index, one byte per option: the box of
        // entry 2 has id Base + 2 and edits byte Offset + 2.
        HiiCheckBoxOpCodeAdd(mStartOpCodeHandle, static_cast<EFI_QUESTION_ID>(Base + Index),
                             static_cast<UINT16>(Offset + Index), Entry->DisplayToken, Entry->HelpToken,
                             EFI_IFR_FLAG_CALLBACK, 0);
    }
    BmmPageEnd(Private);
}

VOID BmmConsolePageOpen(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId) {
    BmmPageClear(Private, PageId);
    // AskSave has to be set before BmmPageStart, which would otherwise add the link back to the
    // main page.
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    BmmConsolePageBuild(Private, PageId, mStartOpCodeHandle);
    BmmPageEnd(Private);
}

VOID BmmOrderPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId) {
    const BOOLEAN Boot = PageId == BMM_FORM_BOOT_ORDER;
    BMM_MENU* Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
    UINT32* Order = Boot ? Private->BmmFakeNvData.BootOptionOrder : Private->BmmFakeNvData.DriverOptionOrder;
    CONST UINT32* Saved =
        Boot ? Private->BmmSavedNvData.BootOptionOrder : Private->BmmSavedNvData.DriverOptionOrder;
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    // Equal arrays mean no pending reorder, so the working order is filled again from the menu. If
    // they differ, the user's unsaved order is kept and shown.
    if (CompareMem(Order, Saved, BMM_MAX_MENU_NUMBER * sizeof(UINT32)) == 0) {
        if (Boot) {
            BootOrderToNv(&Private->BmmFakeNvData);
        } else {
            DriverOrderToNv(&Private->BmmFakeNvData);
        }
    }
    VOID* Options = HiiOpCodeBufferAllocate();
    // clang-format off
    ASSERT(Options != ((void *) 0));
    // clang-format on
    for (UINTN Index = 0; Index < BMM_MAX_MENU_NUMBER && Order[Index] != 0; Index++) {
        // Order values are option numbers plus one, because 0 ends the list: Boot0000 is held as 1
        // and Boot0004 as 5. The subtraction here and the addition in the option value below must
        // stay a pair.
        BMM_MENU_ENTRY* Entry = EntryOfNumber(Menu, Order[Index] - 1);
        if (Entry == NULL) {
            continue; // a value the menu no longer holds
        }
        HiiOneOfOptionOpCodeAdd(Options, Entry->DisplayToken, 0, EFI_IFR_TYPE_NUM_SIZE_32,
                                Entry->OptionNumber + 1);
    }
    // An empty menu gets no ordered list, just the buttons. The options buffer is released either
    // way.
    if (Menu->MenuNumber != 0) {
        OrderedListAdd(mStartOpCodeHandle, Boot ? BMM_KEY_BOOT_ORDER : BMM_KEY_DRIVER_ORDER,
                       Boot ? BMM_OFFSET(BootOptionOrder) : BMM_OFFSET(DriverOptionOrder), Options);
    }
    HiiOpCodeBufferFree(Options);
    BmmPageEnd(Private);
}

VOID OutputModeToNv(IN OUT BMM_FAKE_NV_DATA* Fake) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = gST->ConOut;
    if (ConOut == NULL || ConOut->Mode == NULL) {
        return;
    }
    // Takes the first mode whose size equals the configured setup text size. If none matches, or
    // there is no console, OutputModeIndex keeps its old value.
    for (INT32 Mode = 0; Mode < ConOut->Mode->MaxMode; Mode++) {
        UINTN Columns = 0;
        UINTN Rows = 0;
        if (!EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &Columns, &Rows)) &&
            Columns == gSetupTextModeColumns && Rows == gSetupTextModeRows) {
            Fake->OutputModeIndex = static_cast<UINT16>(Mode);
            return;
        }
    }
}

VOID BmmOutputModePageBuild(IN BMM_CALLBACK_DATA* Private) {
    BmmPageClear(Private, BMM_FORM_OUTPUT_MODE);
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut = gST->ConOut;
    UINTN Valid = 0;
    for (INT32 Mode = 0; ConOut != NULL && ConOut->Mode != NULL && Mode < ConOut->Mode->MaxMode; Mode++) {
        UINTN Columns = 0;
        UINTN Rows = 0;
        if (!EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &Columns, &Rows))) {
            Valid++;
        }
    }
    // At least one valid mode also proves that ConOut and its Mode are not NULL, which the second
    // loop below relies on without testing again.
    if (Valid == 0) {
        return; // the page stays empty
    }
    // Must run before the options are built, since the default flag below compares each mode with
    // OutputModeIndex.
    OutputModeToNv(&Private->BmmFakeNvData);
    VOID* Options = HiiOpCodeBufferAllocate();
    // clang-format off
    ASSERT(Options != ((void *) 0));
    // clang-format on
    for (INT32 Mode = 0; Mode < ConOut->Mode->MaxMode; Mode++) {
        UINTN Columns = 0;
        UINTN Rows = 0;
        if (EFI_ERROR(ConOut->QueryMode(ConOut, static_cast<UINTN>(Mode), &Columns, &Rows))) {
            continue; // a mode that does not answer leaves a gap in the values
        }
        CHAR16 Text[50];
        // Two signed 32-bit numbers need at most 11 characters each, so with " x " and the
        // terminator the text takes up to 26 of the 50 places.
        WideFormat(Text, sizeof(Text), u"%d x %d", static_cast<INT32>(Columns), static_cast<INT32>(Rows));
        const EFI_STRING_ID Token = HiiStringStore(Private->BmmHiiHandle, 0, Text);
        const UINT8 Flags =
            static_cast<UINT16>(Mode) == Private->BmmFakeNvData.OutputModeIndex ? EFI_IFR_OPTION_DEFAULT : 0;
        // The option value is the mode number itself and not a running count: if mode 1 does not
        // answer, the values go 0, 2, 3.
        HiiOneOfOptionOpCodeAdd(Options, Token, Flags, EFI_IFR_TYPE_NUM_SIZE_16, static_cast<UINT64>(Mode));
    }
    HiiOneOfOpCodeAdd(mStartOpCodeHandle, BMM_KEY_OUTPUT_MODE, BMM_VARSTORE_ID, BMM_OFFSET(OutputModeIndex),
                      BMM_STR_SET_OUTPUT_MODE, BMM_STR_SET_OUTPUT_MODE, EFI_IFR_FLAG_RESET_REQUIRED,
                      EFI_IFR_NUMERIC_SIZE_2, Options);
    HiiOpCodeBufferFree(Options);
    BmmPageEnd(Private);
}

VOID BmmComListPageBuild(IN BMM_CALLBACK_DATA* Private) {
    BmmPageClear(Private, BMM_FORM_COM_LIST);
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(&TerminalMenu, Index);
        // The question id carries the terminal's position, so the callback can tell which terminal
        // was picked although all links lead to the same form.
        HiiGotoOpCodeAdd(mStartOpCodeHandle, BMM_FORM_COM_SETTINGS, Entry->DisplayToken, BMM_STR_BLANK,
                         EFI_IFR_FLAG_CALLBACK,
                         static_cast<EFI_QUESTION_ID>(BMM_KEY_COM_TERMINAL_FIRST + Index));
    }
    BmmPageEnd(Private);
}

namespace {

// A one-byte one-of over the COM array at Offset + Terminal whose options are the positions of List.
VOID ComQuestionAdd(EFI_QUESTION_ID Base, UINT16 Offset, EFI_STRING_ID Prompt, CONST BMM_COM_SETTING* List,
                    UINTN Count, UINT64 DefaultValue, UINTN Terminal) {
    VOID* Options = HiiOpCodeBufferAllocate();
    // clang-format off
    ASSERT(Options != ((void *) 0));
    // clang-format on
    for (UINTN Index = 0; Index < Count; Index++) {
        // The stored value is the position in List, while the default is found by the real
        // setting: 115200 is looked up in the Value members, and the varstore byte receives the
        // index where it stands.
        HiiOneOfOptionOpCodeAdd(Options, List[Index].StringId,
                                List[Index].Value == DefaultValue ? EFI_IFR_OPTION_DEFAULT : 0,
                                EFI_IFR_TYPE_NUM_SIZE_8, Index);
    }
    // Each setting array holds one byte per terminal, so terminal 3 uses id Base + 3 and the byte
    // at Offset + 3.
    HiiOneOfOpCodeAdd(mStartOpCodeHandle, static_cast<EFI_QUESTION_ID>(Base + Terminal), BMM_VARSTORE_ID,
                      static_cast<UINT16>(Offset + Terminal), Prompt, Prompt, EFI_IFR_FLAG_CALLBACK,
                      EFI_IFR_NUMERIC_SIZE_1, Options);
    HiiOpCodeBufferFree(Options);
}

} // namespace

VOID BmmComSettingsPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINTN Terminal) {
    Private->OpenTerminal = Terminal;
    BmmPageClear(Private, BMM_FORM_COM_SETTINGS);
    Private->AskSave = TRUE;
    BmmPageStart(Private);
    // A terminal outside the menu or the varstore arrays leaves the page cleared, as the started
    // buffer is not sent. OpenTerminal already holds the number by then.
    if (Terminal >= TerminalMenu.MenuNumber || Terminal >= BMM_MAX_MENU_NUMBER) {
        return;
    }
    // The terminal types and flow controls as settings lists: the value of each is its position.
    static const BMM_COM_SETTING kTerminalTypes[BMM_TERMINAL_TYPE_COUNT] = {
        {0, 84}, {1, 85}, {2, 86}, {3, 87}, {4, 88}, {5, 89}, {6, 90}, {7, 91}, {8, 92}};
    // The count 2 passed with this list below must follow the number of its entries.
    static const BMM_COM_SETTING kFlowControls[] = {{0, BMM_STR_FLOW_NONE}, {1, BMM_STR_FLOW_HARDWARE}};
    ComQuestionAdd(BMM_KEY_COM_BAUD_BASE, BMM_OFFSET(COMBaudRate), BMM_STR_COM_BAUD, BaudRateList,
                   BMM_BAUD_RATE_COUNT, 115200, Terminal);
    ComQuestionAdd(BMM_KEY_COM_DATA_BASE, BMM_OFFSET(COMDataRate), BMM_STR_COM_DATA, DataBitsList,
                   BMM_DATA_BITS_COUNT, 8, Terminal);
    ComQuestionAdd(BMM_KEY_COM_PARITY_BASE, BMM_OFFSET(COMParity), BMM_STR_COM_PARITY, ParityList,
                   BMM_PARITY_COUNT, NoParity, Terminal);
    ComQuestionAdd(BMM_KEY_COM_STOP_BASE, BMM_OFFSET(COMStopBits), BMM_STR_COM_STOP, StopBitsList,
                   BMM_STOP_BITS_COUNT, OneStopBit, Terminal);
    ComQuestionAdd(BMM_KEY_COM_TERMINAL_BASE, BMM_OFFSET(ComTerminalKind), BMM_STR_COM_TERMINAL,
                   kTerminalTypes, BMM_TERMINAL_TYPE_COUNT, 0, Terminal);
    ComQuestionAdd(BMM_KEY_COM_FLOW_BASE, BMM_OFFSET(ComFlowKind), BMM_STR_COM_FLOW, kFlowControls, 2, 0,
                   Terminal);
    BmmPageEnd(Private);
}

VOID BmmDescriptionPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId, IN CONST CHAR16* Text) {
    // Takes its label straight from PageId and skips BmmPageStart and BmmPageEnd, so the page has
    // neither link nor buttons and CurrentPageId plays no part.
    PageOpCodesRefresh(PageId);
    const EFI_STRING_ID Token = HiiStringStore(Private->BmmHiiHandle, 0, const_cast<CHAR16*>(Text));
    HiiSubtitleOpCodeAdd(mStartOpCodeHandle, Token, 0);
    PageUpdate(Private, PageId);
}
