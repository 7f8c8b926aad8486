// The serial terminals of the boot maintenance manager: one per serial port whose path names a COM port
// before its UART node, listed by ascending UID; their line settings and terminal types as the console
// variables hold them; the COM arrays of the varstore; and the UART nodes kept in step with the settings.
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
#include "Protocol/SerialIo.h"

// Lists the serial ports that have a COM port node as terminals and moves their settings between
// the console variables, the varstore and the device paths. TerminalListLoad sorts the ports,
// creates entries from the serial mode, lets the console variables override the line settings,
// finds types and uses by matching built paths, and last loads the console menus. A terminal is
// known by its COM port UID, kept as the option number. Line settings live twice, as fields and in
// the UART node of the terminal's own path, so a change to the fields has to reach the path.
BMM_MENU TerminalMenu = {BMM_MENU_SIGNATURE, {&TerminalMenu.Head, &TerminalMenu.Head}, 0};

// A varstore byte holds a position in one of these lists, not the value, so reordering a list
// changes what a position means. Position 4 here is 9600.
const BMM_COM_SETTING BaudRateList[BMM_BAUD_RATE_COUNT] = {
    {115200, 53}, {57600, 54}, {38400, 55}, {19200, 56}, {9600, 57}, {7200, 58}, {4800, 59},
    {3600, 60},   {2400, 61},  {2000, 62},  {1800, 63},  {1200, 64}, {600, 65},  {300, 66},
    {150, 67},    {134, 68},   {110, 69},   {75, 70},    {50, 71}};
const BMM_COM_SETTING DataBitsList[BMM_DATA_BITS_COUNT] = {{5, 72}, {6, 73}, {7, 74}, {8, 75}};
const BMM_COM_SETTING ParityList[BMM_PARITY_COUNT] = {
    {NoParity, 76}, {EvenParity, 77}, {OddParity, 78}, {MarkParity, 79}, {SpaceParity, 80}};
const BMM_COM_SETTING StopBitsList[BMM_STOP_BITS_COUNT] = {
    {OneStopBit, 81}, {OneFiveStopBits, 82}, {TwoStopBits, 83}};

// PC_ANSI, VT_100, VT_100_PLUS, VT_UTF8, TTY_TERM, LINUX, XTERM_R6, VT_400, SCO.
const EFI_GUID TerminalTypeGuid[BMM_TERMINAL_TYPE_COUNT] = {
    {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}},
    {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}},
    {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}},
    {0x7D916D80, 0x5BB1, 0x458C, {0xA4, 0x8F, 0xE2, 0x5F, 0xDD, 0x51, 0xEF, 0x94}},
    {0xE4364A7F, 0xF825, 0x430E, {0x9D, 0x3A, 0x9C, 0x9B, 0xE6, 0x81, 0x7C, 0xA5}},
    {0xFBFCA56B, 0xBB36, 0x4B78, {0xAA, 0xAB, 0xBE, 0x1B, 0x97, 0xEC, 0x7C, 0xCB}},
    {0x8E46DDDD, 0x3D49, 0x4A9D, {0xB8, 0x75, 0x3C, 0x08, 0x6F, 0x6A, 0xA2, 0xBD}},
    {0xFC7DD6E0, 0x813C, 0x434D, {0xB4, 0xDA, 0x3B, 0xD6, 0x49, 0xE9, 0xE1, 0x5A}}};

