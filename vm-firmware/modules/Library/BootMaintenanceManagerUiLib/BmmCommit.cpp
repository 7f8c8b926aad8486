// The commit: every changed group of the varstore written to the UEFI variables, in the group order.
#include "BmmMenu.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

EFI_DEVICE_PATH_PROTOCOL* gBmmChosenFilePath = NULL;

namespace {

inline constexpr UINT32 kVariableAttributes = 7; // non-volatile, boot-service and runtime access

EFI_STATUS GlobalVariableSet(CONST CHAR16* Name, UINTN Size, CONST VOID* Data) {
    return gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                            kVariableAttributes, Size, const_cast<VOID*>(Data));
}

VOID GlobalVariableDelete(CONST CHAR16* Name) {
    gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), 0, 0, NULL);
}

// Reads an order variable; NULL when absent.
UINT16* OrderRead(CONST CHAR16* Name, UINTN* Count) {
    UINTN Size = 0;
    auto* Order = static_cast<UINT16*>(BmmGlobalVariableRead(Name, &Size));
    *Count = Size / sizeof(UINT16);
    return Order;
}

BOOLEAN Differs(CONST VOID* Fake, CONST VOID* Saved, UINTN Size) {
    return CompareMem(Fake, Saved, Size) != 0;
}

BMM_LOAD_CONTEXT* LoadContextOf(BMM_MENU_ENTRY* Entry) {
    return static_cast<BMM_LOAD_CONTEXT*>(Entry->ContextRef);
}

// The BBS device type of a legacy option's path.
UINT16 BbsDeviceType(CONST BMM_LOAD_CONTEXT* Context) {
    UINT16 Type = 0;
    CopyMem(&Type, reinterpret_cast<CONST UINT8*>(Context->FilePathList) + 4, sizeof(Type));
    return Type;
}

VOID OrderToNv(BMM_MENU* Menu, UINT32* Order) {
    SetMem(Order, BMM_MAX_MENU_NUMBER * sizeof(UINT32), 0);
    UINTN Written = 0;
    BOOLEAN HaveLegacy = FALSE;
    UINT16 LastLegacyType = 0;
    for (UINTN Index = 0; Index < Menu->MenuNumber && Written < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(Menu, Index);
        CONST BMM_LOAD_CONTEXT* Context = LoadContextOf(Entry);
        if (Context->LegacyBbs) {
            const UINT16 Type = BbsDeviceType(Context);
            if (HaveLegacy && Type == LastLegacyType) {
                continue; // one entry per legacy group
            }
            HaveLegacy = TRUE;
            LastLegacyType = Type;
        }
        Order[Written++] = static_cast<UINT32>(Entry->OptionNumber + 1);
    }
}

// Removes the options marked in Del (the first 100 places of the menu); Mark is cleared with it.
EFI_STATUS OptionsDelete(BMM_MENU* Menu, UINT8* Del, UINT8* Mark, LOAD_OPTION_TYPE Type) {
    for (UINTN Index = 0; Index < Menu->MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        LoadContextOf(BmmMenuEntryAt(Menu, Index))->ToDelete = Del[Index];
        Del[Index] = 0;
        Mark[Index] = 0;
    }
    ListLink* Link = ListFirstNode(&Menu->Head);
    while (!ListIsNull(&Menu->Head, Link)) {
        ListLink* Next = ListNextNode(&Menu->Head, Link);
        BMM_MENU_ENTRY* Entry = BASE_CR(Link, BMM_MENU_ENTRY, Link);
        BMM_LOAD_CONTEXT* Context = LoadContextOf(Entry);
        if (Context->ToDelete) {
            EFI_STATUS Status = LoadOptionVariableDelete(Entry->OptionNumber, Type);
            if (EFI_ERROR(Status)) {
                return Status;
            }
            if (Type == LoadOptionTypeBoot && Context->BootNextMark) {
                GlobalVariableDelete(u"BootNext");
            }
            ListRemoveEntry(Link);
            Menu->MenuNumber--;
            BmmMenuEntryDestroy(Entry);
        }
        Link = Next;
    }
    return EFI_SUCCESS;
}

