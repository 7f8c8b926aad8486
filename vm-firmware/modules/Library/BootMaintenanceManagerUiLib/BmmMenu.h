// The boot maintenance manager's menus: lists of entries, each with the context of its kind.
#pragma once

#include "Library/BaseLib.h"
#include "Library/BootMaintenanceManagerUiLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigAccess.h"
#include "Uefi/UefiInternalFormRepresentation.h"

inline constexpr UINTN BMM_MENU_SIGNATURE = 0x756E656D;       // "menu", first letter in the low byte
inline constexpr UINTN BMM_MENU_ENTRY_SIGNATURE = 0x72746E65; // "entr"

inline constexpr UINTN BMM_LOAD_CONTEXT_SELECT = 0;
inline constexpr UINTN BMM_CONSOLE_CONTEXT_SELECT = 1;

struct BMM_LOAD_CONTEXT {
    UINT8 BootNextMark;
    UINT8 ToDelete;
    UINT8 LegacyBbs;
    UINT32 Attributes;
    UINT16 FilePathListLength;
    CHAR16* Description;
    EFI_DEVICE_PATH_PROTOCOL* FilePathList;
    UINT8* OptionalData; // NULL when the option has none
    UINT32 OptionalDataSize;
};

// A console device: chosen when the console variable holds it.
struct BMM_CONSOLE_CONTEXT {
    UINT8 Chosen;
    UINT8 IsTerminalPath;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath;
};

inline constexpr UINTN BMM_TERMINAL_CONTEXT_SELECT = 5;

// A serial terminal: the line settings, their positions in the settings lists, the consoles it serves and
// its terminal type (an index into the terminal type GUIDs). FlowMode lives here only.
struct BMM_TERMINAL_CONTEXT {
    UINT64 BaudRate;
    UINT8 DataBits;
    UINT8 Parity;
    UINT8 StopBits;
    UINT8 BaudPos;
    UINT8 DataBitsPos;
    UINT8 ParityPos;
    UINT8 StopBitsPos;
    UINT8 FlowMode;
    UINT8 UsedAsConIn;
    UINT8 UsedAsConOut;
    UINT8 UsedAsErrOut;
    UINT8 TerminalType;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath; // the serial port's path, its UART node kept in step
};

struct BMM_MENU_ENTRY {
    UINTN Signature;
    ListLink Link;
    UINTN OptionNumber;
    CHAR16* DisplayString;
    CHAR16* HelpString;
    EFI_STRING_ID DisplayToken;
    EFI_STRING_ID HelpToken;
    UINTN ContextKind;
    VOID* ContextRef;
};

struct BMM_MENU {
    UINTN Signature;
    ListLink Head;
    UINTN MenuNumber;
};

inline constexpr UINTN BMM_CALLBACK_DATA_SIGNATURE = 0x6B636243; // "Cbck"

// The manager's record, one per FrontMenu run: the form set's handles, the pages in use and the two copies of
// the varstore (the working copy the browser edits and the copy saved at the last commit).
struct BMM_CALLBACK_DATA {
    UINTN Signature;
    EFI_HII_HANDLE BmmHiiHandle;
    EFI_HANDLE BmmDriverHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL BmmConfigAccess;
    EFI_FORM_BROWSER2_PROTOCOL* FormBrowser2;
    UINTN OpenTerminal;
    UINT16 CurrentPageId;
    UINT16 PreviousPageId;
    BOOLEAN AskSave;
    alignas(8) BMM_FAKE_NV_DATA BmmFakeNvData; // aligned: its string fields are read as CHAR16
    alignas(8) BMM_FAKE_NV_DATA BmmSavedNvData;
};

// The record of the running manager; NULL before the constructor and after the destructor. The menus give
// their entries string tokens in its package when it exists.
extern BMM_CALLBACK_DATA* gBmmCallback;

extern BMM_MENU BootOptionMenu;
extern BMM_MENU DriverOptionMenu;
extern BMM_MENU ConsoleInpMenu;
extern BMM_MENU ConsoleOutMenu;
extern BMM_MENU ConsoleErrMenu;
extern BMM_MENU TerminalMenu; // the serial terminals, by ascending COM port UID

// Frees pool that may not have been allocated.
VOID BmmPoolFreeIfSet(IN VOID* Buffer);