namespace {

// A compressed EISA ID: the product number 0x0501 is in the high half and the code for the letters
// PNP, 0x41D0, in the low half.
constexpr UINT32 kComPortHid = 0x050141D0; // PNP0501

BMM_TERMINAL_CONTEXT* TerminalOf(BMM_MENU_ENTRY* Entry) {
    return static_cast<BMM_TERMINAL_CONTEXT*>(Entry->ContextRef);
}

// The length test lets UartRead and UartWrite copy a whole UART_DEVICE_PATH from or to a node
// accepted here.
BOOLEAN IsUartNode(CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
    return DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_UART_DP &&
           DevicePathNodeLengthOf(Node) >= sizeof(UART_DEVICE_PATH);
}

UINT32 ComPortUidOf(CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
    UINT32 Uid = 0;
    // Nodes in a device path are packed without alignment, so the field is copied out rather than
    // read through a pointer.
    CopyMem(&Uid, reinterpret_cast<CONST UINT8*>(Node) + OFFSET_OF(ACPI_HID_DEVICE_PATH, UID), sizeof(Uid));
    return Uid;
}

// The COM port node just before the first UART node of one instance; NULL when there is none.
CONST EFI_DEVICE_PATH_PROTOCOL* ComNodeBeforeFirstUart(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    CONST EFI_DEVICE_PATH_PROTOCOL* Previous = NULL;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsEndType(Node);
         Node = DevicePathNextNode(Node)) {
        if (IsUartNode(Node)) {
            // The first UART node settles the answer: the node directly before it must be the COM
            // port, and later UART nodes are not looked at.
            return Previous != NULL && IsComPortNode(Previous) ? Previous : NULL;
        }
        Previous = Node;
    }
    return NULL;
}

// TerminalEntryCreate stores the UID as the option number, which makes this lookup possible. With
// equal UIDs the first entry wins.
BMM_TERMINAL_CONTEXT* TerminalOfUid(UINT32 Uid) {
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber; Index++) {
        BMM_MENU_ENTRY* Entry = BmmMenuEntryAt(&TerminalMenu, Index);
        if (Entry->OptionNumber == Uid) {
            return TerminalOf(Entry);
        }
    }
    return NULL;
}

// The node is copied out, changed and copied back, so its header and other fields stay as they
// were. Node must have passed IsUartNode.
VOID UartWrite(EFI_DEVICE_PATH_PROTOCOL* Node, CONST BMM_TERMINAL_CONTEXT* Terminal) {
    UART_DEVICE_PATH Uart;
    CopyMem(&Uart, Node, sizeof(Uart));
    Uart.BaudRate = Terminal->BaudRate;
    Uart.DataBits = Terminal->DataBits;
    Uart.Parity = Terminal->Parity;
    Uart.StopBits = Terminal->StopBits;
    CopyMem(Node, &Uart, sizeof(Uart));
}

VOID UartRead(CONST EFI_DEVICE_PATH_PROTOCOL* Node, BMM_TERMINAL_CONTEXT* Terminal) {
    UART_DEVICE_PATH Uart;
    CopyMem(&Uart, Node, sizeof(Uart));
    Terminal->BaudRate = Uart.BaudRate;
    Terminal->DataBits = Uart.DataBits;
    Terminal->Parity = Uart.Parity;
    Terminal->StopBits = Uart.StopBits;
}

EFI_DEVICE_PATH_PROTOCOL* FirstUartNode(EFI_DEVICE_PATH_PROTOCOL* Path) {
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (IsUartNode(Node)) {
            return Node;
        }
    }
    return NULL;
}

// The line settings of every UART node of a console variable go to the terminal of the COM port before
// it, and into that terminal's own path.
VOID TerminalAttrsFromConsoleVar(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    UINT32 Uid = 0;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node);
         Node = DevicePathNextNode(Node)) {
        if (IsComPortNode(Node)) {
            // The UID is remembered for the UART nodes that follow, because a UART node itself
            // does not say which port it belongs to.
            Uid = ComPortUidOf(Node);
        }
        if (!IsUartNode(Node)) {
            continue;
        }
        BMM_TERMINAL_CONTEXT* Terminal = TerminalOfUid(Uid);
        if (Terminal == NULL) {
            return;
        }
        UartRead(Node, Terminal);
        // The terminal's own path has to follow, because TerminalDevicePathBuild starts from it
        // and the paths it makes are later looked for in these same variables.
        EFI_DEVICE_PATH_PROTOCOL* Own = FirstUartNode(Terminal->DevicePath);
        if (Own != NULL) {
            UartWrite(Own, Terminal);
        }
    }
}

// The position of Value in List, 0 when it is not there.
UINT8 PositionIn(CONST BMM_COM_SETTING* List, UINTN Count, UINT64 Value) {
    for (UINTN Index = 0; Index < Count; Index++) {
        if (List[Index].Value == Value) {
            return static_cast<UINT8>(Index);
        }
    }
    return 0;
}

