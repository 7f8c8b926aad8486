// The boot maintenance manager's form package and strings (English, and French with the same texts), with
// the form, label and question ids the pages and the callback use.
#pragma once

#include "Library/BootMaintenanceManagerUiLib.h"
#include "Library/HiiPackageData.h"

#include <stddef.h>

// ---- Strings ----
inline constexpr EFI_STRING_ID BMM_STR_BLANK = 2;
// Ids count the places in BMM_STRINGS from 1, where the language's own name sits, so "NONE" in
// third place is 3. Moving a text or an id alone makes every id between the old and new place show
// the wrong string.
inline constexpr EFI_STRING_ID BMM_STR_NONE = 3;
inline constexpr EFI_STRING_ID BMM_STR_MISSING = 4;
inline constexpr EFI_STRING_ID BMM_STR_TITLE = 5;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_OPTIONS = 6;
inline constexpr EFI_STRING_ID BMM_STR_HELP = 7;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_OPTIONS_HELP = 8;
inline constexpr EFI_STRING_ID BMM_STR_DRIVER_OPTIONS = 9;
inline constexpr EFI_STRING_ID BMM_STR_DRIVER_OPTIONS_HELP = 10;
inline constexpr EFI_STRING_ID BMM_STR_ADD_BOOT = 11;
inline constexpr EFI_STRING_ID BMM_STR_ADD_BOOT_HELP = 12;
inline constexpr EFI_STRING_ID BMM_STR_DELETE_BOOT = 13;
// Serves as the help of both the boot delete and the boot order entries. The driver entries use
// BMM_STR_VALID_NEXT_BOOT instead, because a changed driver list only takes effect on the next
// boot.
inline constexpr EFI_STRING_ID BMM_STR_VALID_NOW = 14;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_ORDER = 15;
inline constexpr EFI_STRING_ID BMM_STR_ADD_DRIVER = 16;
inline constexpr EFI_STRING_ID BMM_STR_ADD_DRIVER_HELP = 17;
inline constexpr EFI_STRING_ID BMM_STR_DELETE_DRIVER = 18;
inline constexpr EFI_STRING_ID BMM_STR_DRIVER_ORDER = 19;
inline constexpr EFI_STRING_ID BMM_STR_VALID_NEXT_BOOT = 20;
inline constexpr EFI_STRING_ID BMM_STR_CONSOLE_OPTIONS = 21;
inline constexpr EFI_STRING_ID BMM_STR_CONSOLE_OPTIONS_HELP = 22;
inline constexpr EFI_STRING_ID BMM_STR_CON_IN = 23;
inline constexpr EFI_STRING_ID BMM_STR_CON_OUT = 24;
inline constexpr EFI_STRING_ID BMM_STR_ERR_OUT = 25;
inline constexpr EFI_STRING_ID BMM_STR_OUTPUT_MODE = 26;
inline constexpr EFI_STRING_ID BMM_STR_COM_PAGE = 27;
inline constexpr EFI_STRING_ID BMM_STR_CON_IN_HELP = 28;
inline constexpr EFI_STRING_ID BMM_STR_CON_OUT_HELP = 29;
inline constexpr EFI_STRING_ID BMM_STR_ERR_OUT_HELP = 30;
inline constexpr EFI_STRING_ID BMM_STR_OUTPUT_MODE_HELP = 31;
inline constexpr EFI_STRING_ID BMM_STR_COM_PAGE_HELP = 32;
inline constexpr EFI_STRING_ID BMM_STR_ADD_DRIVER_FILE = 33;
inline constexpr EFI_STRING_ID BMM_STR_ADD_DRIVER_HANDLE = 34;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_DESCRIPTION = 35;
inline constexpr EFI_STRING_ID BMM_STR_DRIVER_DESCRIPTION = 36;
inline constexpr EFI_STRING_ID BMM_STR_TIMEOUT = 37;
inline constexpr EFI_STRING_ID BMM_STR_TIMEOUT_HELP = 38;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_NEXT = 39;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_NEXT_HELP = 40;
inline constexpr EFI_STRING_ID BMM_STR_INPUT_DESCRIPTION = 41;
inline constexpr EFI_STRING_ID BMM_STR_RECONNECT = 42;
inline constexpr EFI_STRING_ID BMM_STR_COMMIT = 43;
inline constexpr EFI_STRING_ID BMM_STR_DISCARD = 44;
inline constexpr EFI_STRING_ID BMM_STR_SET_OUTPUT_MODE = 45;
inline constexpr EFI_STRING_ID BMM_STR_COM_ATTRIBUTES = 46;
inline constexpr EFI_STRING_ID BMM_STR_COM_TERMINAL = 47;
inline constexpr EFI_STRING_ID BMM_STR_COM_FLOW = 48;
inline constexpr EFI_STRING_ID BMM_STR_COM_BAUD = 49;
inline constexpr EFI_STRING_ID BMM_STR_COM_DATA = 50;
inline constexpr EFI_STRING_ID BMM_STR_COM_PARITY = 51;
inline constexpr EFI_STRING_ID BMM_STR_COM_STOP = 52;
// Base of a run of 19 texts, ids 53 to 71, with only the first one named. A rate's id is this base
// plus its place in the list: "9600" is fifth, so 53 + 4 = 57. Adding a rate moves every later id.
inline constexpr EFI_STRING_ID BMM_STR_BAUD_FIRST = 53;     // "115200" to "50"
// The id for a number of data bits is 72 + (bits - 5), so 8 bits gives 75, the last id before the
// parity run begins at 76.
inline constexpr EFI_STRING_ID BMM_STR_DATA_FIRST = 72;     // "5" to "8"
// Five texts, 76 to 80, in the order of EFI_PARITY_TYPE but without its leading DefaultParity.
// NoParity is 1 there and its text is 76, so an enum value needs 1 taken off before it is added to
// this base.
inline constexpr EFI_STRING_ID BMM_STR_PARITY_FIRST = 76;   // "None" to "Space"
// Three texts, 81 to 83, again in the UEFI enum's order without the default entry: OneStopBit is 1
// and maps to 81, TwoStopBits is 3 and maps to 83.
inline constexpr EFI_STRING_ID BMM_STR_STOP_FIRST = 81;     // "One" to "Two"
// Nine terminal names, 84 to 92. The run ends right before BMM_STR_GO_BACK, so a tenth name here
// would push up that id and all that follow.
inline constexpr EFI_STRING_ID BMM_STR_TERMINAL_FIRST = 84; // "PC_ANSI" to "SCO"
inline constexpr EFI_STRING_ID BMM_STR_GO_BACK = 93;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_FROM_FILE = 94;
inline constexpr EFI_STRING_ID BMM_STR_BOOT_FROM_FILE_HELP = 95;
inline constexpr EFI_STRING_ID BMM_STR_INPUT_DATA = 96;
inline constexpr EFI_STRING_ID BMM_STR_CHANGE_ORDER = 97;
inline constexpr EFI_STRING_ID BMM_STR_FLOW_HARDWARE = 98;
// Last id, equal to the number of texts in BMM_STRINGS. A new string is added most simply as id
// 100 with its text at the end of the macro, which leaves the existing ids alone. This "None" is
// separate from the parity "None" (76) and from "NONE" (3).
inline constexpr EFI_STRING_ID BMM_STR_FLOW_NONE = 99;

