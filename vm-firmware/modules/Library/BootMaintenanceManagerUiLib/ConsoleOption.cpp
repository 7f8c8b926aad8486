// The console devices of the boot maintenance manager: the input, output and standard-error menus built
// from the device lists the console drivers publish ("ConInDev", "ConOutDev", "ErrOutDev"), each device
// chosen when the console variable holds it; their selection pages; and the rewrite of "ConIn", "ConOut"
// and "ErrOut" from what the user chose. The serial terminals share the selection arrays: their bytes follow
// the devices' bytes, and the terminal paths they make are added to the variables.
#include "BmmFormData.h"
#include "BmmMenu.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

// Builds one device menu per console, turns the menus into checkbox pages and writes the chosen
// devices back to the console variables. The choice lives in the entries' contexts: it is copied
// to the selection bytes for the browser, read back from them by question ID, and joined into one
// multi-instance path by BmmConsoleVariableRewrite. A table row per console drives all of this. A
// terminal's place in a selection array depends on the length of the device menu, so the menus
// must be loaded before bytes are copied or pages built.
BMM_MENU ConsoleInpMenu = {BMM_MENU_SIGNATURE, {&ConsoleInpMenu.Head, &ConsoleInpMenu.Head}, 0};
BMM_MENU ConsoleOutMenu = {BMM_MENU_SIGNATURE, {&ConsoleOutMenu.Head, &ConsoleOutMenu.Head}, 0};
BMM_MENU ConsoleErrMenu = {BMM_MENU_SIGNATURE, {&ConsoleErrMenu.Head, &ConsoleErrMenu.Head}, 0};