// The serial I/O handles sorted by ascending COM port UID; a handle without one keeps its position.
VOID SortByComPortUid(EFI_HANDLE* Handles, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) {
        UINT32 Uid = 0;
        if (!ComPortUidGet(Handles[Index], &Uid)) {
            continue;
        }
        // Selection sort: the smallest UID from here on is swapped into this place. Handles with
        // UIDs 2, none, 0, 1 become 0, none, 1, 2, since the one without a UID is neither moved
        // nor chosen.
        UINTN Smallest = Index;
        UINT32 SmallestUid = Uid;
        for (UINTN Later = Index + 1; Later < Count; Later++) {
            UINT32 LaterUid = 0;
            if (ComPortUidGet(Handles[Later], &LaterUid) && LaterUid < SmallestUid) {
                Smallest = Later;
                SmallestUid = LaterUid;
            }
        }
        EFI_HANDLE Swap = Handles[Index];
        Handles[Index] = Handles[Smallest];
        Handles[Smallest] = Swap;
    }
}

// A terminal entry for a serial port; NULL when memory runs out.
BMM_MENU_ENTRY* TerminalEntryCreate(EFI_HANDLE Handle, UINT32 Uid) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handle);
    EFI_SERIAL_IO_PROTOCOL* SerialIo = NULL;
    // The first line settings come from the serial mode, so a port without a path, the protocol or
    // a mode gets no entry either.
    if (Path == NULL ||
        EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID*>(&gEfiSerialIoProtocolGuid),
                                      reinterpret_cast<VOID**>(&SerialIo))) ||
        SerialIo == NULL || SerialIo->Mode == NULL) {
        return NULL;
    }
    auto* Entry = static_cast<BMM_MENU_ENTRY*>(PoolAllocateZeroed(sizeof(BMM_MENU_ENTRY)));
    auto* Terminal = static_cast<BMM_TERMINAL_CONTEXT*>(PoolAllocateZeroed(sizeof(BMM_TERMINAL_CONTEXT)));
    if (Entry == NULL || Terminal == NULL) {
        BmmPoolFreeIfSet(Entry);
        BmmPoolFreeIfSet(Terminal);
        return NULL;
    }
    Entry->Signature = BMM_MENU_ENTRY_SIGNATURE;
    Entry->OptionNumber = Uid;
    Entry->ContextKind = BMM_TERMINAL_CONTEXT_SELECT;
    Entry->ContextRef = Terminal;
    Terminal->DevicePath = DevicePathDuplicate(Path);
    Entry->DisplayString = DevicePathToTextString(Path);
    if (Terminal->DevicePath == NULL || Entry->DisplayString == NULL) {
        BmmMenuEntryDestroy(Entry);
        return NULL;
    }
    if (gBmmCallback != NULL && gBmmCallback->BmmHiiHandle != NULL) {
        Entry->DisplayToken = HiiStringStore(gBmmCallback->BmmHiiHandle, 0, Entry->DisplayString);
        Entry->HelpToken = Entry->DisplayToken;
    }
    // These are starting values, which a console variable naming this port replaces later. Type,
    // flow mode and use flags start at 0 from the zeroed block.
    Terminal->BaudRate = SerialIo->Mode->BaudRate;
    Terminal->DataBits = static_cast<UINT8>(SerialIo->Mode->DataBits);
    Terminal->Parity = static_cast<UINT8>(SerialIo->Mode->Parity);
    Terminal->StopBits = static_cast<UINT8>(SerialIo->Mode->StopBits);
    return Entry;
}

} // namespace

BOOLEAN IsComPortNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
    // Type and length are tested before the HID is read, so a short node is not read past its end.
    if (DevicePathType(Node) != ACPI_DEVICE_PATH || DevicePathSubType(Node) != ACPI_DP ||
        DevicePathNodeLengthOf(Node) < sizeof(ACPI_HID_DEVICE_PATH)) {
        return FALSE;
    }
    UINT32 Hid = 0;
    CopyMem(&Hid, reinterpret_cast<CONST UINT8*>(Node) + OFFSET_OF(ACPI_HID_DEVICE_PATH, HID), sizeof(Hid));
    return Hid == kComPortHid;
}