// ---- Forms (each generated page has a start label with its form id and the end label 0xFFFF) ----
inline constexpr EFI_FORM_ID BMM_FORM_MAIN = 0x1001;
// FileChosenForOption gets this id or BMM_FORM_DRIVER_DESCRIPTION as its PageId, builds the page
// and then opens it with SendForm. The two labels stand at the top of the form, so generated
// entries come above the fixed input fields and buttons.
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_DESCRIPTION = 0x1002;
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_DELETE = 0x1003;
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_ORDER = 0x1004;
// This page, the two setup pages and the console page are written out in full in kBmmForms. They
// carry no labels, so they offer no place to insert generated entries.
inline constexpr EFI_FORM_ID BMM_FORM_ADD_DRIVER = 0x1005;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_DELETE = 0x1006;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_ORDER = 0x1007;
inline constexpr EFI_FORM_ID BMM_FORM_CONSOLE = 0x1008;
inline constexpr EFI_FORM_ID BMM_FORM_CON_IN = 0x1009;
inline constexpr EFI_FORM_ID BMM_FORM_CON_OUT = 0x100A;
inline constexpr EFI_FORM_ID BMM_FORM_ERR_OUT = 0x100B;
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_ADD_SETUP = 0x100C;
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_ADD = 0x100D;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_DESCRIPTION = 0x100E;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_HANDLE = 0x100F;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_HANDLE_DESCRIPTION = 0x1010;
// The form ids have gaps, and a value in a gap is not always free: 0x1012 is the question
// BMM_KEY_TIMEOUT. Check both lists before taking a new form id, since bmm_forms::Open also uses
// the form id as a question id.
inline constexpr EFI_FORM_ID BMM_FORM_BOOT_SETUP = 0x1014;
inline constexpr EFI_FORM_ID BMM_FORM_DRIVER_SETUP = 0x1015;
inline constexpr EFI_FORM_ID BMM_FORM_COM_LIST = 0x1017;
inline constexpr EFI_FORM_ID BMM_FORM_COM_SETTINGS = 0x1018;
inline constexpr EFI_FORM_ID BMM_FORM_OUTPUT_MODE = 0x1021;