VOID BmmMenuInit(OUT BMM_MENU* Menu);
// Reads a global variable into pool (the caller frees it); NULL when absent or unreadable.
VOID* BmmGlobalVariableRead(IN CONST CHAR16* Name, OUT UINTN* Size);
// Frees an entry unlinked from its menu, with its context's copies.
VOID BmmMenuEntryDestroy(IN BMM_MENU_ENTRY* Entry);
// Destroys every entry of Menu and empties it.
VOID BmmMenuFree(IN OUT BMM_MENU* Menu);
// The entry at Index, or NULL when Index lies outside the menu.
BMM_MENU_ENTRY* BmmMenuEntryAt(IN BMM_MENU* Menu, IN UINTN Index);

// Rebuild BootOptionMenu from "BootOrder" (active, not hidden, valid options, paired with their records by
// option number) and DriverOptionMenu from "DriverOrder" (every valid option; invalid ones are skipped).
EFI_STATUS BmmBootMenuLoad();
EFI_STATUS BmmDriverMenuLoad();

// The path of the file chosen in the file explorer for a new option (the working load context's path).
extern EFI_DEVICE_PATH_PROTOCOL* gBmmChosenFilePath;

// Fill BootOptionOrder or DriverOptionOrder from the menu: option number + 1 per entry, at most 100, one
// entry per group of legacy options of one device type.
VOID BootOrderToNv(IN OUT BMM_FAKE_NV_DATA* Fake);
VOID DriverOrderToNv(IN OUT BMM_FAKE_NV_DATA* Fake);

// Writes every group of Fake that differs from Saved, in the group order of the commit; on success Saved
// becomes Fake. On failure the commit stops, *Progress points at the failing group's offset element in
// Configuration (or is NULL), the groups before stay written and Saved keeps what it held.
EFI_STATUS BmmCommit(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved,
                     IN CONST CHAR16* Configuration, OUT CONST CHAR16** Progress);

// Clears the delete boxes set but not marked in this visit, except on the delete page just left.
VOID UnmarkedDeletesClear(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved,
                          IN UINT16 PreviousPageId);

// The changed action of a question (browser action CHANGED) on the working and saved varstore copies;
// BooleanValue is the question's value for check boxes. *ActionRequest is set by the commit and discard
// buttons and left as it was otherwise.
// The question header of a question on the BmmData varstore, written at offset 2 of an opcode.
inline VOID BmmQuestionHeaderPut(UINT8* OpCode, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt,
                                 EFI_STRING_ID Help, UINT16 VarOffset, UINT8 Flags) {
    EFI_IFR_QUESTION_HEADER Question = {};
    Question.Header.Prompt = Prompt;
    Question.Header.Help = Help;
    Question.QuestionId = QuestionId;
    Question.VarStoreId = BMM_VARSTORE_ID;
    Question.VarStoreInfo.VarOffset = VarOffset;
    Question.Flags = Flags;
    for (UINTN Index = 0; Index < sizeof(Question); Index++) {
        OpCode[2 + Index] = reinterpret_cast<CONST UINT8*>(&Question)[Index];
    }
}

// The dynamic pages (between the page's label and 0xFFFF): the delete and order pages of boot and driver
// options and the console output mode page.
VOID BmmPageOpCodesCreate();
VOID BmmPageOpCodesFree();
VOID BmmDeletePageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId);
VOID BmmOrderPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId);
VOID BmmOutputModePageBuild(IN BMM_CALLBACK_DATA* Private);
// A page holding one subtitle with Text (the file an option is being added from), then its static content.
VOID BmmDescriptionPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId, IN CONST CHAR16* Text);

// The console menus: built from "ConInDev", "ConOutDev" and "ErrOutDev" (a menu whose list is absent stays
// as it was), each entry chosen when "ConIn", "ConOut" or "ErrOut" holds it; the selection arrays of the
// varstore filled from them and read back into them; the check boxes of a console page (0x1009, 0x100A or
// 0x100B); and the rewrite of console variable Console (0 "ConIn", 1 "ConOut", 2 "ErrOut") from the
// chosen entries, over the old value, deleting it only when nothing is chosen.
// A console variable or device list read into pool; NULL when absent or not a sound device path (the
// variables are outside input).
EFI_DEVICE_PATH_PROTOCOL* BmmConsolePathRead(IN CONST CHAR16* Name);
VOID BmmConsoleMenusLoad();
VOID BmmConsoleMenusFree();
VOID BmmConsoleSelectToNv(IN OUT BMM_FAKE_NV_DATA* Fake);
VOID BmmConsolePageBuild(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId, IN VOID* StartOpCodes);
VOID BmmConsolePageOpen(IN BMM_CALLBACK_DATA* Private, IN UINT16 PageId);
VOID BmmConsoleChecksFromNv(IN CONST BMM_FAKE_NV_DATA* Fake, IN EFI_QUESTION_ID QuestionId);
EFI_STATUS BmmConsoleVariableRewrite(IN UINTN Console);