BOOLEAN ComPortUidGet(IN EFI_HANDLE Handle, OUT UINT32* Uid) {
    EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handle);
    // The caller's UID is written only on success; on FALSE it keeps its value.
    CONST EFI_DEVICE_PATH_PROTOCOL* Com = Path != NULL ? ComNodeBeforeFirstUart(Path) : NULL;
    if (Com == NULL) {
        return FALSE;
    }
    *Uid = ComPortUidOf(Com);
    return TRUE;
}

// A terminal path has the COM port right before its first UART node and ends in a vendor node with
// a GUID from the type table. ConsoleMenuLoad uses this to leave terminals out of the device
// menus.
BOOLEAN IsTerminalDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    if (ComNodeBeforeFirstUart(Path) == NULL) {
        return FALSE;
    }
    CONST EFI_DEVICE_PATH_PROTOCOL* Last = Path;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsEndType(Node);
         Node = DevicePathNextNode(Node)) {
        Last = Node;
    }
    if (DevicePathType(Last) != MESSAGING_DEVICE_PATH || DevicePathSubType(Last) != MSG_VENDOR_DP ||
        DevicePathNodeLengthOf(Last) < sizeof(VENDOR_DEVICE_PATH)) {
        return FALSE;
    }
    EFI_GUID Guid;
    CopyMem(&Guid, reinterpret_cast<CONST UINT8*>(Last) + OFFSET_OF(VENDOR_DEVICE_PATH, Guid), sizeof(Guid));
    for (const EFI_GUID& Known : TerminalTypeGuid) {
        if (CompareGuid(&Guid, &Known)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Appends the node of one terminal type to a copy of the terminal's own path, which stays
// unchanged and so can be tried with type after type. The caller frees the result; a type past the
// table gives NULL.
EFI_DEVICE_PATH_PROTOCOL* TerminalDevicePathBuild(IN CONST BMM_TERMINAL_CONTEXT* Terminal, IN UINTN Type) {
    if (Type >= BMM_TERMINAL_TYPE_COUNT) {
        return NULL;
    }
    VENDOR_DEVICE_PATH Node = {};
    Node.Header.Type = MESSAGING_DEVICE_PATH;
    Node.Header.SubType = MSG_VENDOR_DP;
    DevicePathNodeLengthSet(&Node.Header, sizeof(Node));
    Node.Guid = TerminalTypeGuid[Type];
    return DevicePathAppendNode(Terminal->DevicePath, &Node.Header);
}

// Writes the terminals' current settings into the UART nodes of Path. With TerminalToo TRUE the
// walk ends at the first UART node, and the terminal's own path is updated as well; with FALSE it
// goes on to later UART nodes and leaves the own path alone.
VOID UartNodeRefresh(IN OUT EFI_DEVICE_PATH_PROTOCOL* Path, IN BOOLEAN TerminalToo) {
    UINT32 Uid = 0;
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (IsComPortNode(Node)) {
            Uid = ComPortUidOf(Node);
        }
        if (!IsUartNode(Node)) {
            continue;
        }
        BMM_TERMINAL_CONTEXT* Terminal = TerminalOfUid(Uid);
        if (Terminal == NULL) {
            return;
        }
        UartWrite(Node, Terminal);
        if (TerminalToo) {
            EFI_DEVICE_PATH_PROTOCOL* Own = FirstUartNode(Terminal->DevicePath);
            if (Own != NULL) {
                UartWrite(Own, Terminal);
            }
            return;
        }
    }
}

VOID TerminalListLoad() {
    BmmMenuFree(&TerminalMenu);
    UINTN Count = 0;
    EFI_HANDLE* Handles = NULL;
    gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&gEfiSerialIoProtocolGuid), NULL, &Count,
                            &Handles);
    // Sorting first makes the menu order, and with it the index into the COM arrays, follow the
    // UIDs rather than the handle order.
    SortByComPortUid(Handles, Count);
    for (UINTN Index = 0; Index < Count; Index++) {
        UINT32 Uid = 0;
        if (!ComPortUidGet(Handles[Index], &Uid)) {
            continue; // a port without a COM port node is no terminal
        }
        BMM_MENU_ENTRY* Entry = TerminalEntryCreate(Handles[Index], Uid);
        if (Entry == NULL) {
            break;
        }
        ListInsertTail(&TerminalMenu.Head, &Entry->Link);
        TerminalMenu.MenuNumber++;
    }
    BmmPoolFreeIfSet(Handles);

    // The order must match Flags below, since one index runs through both.
    static const CHAR16* const kConsoleVariables[] = {u"ConOut", u"ConIn", u"ErrOut"};
    EFI_DEVICE_PATH_PROTOCOL* Consoles[3] = {};
    for (UINTN Console = 0; Console < 3; Console++) {
        Consoles[Console] = BmmConsolePathRead(kConsoleVariables[Console]);
        if (Consoles[Console] != NULL) {
            // Settings are taken over before the types are matched, so that the built paths carry
            // the UART values found in the variables. If two variables disagree on a port, the
            // later one counts: 115200 in ConOut and 9600 in ErrOut leave 9600.
            TerminalAttrsFromConsoleVar(Consoles[Console]);
        }
    }
    // The types are tried in table order against "ConOut", "ConIn" and "ErrOut": the last match wins.
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber; Index++) {
        BMM_TERMINAL_CONTEXT* Terminal = TerminalOf(BmmMenuEntryAt(&TerminalMenu, Index));
        for (UINTN Type = 0; Type < BMM_TERMINAL_TYPE_COUNT; Type++) {
            EFI_DEVICE_PATH_PROTOCOL* Path = TerminalDevicePathBuild(Terminal, Type);
            if (Path == NULL) {
                continue;
            }
            UINT8* Flags[3] = {&Terminal->UsedAsConOut, &Terminal->UsedAsConIn, &Terminal->UsedAsErrOut};
            for (UINTN Console = 0; Console < 3; Console++) {
                // A built path found among a variable's instances sets the flag of that console.
                // Flags found under different types add up, while just one type is kept.
                if (Consoles[Console] != NULL && PathInstanceContained(Consoles[Console], Path)) {
                    *Flags[Console] = 1;
                    Terminal->TerminalType = static_cast<UINT8>(Type);
                }
            }
            PoolFree(Path);
        }
    }
    for (EFI_DEVICE_PATH_PROTOCOL* Console : Consoles) {
        BmmPoolFreeIfSet(Console);
    }
    BmmConsoleMenusLoad();
}

