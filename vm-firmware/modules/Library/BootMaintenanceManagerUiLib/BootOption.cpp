// Loading the boot and driver option menus from the order variables and the load options.
#include "BmmMenu.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"

// Reads the boot and driver option lists from global variables into linked menus, whose entries
// carry display texts and a context that owns copies of the option's data. Each load empties its
// menu, reads the order variable, builds entries with EntryFromRecord and appends them in that
// order. The menu helpers and BmmGlobalVariableRead also serve the console and terminal menus.
// While this pointer or its HII handle is NULL, entries are built with texts but without string
// tokens.
BMM_CALLBACK_DATA* gBmmCallback = NULL;

BMM_MENU BootOptionMenu = {BMM_MENU_SIGNATURE, {&BootOptionMenu.Head, &BootOptionMenu.Head}, 0};
BMM_MENU DriverOptionMenu = {BMM_MENU_SIGNATURE, {&DriverOptionMenu.Head, &DriverOptionMenu.Head}, 0};

namespace {

inline constexpr UINT32 kLoadOptionActive = 0x1;
inline constexpr UINT32 kLoadOptionHidden = 0x8;

VOID FreeIfSet(VOID* Buffer) {
    BmmPoolFreeIfSet(Buffer);
}

// The path as text (display-only FALSE, shortcuts TRUE), or NULL.
CHAR16* PathText(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&ToText)))) {
        return NULL;
    }
    return ToText->ConvertDevicePathToText(Path, FALSE, TRUE);
}

// ContextKind decides how ContextRef is read, and every kind other than console and terminal is
// freed as a load context, so a new kind needs its own branch here. The entry must already be off
// its list, because its link is freed with it.
VOID EntryDestroy(BMM_MENU_ENTRY* Entry) {
    if (Entry->ContextKind == BMM_CONSOLE_CONTEXT_SELECT) {
        auto* Console = static_cast<BMM_CONSOLE_CONTEXT*>(Entry->ContextRef);
        if (Console != NULL) {
            FreeIfSet(Console->DevicePath);
            FreeIfSet(Console);
        }
    } else if (Entry->ContextKind == BMM_TERMINAL_CONTEXT_SELECT) {
        auto* Terminal = static_cast<BMM_TERMINAL_CONTEXT*>(Entry->ContextRef);
        if (Terminal != NULL) {
            FreeIfSet(Terminal->DevicePath);
            FreeIfSet(Terminal);
        }
    } else if (auto* Context = static_cast<BMM_LOAD_CONTEXT*>(Entry->ContextRef); Context != NULL) {
        FreeIfSet(Context->Description);
        FreeIfSet(Context->FilePathList);
        FreeIfSet(Context->OptionalData);
        FreeIfSet(Context);
    }
    FreeIfSet(Entry->DisplayString);
    FreeIfSet(Entry->HelpString);
    FreeIfSet(Entry);
}