namespace {

// One row per console. The select offset and the member pointer let the same code reach the right
// byte array and the right terminal flag.
struct CONSOLE_KIND {
    CONST CHAR16* Variable;
    CONST CHAR16* DeviceList;
    BMM_MENU* Menu;
    UINT16 PageId;
    EFI_QUESTION_ID QuestionBase;
    // Counted in bytes from the start of BMM_FAKE_NV_DATA; the page questions use it as their
    // storage offset too.
    UINTN SelectOffset;
    UINT8 BMM_TERMINAL_CONTEXT::*TerminalFlag;
};

// The row order matters to callers: BmmConsoleVariableRewrite takes a row index, 0 for ConIn, 1
// for ConOut and 2 for ErrOut.
const CONSOLE_KIND kConsoles[] = {
    {u"ConIn", u"ConInDev", &ConsoleInpMenu, BMM_FORM_CON_IN, BMM_KEY_CON_IN_BASE,
     offsetof(BMM_FAKE_NV_DATA, ConInSelect), &BMM_TERMINAL_CONTEXT::UsedAsConIn},
    {u"ConOut", u"ConOutDev", &ConsoleOutMenu, BMM_FORM_CON_OUT, BMM_KEY_CON_OUT_BASE,
     offsetof(BMM_FAKE_NV_DATA, ConOutSelect), &BMM_TERMINAL_CONTEXT::UsedAsConOut},
    {u"ErrOut", u"ErrOutDev", &ConsoleErrMenu, BMM_FORM_ERR_OUT, BMM_KEY_ERR_OUT_BASE,
     offsetof(BMM_FAKE_NV_DATA, ErrOutSelect), &BMM_TERMINAL_CONTEXT::UsedAsErrOut},
};

UINT8* SelectArray(BMM_FAKE_NV_DATA* Fake, const CONSOLE_KIND& Kind) {
    return reinterpret_cast<UINT8*>(Fake) + Kind.SelectOffset;
}

BMM_CONSOLE_CONTEXT* ConsoleContextOf(BMM_MENU_ENTRY* Entry) {
    return static_cast<BMM_CONSOLE_CONTEXT*>(Entry->ContextRef);
}

// Index must be below TerminalMenu.MenuNumber, as it is in the loops that call this.
BMM_TERMINAL_CONTEXT* TerminalAt(UINTN Index) {
    return static_cast<BMM_TERMINAL_CONTEXT*>(BmmMenuEntryAt(&TerminalMenu, Index)->ContextRef);
}

// The place of terminal Terminal in a selection array behind the devices of Menu; FALSE past the array.
BOOLEAN TerminalPlace(CONST BMM_MENU* Menu, UINTN Terminal, UINTN* Place) {
    *Place = Menu->MenuNumber + Terminal;
    // With three devices in the menu, terminal 1 gets place 3 + 1 = 4.
    return *Place < BMM_MAX_MENU_NUMBER;
}

// Adds Instance to the multi-instance *Path; FALSE (and *Path freed) when memory runs out.
BOOLEAN InstanceAppend(EFI_DEVICE_PATH_PROTOCOL** Path, CONST EFI_DEVICE_PATH_PROTOCOL* Instance) {
    // Appending makes a new path, so the old one is freed in both outcomes; after FALSE the caller
    // has nothing left to free.
    EFI_DEVICE_PATH_PROTOCOL* Grown = DevicePathAppendInstance(*Path, Instance);
    BmmPoolFreeIfSet(*Path);
    *Path = Grown;
    return Grown != NULL;
}

VOID ConsoleMenuLoad(const CONSOLE_KIND& Kind) {
    EFI_DEVICE_PATH_PROTOCOL* Devices = BmmConsolePathRead(Kind.DeviceList);
    if (Devices == NULL) {
        return; // without the device list the menu stays as it was
    }
    EFI_DEVICE_PATH_PROTOCOL* Chosen = BmmConsolePathRead(Kind.Variable);
    BmmMenuFree(Kind.Menu);
    // Cursor moves through the buffer and ends as NULL, so Devices is kept for freeing it.
    EFI_DEVICE_PATH_PROTOCOL* Cursor = Devices;
    while (Cursor != NULL) {
        UINTN InstanceSize = 0;
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &InstanceSize);
        if (Instance == NULL) {
            break;
        }
        if (IsTerminalDevicePath(Instance)) {
            PoolFree(Instance); // terminals are offered through the terminal list
            continue;
        }
        auto* Entry = static_cast<BMM_MENU_ENTRY*>(PoolAllocateZeroed(sizeof(BMM_MENU_ENTRY)));
        auto* Context = static_cast<BMM_CONSOLE_CONTEXT*>(PoolAllocateZeroed(sizeof(BMM_CONSOLE_CONTEXT)));
        // clang-format off
        ASSERT(Entry != ((void *) 0) && Context != ((void *) 0));
        // clang-format on
        if (Entry == NULL || Context == NULL) {
            BmmPoolFreeIfSet(Entry);
            BmmPoolFreeIfSet(Context);
            PoolFree(Instance);
            break;
        }
        Entry->Signature = BMM_MENU_ENTRY_SIGNATURE;
        // The number is the entry's place in this menu, counted from 0 without the terminals that
        // were passed over.
        Entry->OptionNumber = Kind.Menu->MenuNumber;
        Entry->ContextKind = BMM_CONSOLE_CONTEXT_SELECT;
        Entry->ContextRef = Context;
        // The instance is a separate copy that now belongs to the context; EntryDestroy frees it
        // with the entry.
        Context->DevicePath = Instance;
        Context->Chosen = PathInstanceContained(Chosen, Instance) ? 1 : 0;
        Entry->DisplayString = DevicePathToTextString(Instance);
        if (Entry->DisplayString != NULL && gBmmCallback != NULL && gBmmCallback->BmmHiiHandle != NULL) {
            Entry->DisplayToken = HiiStringStore(gBmmCallback->BmmHiiHandle, 0, Entry->DisplayString);
            Entry->HelpToken = Entry->DisplayToken;
        }
        ListInsertTail(&Kind.Menu->Head, &Entry->Link);
        Kind.Menu->MenuNumber++;
    }
    BmmPoolFreeIfSet(Chosen);
    PoolFree(Devices);
}