VOID TerminalListFree() {
    BmmMenuFree(&TerminalMenu);
}

// Turns values into list positions, one byte per terminal in each array, with the menu index as
// the array index. 9600 baud is stored as 4 and 8 data bits as 3.
VOID TerminalComToNv(IN OUT BMM_FAKE_NV_DATA* Fake) {
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_TERMINAL_CONTEXT* Terminal = TerminalOf(BmmMenuEntryAt(&TerminalMenu, Index));
        Terminal->BaudPos = PositionIn(BaudRateList, BMM_BAUD_RATE_COUNT, Terminal->BaudRate);
        Terminal->DataBitsPos = PositionIn(DataBitsList, BMM_DATA_BITS_COUNT, Terminal->DataBits);
        Terminal->ParityPos = PositionIn(ParityList, BMM_PARITY_COUNT, Terminal->Parity);
        Terminal->StopBitsPos = PositionIn(StopBitsList, BMM_STOP_BITS_COUNT, Terminal->StopBits);
        Fake->COMBaudRate[Index] = Terminal->BaudPos;
        Fake->COMDataRate[Index] = Terminal->DataBitsPos;
        Fake->COMStopBits[Index] = Terminal->StopBitsPos;
        Fake->COMParity[Index] = Terminal->ParityPos;
        Fake->ComTerminalKind[Index] = Terminal->TerminalType;
        Fake->ComFlowKind[Index] = Terminal->FlowMode;
    }
}