// The main page is the exception to the label rule: its start label is not its form id 0x1001 but
// this number, and its end label is 0xFFFD. Code that fills pages by form id must treat it
// separately.
inline constexpr UINT16 BMM_LABEL_MAIN_START = 0xFFFC;
inline constexpr UINT16 BMM_LABEL_MAIN_END = 0xFFFD;
// The same end number is on many forms, so it marks a place only together with a form id. A search
// through the whole package would stop at the first form that has it.
inline constexpr UINT16 BMM_LABEL_END = 0xFFFF;

// ---- Questions ----
inline constexpr EFI_QUESTION_ID BMM_KEY_RECONNECT = 0x0004;
// Has the same value as BMM_FORM_BOOT_DESCRIPTION. This is no clash, because no bmm_forms::Open
// entry leads to that form. The goto that carries this key targets the page it stands on, so the
// work is left to the callback and the browser has no other page to go to.
inline constexpr EFI_QUESTION_ID BMM_KEY_ADD_BOOT = 0x1002;
// Has the same value as BMM_FORM_DRIVER_DESCRIPTION. Its goto stands on the add-driver page but
// targets BMM_FORM_DRIVER_SETUP, so the user lands one level up once the callback is done.
inline constexpr EFI_QUESTION_ID BMM_KEY_ADD_DRIVER_FILE = 0x100E;
inline constexpr EFI_QUESTION_ID BMM_KEY_TIMEOUT = 0x1012;
inline constexpr EFI_QUESTION_ID BMM_KEY_COMMIT_PAGE = 0x110B;
inline constexpr EFI_QUESTION_ID BMM_KEY_DISCARD_PAGE = 0x110C;
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_FROM_FILE = 0x110D;
// Bound to NewBootLabel in the varstore, with a length of 6 to 75 characters. FileChosenForOption
// empties this field and NewBootData in both the working and the saved copy when BootEditFlag is
// 0, so a new option does not start with the previous one's text.
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_LABEL = 0x110F;
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_DATA = 0x1110;
// The driver twin of BMM_KEY_BOOT_LABEL, with the same length limits. Its fields are cleared under
// DriverEditFlag, so the boot and driver inputs do not disturb each other.
inline constexpr EFI_QUESTION_ID BMM_KEY_DRIVER_LABEL = 0x1111;
inline constexpr EFI_QUESTION_ID BMM_KEY_DRIVER_DATA = 0x1112;
// An action question stores no value, so the id is what tells the callback which button was
// pressed. That is why the boot and driver pages have separate commit and discard ids although
// their prompts are the same.
inline constexpr EFI_QUESTION_ID BMM_KEY_COMMIT_BOOT = 0x1113;
inline constexpr EFI_QUESTION_ID BMM_KEY_DISCARD_BOOT = 0x1114;
inline constexpr EFI_QUESTION_ID BMM_KEY_COMMIT_DRIVER = 0x1115;
inline constexpr EFI_QUESTION_ID BMM_KEY_DISCARD_DRIVER = 0x1116;
// Question of an action inside a suppress-if-true scope on the main page, so it is never shown. It
// gives that page a question with the callback flag while the space between its labels is still
// empty.
inline constexpr EFI_QUESTION_ID BMM_KEY_MAIN_OPEN = 0x1117;
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_NEXT = 0x1204;
// The three console lists have 100 ids each: 0x140E + 0x64 = 0x1472 and 0x1472 + 0x64 = 0x14D6.
// Entry i of a list has the id base + i, and an index of 100 would already belong to the next
// list.
inline constexpr EFI_QUESTION_ID BMM_KEY_CON_IN_BASE = 0x140E;
inline constexpr EFI_QUESTION_ID BMM_KEY_CON_OUT_BASE = 0x1472;
inline constexpr EFI_QUESTION_ID BMM_KEY_ERR_OUT_BASE = 0x14D6;
// Last id of the error output list, 0x14D6 + 99 = 0x1539, and so the inclusive upper end of all
// three console ranges together.
inline constexpr EFI_QUESTION_ID BMM_KEY_CONSOLE_LAST = 0x1539;
// The next base is 0x190 = 400 ids higher, and the driver order is followed by a gap of the same
// size before BMM_KEY_BOOT_DELETE_BASE.
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_ORDER = 0x153C;
inline constexpr EFI_QUESTION_ID BMM_KEY_DRIVER_ORDER = 0x16CC;
// Room for 100 ids before the driver delete range starts at 0x18C0. The entry's index is the id
// minus this base, so 0x185F is index 3.
inline constexpr EFI_QUESTION_ID BMM_KEY_BOOT_DELETE_BASE = 0x185C;
inline constexpr EFI_QUESTION_ID BMM_KEY_DRIVER_DELETE_BASE = 0x18C0;
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_BAUD_BASE = 0x19EC;
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_DATA_BASE = 0x1A50;
// The COM ranges are 100 ids apart, but stop bits come before parity here while the strings have
// parity first. Do not work out one order from the other.
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_STOP_BASE = 0x1AB4;
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_PARITY_BASE = 0x1B18;
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_TERMINAL_BASE = 0x1B7C;
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_FLOW_BASE = 0x1BE0;
inline constexpr EFI_QUESTION_ID BMM_KEY_OUTPUT_MODE = 0x1C64;
// Lies far above the other question ids, the highest of which is 0x1C64, so ids counted up from
// here do not run into them.
inline constexpr EFI_QUESTION_ID BMM_KEY_COM_TERMINAL_FIRST = 0x5000;