const CONSOLE_KIND* KindOfPage(UINT16 PageId) {
    for (const CONSOLE_KIND& Kind : kConsoles) {
        if (Kind.PageId == PageId) {
            return &Kind;
        }
    }
    return NULL;
}

} // namespace

EFI_DEVICE_PATH_PROTOCOL* BmmConsolePathRead(IN CONST CHAR16* Name) {
    UINTN Size = 0;
    auto* Path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(BmmGlobalVariableRead(Name, &Size));
    // Later code follows the node lengths up to the end node, so a path that does not fit its size
    // is refused before anything walks it.
    if (Path != NULL && !BmDevicePathValid(Path, Size)) {
        PoolFree(Path);
        return NULL;
    }
    return Path;
}

VOID BmmConsoleMenusLoad() {
    for (const CONSOLE_KIND& Kind : kConsoles) {
        ConsoleMenuLoad(Kind);
    }
}

VOID BmmConsoleMenusFree() {
    for (const CONSOLE_KIND& Kind : kConsoles) {
        BmmMenuFree(Kind.Menu);
    }
}

// Devices come first and terminals follow, in the same places that BmmConsolePageBuild gives to
// its questions.
VOID BmmConsoleSelectToNv(IN OUT BMM_FAKE_NV_DATA* Fake) {
    for (const CONSOLE_KIND& Kind : kConsoles) {
        UINT8* Select = SelectArray(Fake, Kind);
        // A menu longer than the array's places keeps its entries past the hundredth as they are.
        for (UINTN Index = 0; Index < Kind.Menu->MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
            Select[Index] = ConsoleContextOf(BmmMenuEntryAt(Kind.Menu, Index))->Chosen;
        }
        UINTN Place = 0;
        for (UINTN Terminal = 0;
             Terminal < TerminalMenu.MenuNumber && TerminalPlace(Kind.Menu, Terminal, &Place); Terminal++) {
            Select[Place] = TerminalAt(Terminal)->*Kind.TerminalFlag;
        }
    }
}

// Adds a checkbox for each device and then for each terminal. Question ID and storage offset both
// grow by the place, so place 4 has question QuestionBase + 4 and byte SelectOffset + 4;
// BmmConsoleChecksFromNv relies on this to find the console from the ID.
VOID BmmConsolePageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId, IN VOID* StartOpCodes) {
    const CONSOLE_KIND* Kind = KindOfPage(PageId);
    // clang-format off
    ASSERT(Kind != ((void *) 0));
    // clang-format on
    if (Kind == NULL) {
        return;
    }
    UINT8* Select = SelectArray(&Private->BmmFakeNvData, *Kind);
    for (UINTN Index = 0; Index < Kind->Menu->MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(Kind->Menu, Index);
        const UINT8 Chosen = ConsoleContextOf(Entry)->Chosen;
        // The byte is set along with the default flag below, so the stored value and the checkbox
        // default agree.
        Select[Index] = Chosen;
        HiiCheckBoxOpCodeAdd(StartOpCodes, static_cast<EFI_QUESTION_ID>(Kind->QuestionBase + Index),
                             static_cast<UINT16>(Kind->SelectOffset + Index), Entry->DisplayToken,
                             Entry->HelpToken, EFI_IFR_FLAG_CALLBACK, Chosen ? EFI_IFR_CHECKBOX_DEFAULT : 0);
    }
    UINTN Place = 0;
    for (UINTN Terminal = 0;
         Terminal < TerminalMenu.MenuNumber && TerminalPlace(Kind->Menu, Terminal, &Place); Terminal++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(&TerminalMenu, Terminal);
        const UINT8 Used = TerminalAt(Terminal)->*Kind->TerminalFlag;
        Select[Place] = Used;
        HiiCheckBoxOpCodeAdd(StartOpCodes, static_cast<EFI_QUESTION_ID>(Kind->QuestionBase + Place),
                             static_cast<UINT16>(Kind->SelectOffset + Place), Entry->DisplayToken,
                             Entry->HelpToken, EFI_IFR_FLAG_CALLBACK, Used ? EFI_IFR_CHECKBOX_DEFAULT : 0);
    }
}