VOID TerminalComFromNv(IN CONST BMM_FAKE_NV_DATA* Fake) {
    for (UINTN Index = 0; Index < TerminalMenu.MenuNumber && Index < BMM_MAX_MENU_NUMBER; Index++) {
        BMM_TERMINAL_CONTEXT* Terminal = TerminalOf(BmmMenuEntryAt(&TerminalMenu, Index));
        // The bytes come from the browser: a position outside its list leaves the terminal as it was.
        if (Fake->COMBaudRate[Index] >= BMM_BAUD_RATE_COUNT ||
            Fake->COMDataRate[Index] >= BMM_DATA_BITS_COUNT ||
            Fake->COMStopBits[Index] >= BMM_STOP_BITS_COUNT || Fake->COMParity[Index] >= BMM_PARITY_COUNT ||
            Fake->ComTerminalKind[Index] >= BMM_TERMINAL_TYPE_COUNT) {
            // The list positions are all tested before the first write, so a terminal changes
            // whole or not at all, and the list lookups below stay within their lists.
            continue;
        }
        Terminal->BaudPos = Fake->COMBaudRate[Index];
        Terminal->BaudRate = BaudRateList[Terminal->BaudPos].Value;
        Terminal->DataBitsPos = Fake->COMDataRate[Index];
        Terminal->DataBits = static_cast<UINT8>(DataBitsList[Terminal->DataBitsPos].Value);
        Terminal->StopBitsPos = Fake->COMStopBits[Index];
        Terminal->StopBits = static_cast<UINT8>(StopBitsList[Terminal->StopBitsPos].Value);
        Terminal->ParityPos = Fake->COMParity[Index];
        Terminal->Parity = static_cast<UINT8>(ParityList[Terminal->ParityPos].Value);
        Terminal->TerminalType = Fake->ComTerminalKind[Index];
        Terminal->FlowMode = Fake->ComFlowKind[Index];
        // FALSE is enough, as the path passed is the terminal's own; paths built from it later
        // then carry the new settings.
        UartNodeRefresh(Terminal->DevicePath, FALSE);
    }
}

// Names the first COM array that differs by its offset in the varstore. 0 means no difference,
// which works only while none of these arrays starts at offset 0.
UINT16 TerminalComChangedOffset(IN CONST BMM_FAKE_NV_DATA* Fake, IN CONST BMM_FAKE_NV_DATA* Saved) {
    static constexpr UINT16 kComOffsets[] = {
        offsetof(BMM_FAKE_NV_DATA, COMBaudRate),     offsetof(BMM_FAKE_NV_DATA, COMDataRate),
        offsetof(BMM_FAKE_NV_DATA, COMStopBits),     offsetof(BMM_FAKE_NV_DATA, COMParity),
        offsetof(BMM_FAKE_NV_DATA, ComTerminalKind), offsetof(BMM_FAKE_NV_DATA, ComFlowKind)};
    // Each array has one byte per terminal, so with two terminals two bytes are compared, and
    // bytes behind them cannot count as a change.
    const UINTN Count =
        TerminalMenu.MenuNumber < BMM_MAX_MENU_NUMBER ? TerminalMenu.MenuNumber : BMM_MAX_MENU_NUMBER;
    for (UINT16 Offset : kComOffsets) {
        if (CompareMem(reinterpret_cast<CONST UINT8*>(Fake) + Offset,
                       reinterpret_cast<CONST UINT8*>(Saved) + Offset, Count) != 0) {
            return Offset;
        }
    }
    return 0;
}

// A setting's question ID is its base plus the terminal's index: with OpenTerminal 2, the ID
// BMM_KEY_COM_BAUD_BASE + 2 gives TRUE.
BOOLEAN IsComSettingQuestion(IN EFI_QUESTION_ID QuestionId, IN UINTN OpenTerminal) {
    static constexpr EFI_QUESTION_ID kBases[] = {BMM_KEY_COM_BAUD_BASE,     BMM_KEY_COM_DATA_BASE,
                                                 BMM_KEY_COM_STOP_BASE,     BMM_KEY_COM_PARITY_BASE,
                                                 BMM_KEY_COM_TERMINAL_BASE, BMM_KEY_COM_FLOW_BASE};
    for (EFI_QUESTION_ID Base : kBases) {
        if (QuestionId == Base + OpenTerminal) {
            return TRUE;
        }
    }
    return FALSE;
}