// IFR keeps a question's varstore offset in 16 bits, hence the cast, which would cut a larger
// offset without a warning. The offsets follow the layout of BMM_FAKE_NV_DATA, so moving a field
// moves its question along at the next build.
#define BMM_OFFSET(Field) static_cast<UINT16>(offsetof(BMM_FAKE_NV_DATA, Field))

namespace bmm_forms {

// A page with only its two labels.
constexpr auto LabelledForm(EFI_FORM_ID Form, EFI_STRING_ID Title) {
    // The start label repeats the form id, so code that knows the page also knows where to insert.
    // For BMM_FORM_BOOT_DELETE this gives form 0x1003, label 0x1003, label 0xFFFF and the end that
    // closes the form's scope.
    return IfrCat(IfrForm(Form, Title), IfrLabel(Form), IfrLabel(BMM_LABEL_END), IfrEnd());
}

// Flags are 0, so the browser changes page without calling the callback. Each use needs its own
// question id: the pages pass 1, 2, 3 and 5, because 4 is BMM_KEY_RECONNECT.
constexpr auto GoBack(EFI_QUESTION_ID Question) {
    return IfrGoto(BMM_FORM_MAIN, Question, BMM_STR_GO_BACK, BMM_STR_GO_BACK, 0);
}

// The form id is also the question id, so the callback can tell from the question which page is
// about to open. It also means that a form may have only one such entry in the form set, or two
// questions would share an id.
constexpr auto Open(EFI_FORM_ID Form, EFI_STRING_ID Prompt, EFI_STRING_ID Help) {
    return IfrGoto(Form, Form, Prompt, Help, EFI_IFR_FLAG_CALLBACK);
}

// The prompt also serves as the help text. The callback flag is what gives the button an effect,
// since the action has no storage and no target form.
constexpr auto Button(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt) {
    return IfrAction(Question, Prompt, Prompt, EFI_IFR_FLAG_CALLBACK);
}

} // namespace bmm_forms