// The question ID only selects the console; all of its bytes in use are then read back, not just
// the one that changed. An ID outside the three ranges changes nothing.
VOID BmmConsoleChecksFromNv(IN CONST BMM_FAKE_NV_DATA* Fake, IN EFI_QUESTION_ID QuestionId) {
    for (const CONSOLE_KIND& Kind : kConsoles) {
        if (QuestionId < Kind.QuestionBase || QuestionId >= Kind.QuestionBase + BMM_MAX_MENU_NUMBER) {
            continue;
        }
        CONST UINT8* Select = SelectArray(const_cast<BMM_FAKE_NV_DATA*>(Fake), Kind);
        for (UINTN Index = 0; Index < Kind.Menu->MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
            ConsoleContextOf(BmmMenuEntryAt(Kind.Menu, Index))->Chosen = Select[Index] != 0 ? 1 : 0;
        }
        UINTN Place = 0;
        for (UINTN Terminal = 0;
             Terminal < TerminalMenu.MenuNumber && TerminalPlace(Kind.Menu, Terminal, &Place); Terminal++) {
            TerminalAt(Terminal)->*Kind.TerminalFlag = Select[Place] != 0 ? 1 : 0;
        }
    }
}

// Joins the chosen devices in menu order, then the terminals flagged for this console, into one
// path. Console must be 0, 1 or 2, since it indexes the table directly.
EFI_STATUS BmmConsoleVariableRewrite(IN UINTN Console) {
    const CONSOLE_KIND& Kind = kConsoles[Console];
    EFI_DEVICE_PATH_PROTOCOL* Path = NULL;
    // BMM_MAX_MENU_NUMBER is no limit here: an entry past the selection array keeps the choice
    // made at load, and stopping early would drop it from the variable.
    for (UINTN Index = 0; Index < Kind.Menu->MenuNumber; Index++) {
        BMM_CONSOLE_CONTEXT* Context = ConsoleContextOf(BmmMenuEntryAt(Kind.Menu, Index));
        if (Context->Chosen && !InstanceAppend(&Path, Context->DevicePath)) {
            // InstanceAppend has already freed Path.
            return EFI_OUT_OF_RESOURCES;
        }
    }
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber; Index++) {
        BMM_TERMINAL_CONTEXT* Terminal = TerminalAt(Index);
        if (!(Terminal->*Kind.TerminalFlag)) {
            continue;
        }
        // Yields a new path, the terminal's own plus a node for its type, which must be freed
        // here.
        EFI_DEVICE_PATH_PROTOCOL* TerminalPath = TerminalDevicePathBuild(Terminal, Terminal->TerminalType);
        // clang-format off
        ASSERT(TerminalPath != ((void *) 0));
        // clang-format on
        if (TerminalPath == NULL) {
            BmmPoolFreeIfSet(Path);
            return EFI_OUT_OF_RESOURCES;
        }
        // The terminal's current line settings go into the new path, and into the terminal's own,
        // before the path is stored.
        UartNodeRefresh(TerminalPath, TRUE);
        const BOOLEAN Appended = InstanceAppend(&Path, TerminalPath);
        // The appended path has its own copy, so this one goes whether or not the append worked.
        PoolFree(TerminalPath);
        if (!Appended) {
            return EFI_OUT_OF_RESOURCES;
        }
    }
    // The new value is written over the old one in one call, so that a failed write loses nothing; only an
    // empty selection deletes the variable.
    EFI_STATUS Status =
        gRT->SetVariable(const_cast<CHAR16*>(Kind.Variable), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                         Path != NULL ? 7 : 0, Path != NULL ? DevicePathGetSize(Path) : 0, Path);
    if (Path == NULL && Status == EFI_NOT_FOUND) {
        Status = EFI_SUCCESS; // nothing chosen and nothing stored
    }
    BmmPoolFreeIfSet(Path);
    return Status;
}