// A menu entry with a load context holding copies of the record's fields; NULL when memory runs out.
BMM_MENU_ENTRY* EntryFromRecord(CONST LoadOptionRecord* Option) {
    auto* Entry = static_cast<BMM_MENU_ENTRY*>(PoolAllocateZeroed(sizeof(BMM_MENU_ENTRY)));
    auto* Context = static_cast<BMM_LOAD_CONTEXT*>(PoolAllocateZeroed(sizeof(BMM_LOAD_CONTEXT)));
    if (Entry == NULL || Context == NULL) {
        FreeIfSet(Entry);
        FreeIfSet(Context);
        return NULL;
    }
    Entry->Signature = BMM_MENU_ENTRY_SIGNATURE;
    Entry->OptionNumber = Option->OptionNumber;
    // Kind and context are set before the first copy is made, and both blocks start zeroed, so
    // EntryDestroy can free a half-built entry on the failure path.
    Entry->ContextKind = BMM_LOAD_CONTEXT_SELECT;
    Entry->ContextRef = Context;
    Context->Attributes = Option->Attributes;
    const UINTN PathSize = DevicePathGetSize(Option->FilePath);
    Context->FilePathListLength = static_cast<UINT16>(PathSize);
    Context->LegacyBbs = Option->FilePath->Type == 5 && Option->FilePath->SubType == 1;
    // StrSize counts bytes with the terminator: a description of four characters takes (4 + 1) * 2
    // = 10 bytes.
    const UINTN DescriptionSize = StrSize(Option->Description);
    Context->Description = static_cast<CHAR16*>(PoolAllocateCopy(DescriptionSize, Option->Description));
    Entry->DisplayString = static_cast<CHAR16*>(PoolAllocateCopy(DescriptionSize, Option->Description));
    Context->FilePathList =
        static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateCopy(PathSize, Option->FilePath));
    Entry->HelpString = PathText(Option->FilePath);
    // clang-format off
    ASSERT(Entry->HelpString != ((void *) 0));
    // clang-format on
    if (Option->OptionalDataSize != 0) {
        Context->OptionalData =
            static_cast<UINT8*>(PoolAllocateCopy(Option->OptionalDataSize, Option->OptionalData));
        Context->OptionalDataSize = Option->OptionalDataSize;
    }
    // All copies are checked in one place. A missing path-to-text protocol also leaves HelpString
    // NULL and so drops the entry.
    if (Context->Description == NULL || Entry->DisplayString == NULL || Context->FilePathList == NULL ||
        Entry->HelpString == NULL || (Option->OptionalDataSize != 0 && Context->OptionalData == NULL)) {
        EntryDestroy(Entry);
        return NULL;
    }
    if (gBmmCallback != NULL && gBmmCallback->BmmHiiHandle != NULL) {
        Entry->DisplayToken = HiiStringStore(gBmmCallback->BmmHiiHandle, 0, Entry->DisplayString);
        Entry->HelpToken = HiiStringStore(gBmmCallback->BmmHiiHandle, 0, Entry->HelpString);
    }
    return Entry;
}

// The entry now belongs to the menu. MenuNumber must grow with each insertion, because
// BmmMenuEntryAt refuses places at or above it.
VOID EntryAppend(BMM_MENU* Menu, BMM_MENU_ENTRY* Entry) {
    ListInsertTail(&Menu->Head, &Entry->Link);
    Menu->MenuNumber++;
}

} // namespace

VOID BmmPoolFreeIfSet(IN VOID* Buffer) {
    if (Buffer != NULL) {
        PoolFree(Buffer);
    }
}

// Reads a global variable into pool; NULL when absent or unreadable.
VOID* BmmGlobalVariableRead(IN CONST CHAR16* Name, OUT UINTN* Size) {
    *Size = 0;
    UINTN DataSize = 0;
    // Asked with size 0 and no buffer, GetVariable reports EFI_BUFFER_TOO_SMALL and puts the
    // needed size in DataSize; any other status means there is nothing to read.
    EFI_STATUS Status = gRT->GetVariable(
        const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), NULL, &DataSize, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    VOID* Data = PoolAllocate(DataSize);
    if (Data == NULL) {
        return NULL;
    }
    // A variable that grew since its size was asked fails here, and the buffer is given back. On
    // success the caller owns the buffer and must free it.
    Status = gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), NULL,
                              &DataSize, Data);
    if (EFI_ERROR(Status)) {
        PoolFree(Data);
        return NULL;
    }
    *Size = DataSize;
    return Data;
}

VOID BmmMenuEntryDestroy(IN BMM_MENU_ENTRY* Entry) {
    EntryDestroy(Entry);
}

// Makes the list empty without freeing what it held; a menu with entries is emptied by BmmMenuFree
// instead.
VOID BmmMenuInit(OUT BMM_MENU* Menu) {
    Menu->Signature = BMM_MENU_SIGNATURE;
    ListHeadInit(&Menu->Head);
    Menu->MenuNumber = 0;
}

VOID BmmMenuFree(IN OUT BMM_MENU* Menu) {
    while (!IsListEmpty(&Menu->Head)) {
        ListLink* Link = ListFirstNode(&Menu->Head);
        // The link lies inside the entry, so it is taken off the list before the entry's memory
        // goes.
        ListRemoveEntry(Link);
        EntryDestroy(BASE_CR(Link, BMM_MENU_ENTRY, Link));
    }
    Menu->MenuNumber = 0;
}