// Opcodes nest by scope: each form, the suppress-if and the form set need their own IfrEnd. The
// main page has one end for the suppress-if and one for itself, and the very last end closes the
// form set. One too few would put the next form inside the previous one. The varstore is declared
// ahead of the forms whose questions refer to BMM_VARSTORE_ID.
inline constexpr auto kBmmForms = HiiFormsPackageData(
    IfrCat(IfrFormSet(gBootMaintFormSetGuid, BMM_STR_TITLE, BMM_STR_HELP, gBootMaintClassGuid),
           IfrDefaultStore(0, 0), IfrDefaultStore(0, 1),
           IfrVarStore(gBootMaintFormSetGuid, BMM_VARSTORE_ID, sizeof(BMM_FAKE_NV_DATA), "BmmData"),
           // the main page: its entries are built when it first opens
           IfrForm(BMM_FORM_MAIN, BMM_STR_TITLE), IfrSuppressIf(), IfrTrue(),
           IfrAction(BMM_KEY_MAIN_OPEN, BMM_STR_NONE, BMM_STR_NONE, EFI_IFR_FLAG_CALLBACK), IfrEnd(),
           IfrLabel(BMM_LABEL_MAIN_START), IfrLabel(BMM_LABEL_MAIN_END), IfrEnd(),
           // boot options
           IfrForm(BMM_FORM_BOOT_SETUP, BMM_STR_BOOT_OPTIONS), bmm_forms::GoBack(0x0001),
           IfrGoto(BMM_FORM_BOOT_SETUP, BMM_KEY_ADD_BOOT, BMM_STR_ADD_BOOT, BMM_STR_ADD_BOOT_HELP,
                   EFI_IFR_FLAG_CALLBACK),
           bmm_forms::Open(BMM_FORM_BOOT_DELETE, BMM_STR_DELETE_BOOT, BMM_STR_VALID_NOW),
           bmm_forms::Open(BMM_FORM_BOOT_ORDER, BMM_STR_BOOT_ORDER, BMM_STR_VALID_NOW), IfrEnd(),
           // driver options
           IfrForm(BMM_FORM_DRIVER_SETUP, BMM_STR_DRIVER_OPTIONS), bmm_forms::GoBack(0x0002),
           bmm_forms::Open(BMM_FORM_ADD_DRIVER, BMM_STR_ADD_DRIVER, BMM_STR_ADD_DRIVER_HELP),
           bmm_forms::Open(BMM_FORM_DRIVER_DELETE, BMM_STR_DELETE_DRIVER, BMM_STR_VALID_NEXT_BOOT),
           bmm_forms::Open(BMM_FORM_DRIVER_ORDER, BMM_STR_DRIVER_ORDER, BMM_STR_VALID_NEXT_BOOT), IfrEnd(),
           // the description of a new boot option
           IfrForm(BMM_FORM_BOOT_DESCRIPTION, BMM_STR_BOOT_DESCRIPTION), IfrLabel(BMM_FORM_BOOT_DESCRIPTION),
           IfrLabel(BMM_LABEL_END), IfrSubtitle(BMM_STR_BLANK),
           IfrString(BMM_KEY_BOOT_LABEL, BMM_STR_INPUT_DESCRIPTION, BMM_STR_INPUT_DESCRIPTION,
                     EFI_IFR_FLAG_CALLBACK, 6, 75, BMM_VARSTORE_ID, BMM_OFFSET(NewBootLabel)),
           IfrString(BMM_KEY_BOOT_DATA, BMM_STR_INPUT_DATA, BMM_STR_INPUT_DATA, EFI_IFR_FLAG_CALLBACK, 0, 120,
                     BMM_VARSTORE_ID, BMM_OFFSET(NewBootData)),
           IfrSubtitle(BMM_STR_BLANK), bmm_forms::Button(BMM_KEY_COMMIT_BOOT, BMM_STR_COMMIT),
           bmm_forms::Button(BMM_KEY_DISCARD_BOOT, BMM_STR_DISCARD), IfrEnd(),
           bmm_forms::LabelledForm(BMM_FORM_BOOT_DELETE, BMM_STR_DELETE_BOOT),
           bmm_forms::LabelledForm(BMM_FORM_BOOT_ORDER, BMM_STR_BOOT_ORDER),
           // adding a driver option
           IfrForm(BMM_FORM_ADD_DRIVER, BMM_STR_ADD_DRIVER), bmm_forms::GoBack(0x0003),
           IfrGoto(BMM_FORM_DRIVER_SETUP, BMM_KEY_ADD_DRIVER_FILE, BMM_STR_ADD_DRIVER_FILE,
                   BMM_STR_ADD_DRIVER_FILE, EFI_IFR_FLAG_CALLBACK),
           IfrEnd(),
           // the description of a new driver option
           IfrForm(BMM_FORM_DRIVER_DESCRIPTION, BMM_STR_DRIVER_DESCRIPTION),
           IfrLabel(BMM_FORM_DRIVER_DESCRIPTION), IfrLabel(BMM_LABEL_END), IfrSubtitle(BMM_STR_BLANK),
           IfrString(BMM_KEY_DRIVER_LABEL, BMM_STR_INPUT_DESCRIPTION, BMM_STR_INPUT_DESCRIPTION,
                     EFI_IFR_FLAG_CALLBACK, 6, 75, BMM_VARSTORE_ID, BMM_OFFSET(NewDriverLabel)),
           IfrString(BMM_KEY_DRIVER_DATA, BMM_STR_INPUT_DATA, BMM_STR_INPUT_DATA, EFI_IFR_FLAG_CALLBACK, 0,
                     120, BMM_VARSTORE_ID, BMM_OFFSET(NewDriverData)),
           IfrCheckBox(BMM_KEY_RECONNECT, BMM_STR_RECONNECT, BMM_STR_RECONNECT, 0, BMM_VARSTORE_ID,
                       BMM_OFFSET(ReconnectFlag), EFI_IFR_CHECKBOX_DEFAULT),
           IfrSubtitle(BMM_STR_BLANK), bmm_forms::Button(BMM_KEY_COMMIT_DRIVER, BMM_STR_COMMIT),
           bmm_forms::Button(BMM_KEY_DISCARD_DRIVER, BMM_STR_DISCARD), IfrEnd(),
           bmm_forms::LabelledForm(BMM_FORM_DRIVER_DELETE, BMM_STR_DELETE_DRIVER),
           bmm_forms::LabelledForm(BMM_FORM_DRIVER_ORDER, BMM_STR_DRIVER_ORDER),
           // consoles
           IfrForm(BMM_FORM_CONSOLE, BMM_STR_CONSOLE_OPTIONS), bmm_forms::GoBack(0x0005),
           bmm_forms::Open(BMM_FORM_CON_IN, BMM_STR_CON_IN, BMM_STR_CON_IN_HELP),
           bmm_forms::Open(BMM_FORM_CON_OUT, BMM_STR_CON_OUT, BMM_STR_CON_OUT_HELP),
           bmm_forms::Open(BMM_FORM_ERR_OUT, BMM_STR_ERR_OUT, BMM_STR_ERR_OUT_HELP),
           bmm_forms::Open(BMM_FORM_OUTPUT_MODE, BMM_STR_OUTPUT_MODE, BMM_STR_OUTPUT_MODE_HELP),
           bmm_forms::Open(BMM_FORM_COM_LIST, BMM_STR_COM_PAGE, BMM_STR_COM_PAGE_HELP), IfrEnd(),
           bmm_forms::LabelledForm(BMM_FORM_OUTPUT_MODE, BMM_STR_OUTPUT_MODE),
           bmm_forms::LabelledForm(BMM_FORM_COM_LIST, BMM_STR_COM_PAGE),
           bmm_forms::LabelledForm(BMM_FORM_COM_SETTINGS, BMM_STR_COM_ATTRIBUTES),
           bmm_forms::LabelledForm(BMM_FORM_BOOT_ADD_SETUP, BMM_STR_ADD_BOOT),
           bmm_forms::LabelledForm(BMM_FORM_BOOT_ADD, BMM_STR_ADD_BOOT),
           bmm_forms::LabelledForm(BMM_FORM_DRIVER_HANDLE, BMM_STR_ADD_DRIVER_HANDLE),
           bmm_forms::LabelledForm(BMM_FORM_DRIVER_HANDLE_DESCRIPTION, BMM_STR_ADD_DRIVER_HANDLE),
           bmm_forms::LabelledForm(BMM_FORM_CON_IN, BMM_STR_CON_IN),
           bmm_forms::LabelledForm(BMM_FORM_CON_OUT, BMM_STR_CON_OUT),
           bmm_forms::LabelledForm(BMM_FORM_ERR_OUT, BMM_STR_ERR_OUT), IfrEnd()));