// Moves the displayed options first in the order variable and writes it in one SetVariable, its length
// unchanged; the options not displayed keep their relative order behind.
EFI_STATUS OrderCommit(CONST CHAR16* Name, BMM_MENU* Menu, CONST UINT32* Displayed) {
    UINTN Count = 0;
    UINT16* Order = OrderRead(Name, &Count);
    if (Order == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    const UINTN Places = Menu->MenuNumber < BMM_MAX_MENU_NUMBER ? Menu->MenuNumber : BMM_MAX_MENU_NUMBER;
    BmmOrderApply(Order, Count, Displayed, Places);
    EFI_STATUS Status = GlobalVariableSet(Name, Count * sizeof(UINT16), Order);
    PoolFree(Order);
    return Status;
}

// Adds a load option from the chosen file; Label and Data are fields of the varstore.
EFI_STATUS OptionAdd(LOAD_OPTION_TYPE Type, CHAR16* Label, CHAR16* Data, UINTN DataChars, UINT32 Attributes) {
    const UINTN Number = FreeOptionNumberGet(Type == LoadOptionTypeBoot ? u"Boot" : u"Driver");
    if (Number == LOAD_OPTION_NUMBER_UNASSIGNED || gBmmChosenFilePath == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    CHAR16 Description[BMM_MAX_MENU_NUMBER + 1];
    if (BmmFieldStringCopy(Label, BMM_MAX_MENU_NUMBER, Description, BMM_MAX_MENU_NUMBER + 1) == 0) {
        LoadOptionVariableName(Type, Number, Description, sizeof(Description));
        SetMem(Label, BMM_MAX_MENU_NUMBER * sizeof(CHAR16), 0);
        CopyMem(Label, Description, StrSize(Description) - sizeof(CHAR16));
    }
    CHAR16 Optional[128];
    const UINTN OptionalChars = BmmFieldStringCopy(Data, DataChars, Optional, 128);
    LoadOptionRecord Option;
    EFI_STATUS Status =
        LoadOptionInit(&Option, Number, Type, Attributes, Description, gBmmChosenFilePath,
                       OptionalChars != 0 ? reinterpret_cast<UINT8*>(Optional) : NULL,
                       OptionalChars != 0 ? static_cast<UINT32>((OptionalChars + 1) * sizeof(CHAR16)) : 0);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    Status = LoadOptionVariableAdd(&Option);
    LoadOptionFree(&Option);
    return Status;
}

} // namespace

VOID BootOrderToNv(IN OUT BMM_FAKE_NV_DATA* Fake) {
    // clang-format off
    ASSERT(Fake != ((void *) 0));
    // clang-format on
    OrderToNv(&BootOptionMenu, Fake->BootOptionOrder);
}

VOID DriverOrderToNv(IN OUT BMM_FAKE_NV_DATA* Fake) {
    // clang-format off
    ASSERT(Fake != ((void *) 0));
    // clang-format on
    OrderToNv(&DriverOptionMenu, Fake->DriverOptionOrder);
}

#define BMM_FIELD_DIFFERS(Field) Differs(&Fake->Field, &Saved->Field, sizeof(Fake->Field))

EFI_STATUS BmmCommit(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved,
                     IN CONST CHAR16* Configuration, OUT CONST CHAR16** Progress) {
    EFI_STATUS Status = EFI_SUCCESS;
    UINT16 Offset = 0;
    do {
        if (BMM_FIELD_DIFFERS(NextBootIndex)) {
            for (UINTN Index = 0; Index < BootOptionMenu.MenuNumber; Index++) {
                LoadContextOf(BmmMenuEntryAt(&BootOptionMenu, Index))->BootNextMark = 0;
            }
            Offset = offsetof(BMM_FAKE_NV_DATA, NextBootIndex);
            if (Fake->NextBootIndex == BMM_NO_NEXT_BOOT) {
                GlobalVariableDelete(u"BootNext");
            } else {
                // a position past the menu (a value from the varstore) names no option
                BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(&BootOptionMenu, Fake->NextBootIndex);
                if (Entry == NULL) {
                    Status = EFI_NOT_FOUND;
                    break;
                }
                const UINT16 Number = static_cast<UINT16>(Entry->OptionNumber);
                Status = GlobalVariableSet(u"BootNext", sizeof(Number), &Number);
                if (EFI_ERROR(Status)) {
                    break;
                }
                LoadContextOf(Entry)->BootNextMark = 1;
            }
            Saved->NextBootIndex = Fake->NextBootIndex;
        }
        if (BMM_FIELD_DIFFERS(BootOptionDel)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, BootOptionDel);
            Status =
                OptionsDelete(&BootOptionMenu, Fake->BootOptionDel, Fake->BootDeleteMark, LoadOptionTypeBoot);
            if (EFI_ERROR(Status)) {
                break;
            }
        }
        if (BMM_FIELD_DIFFERS(BootOptionOrder)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, BootOptionOrder);
            Status = OrderCommit(u"BootOrder", &BootOptionMenu, Fake->BootOptionOrder);
            if (EFI_ERROR(Status)) {
                break;
            }
            BmmBootMenuLoad();
        }
        if (BMM_FIELD_DIFFERS(TimeoutValue)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, TimeoutValue);
            Status = GlobalVariableSet(u"Timeout", sizeof(UINT16), &Fake->TimeoutValue);
            if (EFI_ERROR(Status)) {
                break;
            }
            Saved->TimeoutValue = Fake->TimeoutValue;
        }
        if (BMM_FIELD_DIFFERS(DriverOptionDel)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, DriverOptionDel);
            Status = OptionsDelete(&DriverOptionMenu, Fake->DriverOptionDel, Fake->DriverDeleteMark,
                                   LoadOptionTypeDriver);
            if (EFI_ERROR(Status)) {
                break;
            }
        }
        if (BMM_FIELD_DIFFERS(DriverOptionOrder)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, DriverOptionOrder);
            Status = OrderCommit(u"DriverOrder", &DriverOptionMenu, Fake->DriverOptionOrder);
            if (EFI_ERROR(Status)) {
                break;
            }
            BmmDriverMenuLoad();
        }
        if (BMM_FIELD_DIFFERS(OutputModeIndex)) {
            Offset = offsetof(BMM_FAKE_NV_DATA, OutputModeIndex);
            UINTN Columns = 0;
            UINTN Rows = 0;
            Status = gST->ConOut->QueryMode(gST->ConOut, Fake->OutputModeIndex, &Columns, &Rows);
            if (EFI_ERROR(Status)) {
                break;
            }
            gSetupTextModeColumns = static_cast<UINT32>(Columns);
            gSetupTextModeRows = static_cast<UINT32>(Rows);
        }
        // A changed COM setting rewrites the three console variables with the new UART values.
        if (const UINT16 ComOffset = TerminalComChangedOffset(Fake, Saved); ComOffset != 0) {
            Offset = ComOffset;
            for (UINTN Console = 0; Console < 3 && !EFI_ERROR(Status); Console++) {
                Status = BmmConsoleVariableRewrite(Console);
            }
            if (EFI_ERROR(Status)) {
                break;
            }
        }
        static constexpr UINT16 kSelectOffsets[] = {offsetof(BMM_FAKE_NV_DATA, ConInSelect),
                                                    offsetof(BMM_FAKE_NV_DATA, ConOutSelect),
                                                    offsetof(BMM_FAKE_NV_DATA, ErrOutSelect)};
        for (UINTN Console = 0; Console < 3 && !EFI_ERROR(Status); Console++) {
            const UINT16 At = kSelectOffsets[Console];
            if (Differs(reinterpret_cast<UINT8*>(Fake) + At, reinterpret_cast<UINT8*>(Saved) + At,
                        sizeof(Fake->ConInSelect))) {
                Offset = At;
                Status = BmmConsoleVariableRewrite(Console);
            }
        }
        if (EFI_ERROR(Status)) {
            break;
        }
        if (BMM_FIELD_DIFFERS(NewBootLabel) || BMM_FIELD_DIFFERS(NewBootData)) {
            Offset = BMM_FIELD_DIFFERS(NewBootLabel) ? offsetof(BMM_FAKE_NV_DATA, NewBootLabel)
                                                     : offsetof(BMM_FAKE_NV_DATA, NewBootData);
            Status =
                OptionAdd(LoadOptionTypeBoot, Fake->NewBootLabel, Fake->NewBootData, 127, LOAD_OPTION_ACTIVE);
            Fake->BootEditFlag = 0;
            if (EFI_ERROR(Status)) {
                break;
            }
            BmmBootMenuLoad();
        }
        if (BMM_FIELD_DIFFERS(NewDriverLabel) || BMM_FIELD_DIFFERS(NewDriverData)) {
            Offset = BMM_FIELD_DIFFERS(NewDriverLabel) ? offsetof(BMM_FAKE_NV_DATA, NewDriverLabel)
                                                       : offsetof(BMM_FAKE_NV_DATA, NewDriverData);
            const UINT32 Attributes =
                LOAD_OPTION_ACTIVE | (Fake->ReconnectFlag ? LOAD_OPTION_FORCE_RECONNECT : 0);
            Status =
                OptionAdd(LoadOptionTypeDriver, Fake->NewDriverLabel, Fake->NewDriverData, 127, Attributes);
            Fake->DriverEditFlag = 0;
            Fake->ReconnectFlag = 1;
            if (EFI_ERROR(Status)) {
                break;
            }
            BmmDriverMenuLoad();
        }
        CopyMem(Saved, Fake, sizeof(*Fake));
        if (Progress != NULL) {
            *Progress = Configuration;
        }
        return EFI_SUCCESS;
    } while (FALSE);

    if (Progress != NULL) {
        *Progress = BmmProgressAtOffset(Configuration, Offset);
    }
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
}

#undef BMM_FIELD_DIFFERS