// Walks from the head, with Index counted from 0: in a menu of three, Index 2 takes two steps and
// Index 3 gives NULL. The entry stays owned by the menu.
BMM_MENU_ENTRY* BmmMenuEntryAt(IN BMM_MENU* Menu, IN UINTN Index) {
    if (Index >= Menu->MenuNumber) {
        return NULL;
    }
    ListLink* Link = ListFirstNode(&Menu->Head);
    for (UINTN Step = 0; Step < Index && !ListIsNull(&Menu->Head, Link); Step++) {
        Link = ListNextNode(&Menu->Head, Link);
    }
    if (ListIsNull(&Menu->Head, Link)) {
        return NULL;
    }
    BMM_MENU_ENTRY* Entry = BASE_CR(Link, BMM_MENU_ENTRY, Link);
    ASSERT(Entry->Signature == BMM_MENU_ENTRY_SIGNATURE);
    return Entry;
}

EFI_STATUS BmmBootMenuLoad() {
    // The old entries go first, so a missing order variable leaves an empty menu along with
    // EFI_NOT_FOUND.
    BmmMenuFree(&BootOptionMenu);
    UINTN OrderSize = 0;
    auto* Order = static_cast<UINT16*>(BmmGlobalVariableRead(u"BootOrder", &OrderSize));
    if (Order == NULL) {
        return EFI_NOT_FOUND;
    }
    UINTN NextSize = 0;
    auto* BootNext = static_cast<UINT16*>(BmmGlobalVariableRead(u"BootNext", &NextSize));
    const BOOLEAN HasBootNext = BootNext != NULL && NextSize == sizeof(UINT16);

    // The records leave out stale options, so each place of the order finds its record by option number.
    UINTN RecordCount = 0;
    LoadOptionRecord* Records = BootOptionsGet(&RecordCount);
    // The size is in bytes: 6 bytes give three option numbers, and an odd last byte is left out.
    for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
        CONST LoadOptionRecord* Option = NULL;
        for (UINTN Record = 0; Record < RecordCount; Record++) {
            if (Records[Record].OptionNumber == Order[Index]) {
                Option = &Records[Record];
                break;
            }
        }
        // Attributes 0x1 (active) pass, while 0x9 (active and hidden) and 0x0 are skipped, as is a
        // number with no record.
        if (Option == NULL || (Option->Attributes & kLoadOptionActive) == 0 ||
            (Option->Attributes & kLoadOptionHidden) != 0) {
            continue;
        }
        BMM_MENU_ENTRY* Entry = EntryFromRecord(Option);
        ASSERT(((void*)0) != Entry);
        if (Entry == NULL) {
            // One entry that cannot be built is left out and the load goes on, whereas
            // BmmDriverMenuLoad stops there.
            continue;
        }
        static_cast<BMM_LOAD_CONTEXT*>(Entry->ContextRef)->BootNextMark =
            HasBootNext && *BootNext == Option->OptionNumber;
        EntryAppend(&BootOptionMenu, Entry);
    }
    if (Records != NULL) {
        LoadOptionArrayFree(Records, RecordCount);
    }
    FreeIfSet(BootNext);
    FreeIfSet(Order);
    return EFI_SUCCESS;
}

// Each driver option is read by its variable name and listed whatever its attributes; active and
// hidden are not tested here.
EFI_STATUS BmmDriverMenuLoad() {
    BmmMenuFree(&DriverOptionMenu);
    UINTN OrderSize = 0;
    auto* Order = static_cast<UINT16*>(BmmGlobalVariableRead(u"DriverOrder", &OrderSize));
    if (Order == NULL) {
        return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
        // Eleven places: ten for a name such as Driver0001 and one for the terminator.
        CHAR16 Name[sizeof("Driver####")];
        LoadOptionVariableName(LoadOptionTypeDriver, Order[Index], Name, sizeof(Name));
        // Validated as every load option is read; an absent or malformed option is skipped.
        LoadOptionRecord Option;
        if (EFI_ERROR(LoadOptionVariableRead(Name, &gEfiGlobalVariableGuid, &Option))) {
            continue;
        }
        BMM_MENU_ENTRY* Entry = EntryFromRecord(&Option);
        // EntryFromRecord has made its copies, so the record is freed before the result is tested,
        // which covers both outcomes.
        LoadOptionFree(&Option);
        if (Entry == NULL) {
            Status = EFI_OUT_OF_RESOURCES;
            break;
        }
        EntryAppend(&DriverOptionMenu, Entry);
    }
    FreeIfSet(Order);
    return Status;
}