// The place in this list is the string's id, with LanguageName as 1. A comma lost between two
// literals still compiles, because the compiler joins them into one text, and every later id is
// then off by one. An empty text such as the second must stay for the same reason.
#define BMM_STRINGS(LanguageName)                                                                            \
    LanguageName, u"", u"NONE", u"Missing String", u"Boot Maintenance Manager", u"Boot Options",             \
        u"This selection will take you to the Boot Maintenance Manager", u"Modify system boot options",      \
        u"Driver Options", u"Modify boot driver options", u"Add Boot Option",                                \
        u"Add EFI Application or Removable Fs as Boot Option", u"Delete Boot Option",                        \
        u"Will be valid immediately", u"Change Boot Order", u"Add Driver Option",                            \
        u"Add .EFI Driver as Driver Option", u"Delete Driver Option", u"Change Driver Order",                \
        u"Will be valid on next boot", u"Console Options", u"Modify system console options",                 \
        u"Console Input Device Select", u"Console Output Device Select",                                     \
        u"Console Standard Error Device Select", u"Console Output Mode Select", u"COM Attribute Setup Page", \
        u"Select Console Input Device", u"Select Console Output Device", u"Select Standard Error Device",    \
        u"Select Console Output Mode", u"Set the attributes of the serial terminals",                        \
        u"Add Driver Option Using File", u"Add Driver Option Using Handle",                                  \
        u"Modify Boot Option Description", u"Modify Driver Option Description", u"Auto Boot Time-out",       \
        u"Range: 0 to 65535 seconds, 0 means no wait, 65535 means waiting for key", u"Boot Next Value",      \
        u"Next boot use this boot option", u"Input the description", u"Load Option Reconnect",               \
        u"Commit Changes and Exit", u"Discard Changes and Exit", u"Set Console Output Mode",                 \
        u"Set COM Attributes", u"Set COM Terminal Type", u"Set COM Flow Control", u"Set COM Baud Rate",      \
        u"Set COM Data Bits", u"Set COM Parity", u"Set COM Stop Bits", u"115200", u"57600", u"38400",        \
        u"19200", u"9600", u"7200", u"4800", u"3600", u"2400", u"2000", u"1800", u"1200", u"600", u"300",    \
        u"150", u"134", u"110", u"75", u"50", u"5", u"6", u"7", u"8", u"None", u"Even", u"Odd", u"Mark",     \
        u"Space", u"One", u"One And A Half", u"Two", u"PC_ANSI", u"VT_100", u"VT_100_PLUS", u"VT_UTF8",      \
        u"TTY_TERM", u"LINUX", u"XTERM_R6", u"VT_400", u"SCO", u"Go Back To Main Page", u"Boot From File",   \
        u"Boot system from a file or device", u"Input Optional Data", u"Change the order", u"Hardware",      \
        u"None"

inline constexpr auto kBmmStrings =
    HiiPackageDataCat(HiiStringPackage("en-US", BMM_STRINGS(u"English")),
                      HiiStringPackage("fr-FR", BMM_STRINGS(u"Fran\u00E7ais")));

#undef BMM_STRINGS