// ---- Serial terminals ----
// The settings lists the COM page offers; a position in a list is what the varstore holds.
struct BMM_COM_SETTING {
    UINT64 Value;
    EFI_STRING_ID StringId;
};
inline constexpr UINTN BMM_BAUD_RATE_COUNT = 19;
inline constexpr UINTN BMM_DATA_BITS_COUNT = 4;
inline constexpr UINTN BMM_PARITY_COUNT = 5;
inline constexpr UINTN BMM_STOP_BITS_COUNT = 3;
inline constexpr UINTN BMM_TERMINAL_TYPE_COUNT = 9;
extern const BMM_COM_SETTING BaudRateList[BMM_BAUD_RATE_COUNT];
extern const BMM_COM_SETTING DataBitsList[BMM_DATA_BITS_COUNT];
extern const BMM_COM_SETTING ParityList[BMM_PARITY_COUNT];
extern const BMM_COM_SETTING StopBitsList[BMM_STOP_BITS_COUNT];
extern const EFI_GUID TerminalTypeGuid[BMM_TERMINAL_TYPE_COUNT];

// TRUE for an ACPI node of a COM port (PNP0501); its UID numbers the port.
BOOLEAN IsComPortNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node);
// The UID of the COM port node just before the first UART node of Handle's path; FALSE when there is none.
BOOLEAN ComPortUidGet(IN EFI_HANDLE Handle, OUT UINT32* Uid);
// TRUE when Path ends in a terminal node of a known type behind a UART node behind a COM port node.
BOOLEAN IsTerminalDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path);
// Builds the terminal list from the serial ports, the terminal flags from the console variables, and the
// console menus.
VOID TerminalListLoad();
VOID TerminalListFree();
// The terminal's path with the terminal node of TerminalTypeGuid[Type] appended (pool), or NULL.
EFI_DEVICE_PATH_PROTOCOL* TerminalDevicePathBuild(IN CONST BMM_TERMINAL_CONTEXT* Terminal, IN UINTN Type);
// Writes each terminal's line settings into the UART nodes of Path that follow its COM port node. With
// TerminalToo, stops at the first UART node and updates the terminal's own path as well.
VOID UartNodeRefresh(IN OUT EFI_DEVICE_PATH_PROTOCOL* Path, IN BOOLEAN TerminalToo);
// The six COM arrays from the terminal contexts, and back (the changed action of a COM question).
VOID TerminalComToNv(IN OUT BMM_FAKE_NV_DATA* Fake);
VOID TerminalComFromNv(IN CONST BMM_FAKE_NV_DATA* Fake);
// The offset of the first COM array in which some terminal's byte differs from Saved; 0 when none does.
UINT16 TerminalComChangedOffset(IN CONST BMM_FAKE_NV_DATA* Fake, IN CONST BMM_FAKE_NV_DATA* Saved);
// The COM list page (0x1017) and the settings page of terminal Terminal (0x1018).
VOID BmmComListPageBuild(IN BMM_CALLBACK_DATA* Private);
VOID BmmComSettingsPageBuild(IN BMM_CALLBACK_DATA* Private, IN UINTN Terminal);
// TRUE for the questions of the COM settings page of terminal OpenTerminal.
BOOLEAN IsComSettingQuestion(IN EFI_QUESTION_ID QuestionId, IN UINTN OpenTerminal);

// The setup text mode: OutputModeIndex becomes the first text mode of the console output whose size is the
// setup size; the field is left as it is when none matches.
VOID OutputModeToNv(IN OUT BMM_FAKE_NV_DATA* Fake);

// The handlers the file explorer calls with the chosen file: adding a boot option (page 0x1002) or a driver
// option (0x100E) through the description page, and booting the file at once.
BOOLEAN FileChosenForOption(IN EFI_DEVICE_PATH_PROTOCOL* FilePath, IN UINT16 PageId);
BOOLEAN EFIAPI BootFromFileHandler(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);
EFI_STATUS BmmScreenModeSwitch(IN BOOLEAN Setup);

VOID BmmChangedAction(IN OUT BMM_FAKE_NV_DATA* Fake, IN OUT BMM_FAKE_NV_DATA* Saved, IN UINT16 PreviousPageId,
                      IN EFI_QUESTION_ID QuestionId, IN BOOLEAN BooleanValue,
                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);
