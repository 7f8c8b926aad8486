// HII packages and the internal forms representation (IFR), as the UEFI specification lays them out. Every
// structure here is stored in package lists that other modules and the HII database read, so all are packed.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstddef>

using EFI_HII_HANDLE = VOID*;
using EFI_STRING = CHAR16*;
using EFI_STRING_ID = UINT16;
using EFI_QUESTION_ID = UINT16;
using EFI_FORM_ID = UINT16;
using EFI_VARSTORE_ID = UINT16;
using EFI_DEFAULT_ID = UINT16;
using EFI_ANIMATION_ID = UINT16;
using EFI_IMAGE_ID = UINT16;

#pragma pack(push, 1)

// ---- Package lists and packages ----

struct EFI_HII_PACKAGE_LIST_HEADER {
    // Names the list as a whole, while the packages inside it are told apart by their own type.
    EFI_GUID PackageListGuid;
    // The smallest list, with no content, is 20 bytes of header plus a 4-byte end package, which
    // gives 24.
    UINT32 PackageLength; // the whole list including this header and the end package
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// One 32-bit word with the length in the low 24 bits and the type in the top byte: a forms package
// of 0x30 bytes is 0x02000030. A reader steps to the next package by adding Length to the address
// of this header, so a Length below 4 can't be valid.
struct EFI_HII_PACKAGE_HEADER {
    UINT32 Length : 24; // the whole package including this header
    UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// A wildcard for requests that list or export packages, not the type of a stored package.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Closes a package list. It is a bare header with Length 4, so the word reads 0xDF000004.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
// This value and the next bound a range of types set aside for the system firmware; they aren't
// two package types.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// String package header: the language is an ASCII RFC 4646 tag that fills the rest of the header.
struct EFI_HII_STRING_PACKAGE_HDR {
    EFI_HII_PACKAGE_HEADER Header;
    // Size of the header with the full language tag and its terminator. For "en-US" that is 46 + 6
    // = 52, so sizeof this structure, 47, must not be used in its place.
    UINT32 HdrSize;
    // Counted from the start of the package to the first string block.
    UINT32 StringInfoOffset;
    CHAR16 LanguageWindow[16];
    // String ID, within this package, of the printable name of the language.
    EFI_STRING_ID LanguageName;
    // Placeholder for the first character; the tag runs on past the end of the structure up to its
    // NUL.
    CHAR8 Language[1];
};
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// String blocks of a string package.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
// The block type byte is followed by NUL-terminated CHAR16 text. String IDs aren't stored: they
// count up from 1 as the blocks are walked, so inserting a block shifts the IDs of the strings
// after it.
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
// Advances the ID counter without giving text, which keeps later IDs in place. SKIP2 holds a
// 16-bit count and SKIP1 an 8-bit one.
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;

// ---- IFR opcode headers ----

struct EFI_IFR_OP_HEADER {
    UINT8 OpCode;
    // Seven bits limit an opcode to 127 bytes, and a larger value would be cut off silently.
    // Variable-length opcodes must add their trailing data here, because a parser finds the next
    // opcode by this length.
    UINT8 Length : 7; // the whole opcode including this header
    // Shares a byte with Length as its top bit: a form opcode of 6 bytes that opens a scope is
    // stored as 01 86.
    UINT8 Scope : 1;  // the opcode opens a scope that an END closes
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

// Both fields are IDs into the string packages of the same package list, with zero for no string.
struct EFI_IFR_STATEMENT_HEADER {
    EFI_STRING_ID Prompt;
    EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

struct EFI_IFR_QUESTION_HEADER {
    EFI_IFR_STATEMENT_HEADER Header;
    // Expressions and cross references name a question by this ID, so it has to be unique within
    // the form set and not zero.
    EFI_QUESTION_ID QuestionId;
    // Matches the VarStoreId of a variable store opcode; zero means the question has no storage.
    EFI_VARSTORE_ID VarStoreId;
    // Nothing here tells which member is valid: the kind of store behind VarStoreId decides.
    union {
        EFI_STRING_ID VarName; // name/value stores
        UINT16 VarOffset;      // buffer stores
    } VarStoreInfo;
    UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);

// Opcode numbers.
inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_IMAGE_OP = 0x04;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
// Placed inside the scope of a one-of or ordered list, one opcode for each choice.
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
// The condition comes first within the scope, followed by the statements it governs. The gray-out
// and disable conditions are built the same way.
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_LOCKED_OP = 0x0B;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_RESET_BUTTON_OP = 0x0D;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_REF_OP = 0x0F;
inline constexpr UINT8 EFI_IFR_NO_SUBMIT_IF_OP = 0x10;
inline constexpr UINT8 EFI_IFR_INCONSISTENT_IF_OP = 0x11;
// From here on many opcodes are parts of expressions. These are stored in postfix order and
// evaluated on a stack: operands push values, operators pop them and push the result.
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_EQ_ID_ID_OP = 0x13;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_LIST_OP = 0x14;
inline constexpr UINT8 EFI_IFR_AND_OP = 0x15;
inline constexpr UINT8 EFI_IFR_OR_OP = 0x16;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_RULE_OP = 0x18;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_DATE_OP = 0x1A;
inline constexpr UINT8 EFI_IFR_TIME_OP = 0x1B;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_REFRESH_OP = 0x1D;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_ANIMATION_OP = 0x1F;
inline constexpr UINT8 EFI_IFR_TO_LOWER_OP = 0x20;
inline constexpr UINT8 EFI_IFR_TO_UPPER_OP = 0x21;
inline constexpr UINT8 EFI_IFR_MAP_OP = 0x22;
inline constexpr UINT8 EFI_IFR_ORDERED_LIST_OP = 0x23;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
inline constexpr UINT8 EFI_IFR_VARSTORE_EFI_OP = 0x26;
inline constexpr UINT8 EFI_IFR_VARSTORE_DEVICE_OP = 0x27;
inline constexpr UINT8 EFI_IFR_VERSION_OP = 0x28;
// Closes the innermost open scope, so each opcode with Scope set needs one of its own.
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_MATCH_OP = 0x2A;
inline constexpr UINT8 EFI_IFR_GET_OP = 0x2B;
inline constexpr UINT8 EFI_IFR_SET_OP = 0x2C;
inline constexpr UINT8 EFI_IFR_READ_OP = 0x2D;
inline constexpr UINT8 EFI_IFR_WRITE_OP = 0x2E;
inline constexpr UINT8 EFI_IFR_EQUAL_OP = 0x2F;
inline constexpr UINT8 EFI_IFR_NOT_EQUAL_OP = 0x30;
inline constexpr UINT8 EFI_IFR_GREATER_THAN_OP = 0x31;
inline constexpr UINT8 EFI_IFR_GREATER_EQUAL_OP = 0x32;
inline constexpr UINT8 EFI_IFR_LESS_THAN_OP = 0x33;
inline constexpr UINT8 EFI_IFR_LESS_EQUAL_OP = 0x34;
inline constexpr UINT8 EFI_IFR_BITWISE_AND_OP = 0x35;
inline constexpr UINT8 EFI_IFR_BITWISE_OR_OP = 0x36;
inline constexpr UINT8 EFI_IFR_BITWISE_NOT_OP = 0x37;
inline constexpr UINT8 EFI_IFR_SHIFT_LEFT_OP = 0x38;
inline constexpr UINT8 EFI_IFR_SHIFT_RIGHT_OP = 0x39;
inline constexpr UINT8 EFI_IFR_ADD_OP = 0x3A;
// The right operand is pushed last: UINT8 7, UINT8 2, SUBTRACT yields 5. Order matters likewise
// for divide, modulo, shifts and the ordering comparisons.
inline constexpr UINT8 EFI_IFR_SUBTRACT_OP = 0x3B;
inline constexpr UINT8 EFI_IFR_MULTIPLY_OP = 0x3C;
inline constexpr UINT8 EFI_IFR_DIVIDE_OP = 0x3D;
inline constexpr UINT8 EFI_IFR_MODULO_OP = 0x3E;
inline constexpr UINT8 EFI_IFR_RULE_REF_OP = 0x3F;
inline constexpr UINT8 EFI_IFR_QUESTION_REF1_OP = 0x40;
inline constexpr UINT8 EFI_IFR_QUESTION_REF2_OP = 0x41;
// The constant follows the opcode header in the width named, so a UINT8 constant has Length 3 and
// a UINT64 one has Length 10.
inline constexpr UINT8 EFI_IFR_UINT8_OP = 0x42;
inline constexpr UINT8 EFI_IFR_UINT16_OP = 0x43;
inline constexpr UINT8 EFI_IFR_UINT32_OP = 0x44;
inline constexpr UINT8 EFI_IFR_UINT64_OP = 0x45;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_TO_UINT_OP = 0x48;
inline constexpr UINT8 EFI_IFR_TO_STRING_OP = 0x49;
inline constexpr UINT8 EFI_IFR_TO_BOOLEAN_OP = 0x4A;
inline constexpr UINT8 EFI_IFR_MID_OP = 0x4B;
inline constexpr UINT8 EFI_IFR_FIND_OP = 0x4C;
inline constexpr UINT8 EFI_IFR_TOKEN_OP = 0x4D;
inline constexpr UINT8 EFI_IFR_STRING_REF1_OP = 0x4E;
inline constexpr UINT8 EFI_IFR_STRING_REF2_OP = 0x4F;
inline constexpr UINT8 EFI_IFR_CONDITIONAL_OP = 0x50;
inline constexpr UINT8 EFI_IFR_QUESTION_REF3_OP = 0x51;
inline constexpr UINT8 EFI_IFR_ZERO_OP = 0x52;
inline constexpr UINT8 EFI_IFR_ONE_OP = 0x53;
inline constexpr UINT8 EFI_IFR_ONES_OP = 0x54;
inline constexpr UINT8 EFI_IFR_UNDEFINED_OP = 0x55;
inline constexpr UINT8 EFI_IFR_LENGTH_OP = 0x56;
inline constexpr UINT8 EFI_IFR_DUP_OP = 0x57;
inline constexpr UINT8 EFI_IFR_THIS_OP = 0x58;
inline constexpr UINT8 EFI_IFR_SPAN_OP = 0x59;
inline constexpr UINT8 EFI_IFR_VALUE_OP = 0x5A;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_FORM_MAP_OP = 0x5D;
inline constexpr UINT8 EFI_IFR_CATENATE_OP = 0x5E;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;
inline constexpr UINT8 EFI_IFR_SECURITY_OP = 0x60;
inline constexpr UINT8 EFI_IFR_MODAL_TAG_OP = 0x61;
inline constexpr UINT8 EFI_IFR_REFRESH_ID_OP = 0x62;
inline constexpr UINT8 EFI_IFR_WARNING_IF_OP = 0x63;
inline constexpr UINT8 EFI_IFR_MATCH2_OP = 0x64;

// Question flags.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
// Asks the browser to call the driver's configuration access callback for this question.
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;

// Check box flags, string flags and ordered-list flags.
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;
inline constexpr UINT8 EFI_IFR_STRING_MULTI_LINE = 0x01;
// Reuses bit values of the flags above. A flag byte can be read only together with the opcode it
// belongs to.
inline constexpr UINT8 EFI_IFR_UNIQUE_SET = 0x01;
inline constexpr UINT8 EFI_IFR_NO_EMPTY_SET = 0x02;

// Default stores.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_STANDARD = 0x0000;
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_MANUFACTURING = 0x0001;

// Numeric and one-of flags: bits 0-1 the value width, bits 4-5 how the value is shown (and whether it is
// signed).
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_1 = 0x00;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_2 = 0x01;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_4 = 0x02;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_8 = 0x03;
// Mask for the display code. Signed decimal is zero and can't be tested as a bit, so compare the
// masked value.
inline constexpr UINT8 EFI_IFR_DISPLAY = 0x30;
inline constexpr UINT8 EFI_IFR_DISPLAY_INT_DEC = 0x00;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_DEC = 0x10;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_HEX = 0x20;

// Value types of one-of options and defaults.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
// The value isn't in the opcode but comes from an expression nested in its scope.
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// One-of option flags.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10;
// Both default bits may be set on one option, giving 0x30, when it serves as standard and
// manufacturing default.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT_MFG = 0x20;

struct EFI_HII_TIME {
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
};
struct EFI_HII_DATE {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
};
// The largest member of the value union, at 2 + 2 + 16 + 2 = 22 bytes.
struct EFI_HII_REF {
    EFI_QUESTION_ID QuestionId;
    EFI_FORM_ID FormId;
    EFI_GUID FormSetGuid;
    EFI_STRING_ID DevicePath;
};

// Carries no tag of its own; the Type field beside it says which member holds the value.
union EFI_IFR_TYPE_VALUE {
    UINT8 u8;
    UINT16 u16;
    UINT32 u32;
    UINT64 u64;
    BOOLEAN b;
    EFI_HII_TIME time;
    EFI_HII_DATE date;
    EFI_STRING_ID string;
    EFI_HII_REF ref;
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);

// ---- Opcodes ----

struct EFI_IFR_FORM {
    EFI_IFR_OP_HEADER Header;
    EFI_FORM_ID FormId;
    EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6);

struct EFI_IFR_FORM_MAP {
    EFI_IFR_OP_HEADER Header;
    // Each record is an 18-byte pair of title string ID and method GUID, and Header.Length has to
    // include them.
    EFI_FORM_ID FormId; // one or more method records follow
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 4);

struct EFI_IFR_SUBTITLE {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_STATEMENT_HEADER Statement;
    UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);

struct EFI_IFR_TEXT {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_STATEMENT_HEADER Statement;
    EFI_STRING_ID TextTwo;
};
static_assert(sizeof(EFI_IFR_TEXT) == 8);

// The range of a one-of or numeric question, in the width its flags give.
template <typename T> struct EFI_IFR_RANGE {
    // The fields are unsigned, so with the signed display code a reader must convert them to the
    // signed type of the same width before comparing.
    T MinValue;
    T MaxValue;
    T Step;
};
// Its 24 bytes are the 64-bit case; narrower ranges take 3, 6 or 12.
union EFI_IFR_RANGE_DATA {
    EFI_IFR_RANGE<UINT8> u8;
    EFI_IFR_RANGE<UINT16> u16;
    EFI_IFR_RANGE<UINT32> u32;
    EFI_IFR_RANGE<UINT64> u64;
};
static_assert(sizeof(EFI_IFR_RANGE_DATA) == 24);

// Stored length is 14 plus three values: 17 bytes for a one-byte question, 38 for an eight-byte
// one. Using sizeof for Header.Length is right only for the widest case. EFI_IFR_NUMERIC is the
// same layout, told apart by OpCode.
struct EFI_IFR_ONE_OF {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    UINT8 Flags;
    // Which member applies follows from Flags & EFI_IFR_NUMERIC_SIZE.
    EFI_IFR_RANGE_DATA data; // only 3 x the value width is stored
};
static_assert(offsetof(EFI_IFR_ONE_OF, Flags) == 13);
static_assert(offsetof(EFI_IFR_ONE_OF, data) == 14);

using EFI_IFR_NUMERIC = EFI_IFR_ONE_OF;

struct EFI_IFR_CHECKBOX {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);

// Stored length is 6 plus the width of the value, so 7 for a UINT8 option and 10 for a UINT32 one.
// Reading the whole union from a short option would run into the next opcode.
struct EFI_IFR_ONE_OF_OPTION {
    EFI_IFR_OP_HEADER Header;
    EFI_STRING_ID Option;
    UINT8 Flags;
    UINT8 Type;
    EFI_IFR_TYPE_VALUE Value; // only the width of Type is stored
};
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);

struct EFI_IFR_ACTION {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    // String ID of a configuration string that is processed when the action is chosen.
    EFI_STRING_ID QuestionConfig;
};
static_assert(sizeof(EFI_IFR_ACTION) == 15);

// Form set: ClassGuid holds (Flags & 3) class GUIDs.
struct EFI_IFR_FORM_SET {
    EFI_IFR_OP_HEADER Header;
    EFI_GUID Guid;
    EFI_STRING_ID FormSetTitle;
    EFI_STRING_ID Help;
    // The low two bits count the class GUIDs placed right after this byte. With one of them
    // Header.Length is 23 + 16 = 39; the maximum of three gives 71.
    UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18);

// Cross references, from a form in this form set (REF) to a question in another form set on another device
// (REF4).
struct EFI_IFR_REF {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15);
struct EFI_IFR_REF2 {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    EFI_FORM_ID FormId;
    EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_REF2) == 17);
struct EFI_IFR_REF3 {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    EFI_FORM_ID FormId;
    EFI_QUESTION_ID QuestionId;
    EFI_GUID FormSetId;
};
static_assert(sizeof(EFI_IFR_REF3) == 33);
struct EFI_IFR_REF4 {
    EFI_IFR_OP_HEADER Header;
    EFI_IFR_QUESTION_HEADER Question;
    EFI_FORM_ID FormId;
    EFI_QUESTION_ID QuestionId;
    EFI_GUID FormSetId;
    // String ID of the device path in text form, not the path itself.
    EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_REF4) == 35);

// Buffer variable store: an ASCII name follows.
struct EFI_IFR_VARSTORE {
    EFI_IFR_OP_HEADER Header;
    EFI_GUID Guid;
    // Comes after the GUID here but before it in the two other store opcodes, so code can't read
    // the ID of an unknown store at one fixed offset.
    EFI_VARSTORE_ID VarStoreId;
    UINT16 Size;
    // First byte of the name. Header.Length is 22 plus the name and its NUL: "Setup" gives 28. The
    // 127-byte limit leaves room for 104 characters.
    UINT8 Name[1];
};
static_assert(offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18);
static_assert(offsetof(EFI_IFR_VARSTORE, Name) == 22);

struct EFI_IFR_VARSTORE_NAME_VALUE {
    EFI_IFR_OP_HEADER Header;
    EFI_VARSTORE_ID VarStoreId;
    EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20);

// UEFI variable store: an ASCII name follows.
struct EFI_IFR_VARSTORE_EFI {
    EFI_IFR_OP_HEADER Header;
    EFI_VARSTORE_ID VarStoreId;
    EFI_GUID Guid;
    // The attribute bits of the UEFI variable that backs the store, such as non-volatile or
    // runtime access.
    UINT32 Attributes;
    UINT16 Size;
    // Starts 4 bytes later than in EFI_IFR_VARSTORE because of Attributes, so "Setup" gives a
    // Header.Length of 26 + 6 = 32.
    UINT8 Name[1];
};
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, Size) == 24);
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);

// Always the bytes 29 02 when it opens no scope itself.
struct EFI_IFR_END {
    EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2);

struct EFI_IFR_GUID {
    EFI_IFR_OP_HEADER Header;
    // A parser that doesn't know the GUID can still skip the opcode by Header.Length. The data
    // after it can be at most 127 - 18 = 109 bytes.
    EFI_GUID Guid; // GUID-specific data follows
};
static_assert(sizeof(EFI_IFR_GUID) == 18);

#pragma pack(pop)
