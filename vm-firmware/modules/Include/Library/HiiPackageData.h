// Form and string packages written as constant data of a module: IFR opcodes and string packages are built
// at compile time from their fields, concatenated, and wrapped in the form HiiPackageListAdd takes (a
// 32-bit length counting itself, then one or more packages).
//
//   constexpr auto kForms = HiiFormsPackageData(IfrCat(IfrFormSet(kGuid, 2, 3, kClass), IfrForm(1, 2),
//                                                      IfrSubtitle(4), IfrEnd(), IfrEnd()));
//   constexpr auto kStrings = HiiPackageDataCat(HiiStringPackage("en-US", u"English", u"Title"),
//                                               HiiStringPackage("fr-FR", u"Français", u"Titre"));
//   HiiPackageListAdd(&kListGuid, DriverHandle, kForms.data(), kStrings.data(), NULL);
#pragma once

#include "Library/HiiLib.h"
#include "Uefi/UefiInternalFormRepresentation.h"

#include <array>
#include <cstddef>

namespace hii_data {

template <std::size_t N> using Bytes = std::array<UINT8, N>;

constexpr void Put16(UINT8* At, UINT16 Value) {
    At[0] = static_cast<UINT8>(Value);
    At[1] = static_cast<UINT8>(Value >> 8);
}

constexpr void Put32(UINT8* At, UINT32 Value) {
    for (int Index = 0; Index < 4; Index++) {
        At[Index] = static_cast<UINT8>(Value >> (8 * Index));
    }
}

constexpr void PutGuid(UINT8* At, const EFI_GUID& Guid) {
    Put32(At, Guid.Data1);
    Put16(At + 4, Guid.Data2);
    Put16(At + 6, Guid.Data3);
    for (int Index = 0; Index < 8; Index++) {
        At[8 + Index] = Guid.Data4[Index];
    }
}

// The opcode header: number, length (7 bits) and the scope bit.
template <std::size_t N> constexpr Bytes<N> OpCode(UINT8 Number, bool Scope) {
    static_assert(N >= 2 && N <= 0x7F, "an IFR opcode is 2 to 127 bytes");
    Bytes<N> Op{};
    Op[0] = Number;
    Op[1] = static_cast<UINT8>(N | (Scope ? 0x80 : 0));
    return Op;
}

} // namespace hii_data

// Concatenates byte arrays.
template <std::size_t... Ns>
constexpr hii_data::Bytes<(Ns + ... + 0)> IfrCat(const hii_data::Bytes<Ns>&... Parts) {
    hii_data::Bytes<(Ns + ... + 0)> Out{};
    std::size_t At = 0;
    (
        [&] {
            for (UINT8 Byte : Parts) {
                Out[At++] = Byte;
            }
        }(),
        ...);
    return Out;
}

// ---- Opcodes ----

// Form set with its class GUIDs (one to three); opens a scope.
template <typename... Classes>
constexpr hii_data::Bytes<23 + 16 * sizeof...(Classes)>
IfrFormSet(const EFI_GUID& Guid, EFI_STRING_ID Title, EFI_STRING_ID Help, const Classes&... ClassGuids) {
    static_assert(sizeof...(Classes) >= 1 && sizeof...(Classes) <= 3, "a form set has one to three classes");
    auto Op = hii_data::OpCode<23 + 16 * sizeof...(Classes)>(EFI_IFR_FORM_SET_OP, true);
    hii_data::PutGuid(&Op[2], Guid);
    hii_data::Put16(&Op[18], Title);
    hii_data::Put16(&Op[20], Help);
    Op[22] = static_cast<UINT8>(sizeof...(Classes));
    std::size_t At = 23;
    ((hii_data::PutGuid(&Op[At], ClassGuids), At += 16), ...);
    return Op;
}

constexpr hii_data::Bytes<6> IfrDefaultStore(EFI_STRING_ID Name, EFI_DEFAULT_ID Id) {
    auto Op = hii_data::OpCode<6>(EFI_IFR_DEFAULTSTORE_OP, false);
    hii_data::Put16(&Op[2], Name);
    hii_data::Put16(&Op[4], Id);
    return Op;
}

// Form; opens a scope.
constexpr hii_data::Bytes<6> IfrForm(EFI_FORM_ID Id, EFI_STRING_ID Title) {
    auto Op = hii_data::OpCode<6>(EFI_IFR_FORM_OP, true);
    hii_data::Put16(&Op[2], Id);
    hii_data::Put16(&Op[4], Title);
    return Op;
}

constexpr hii_data::Bytes<7> IfrSubtitle(EFI_STRING_ID Prompt, EFI_STRING_ID Help = 0, UINT8 Flags = 0) {
    auto Op = hii_data::OpCode<7>(EFI_IFR_SUBTITLE_OP, false);
    hii_data::Put16(&Op[2], Prompt);
    hii_data::Put16(&Op[4], Help);
    Op[6] = Flags;
    return Op;
}

constexpr hii_data::Bytes<15> IfrAction(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                        UINT8 QuestionFlags, EFI_STRING_ID Config = 0) {
    auto Op = hii_data::OpCode<15>(EFI_IFR_ACTION_OP, false);
    hii_data::Put16(&Op[2], Prompt);
    hii_data::Put16(&Op[4], Help);
    hii_data::Put16(&Op[6], Question);
    Op[12] = QuestionFlags;
    hii_data::Put16(&Op[13], Config);
    return Op;
}

namespace hii_data {

// The question header after the opcode header: prompt, help, question id, store and offset, flags.
template <std::size_t N>
constexpr void PutQuestion(Bytes<N>& Op, EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                           UINT8 QuestionFlags, EFI_VARSTORE_ID VarStore, UINT16 VarOffset) {
    Put16(&Op[2], Prompt);
    Put16(&Op[4], Help);
    Put16(&Op[6], Question);
    Put16(&Op[8], VarStore);
    Put16(&Op[10], VarOffset);
    Op[12] = QuestionFlags;
}

} // namespace hii_data

// A string question of MinSize to MaxSize characters, without storage unless VarStore is given.
constexpr hii_data::Bytes<16> IfrString(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                        UINT8 QuestionFlags, UINT8 MinSize, UINT8 MaxSize,
                                        EFI_VARSTORE_ID VarStore = 0, UINT16 VarOffset = 0) {
    auto Op = hii_data::OpCode<16>(EFI_IFR_STRING_OP, false);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    Op[13] = MinSize;
    Op[14] = MaxSize;
    return Op;
}

// A buffer variable store of Size bytes named by an ASCII name.
template <std::size_t L>
constexpr hii_data::Bytes<22 + L> IfrVarStore(const EFI_GUID& Guid, EFI_VARSTORE_ID Id, UINT16 Size,
                                              const char (&Name)[L]) {
    auto Op = hii_data::OpCode<22 + L>(EFI_IFR_VARSTORE_OP, false);
    hii_data::PutGuid(&Op[2], Guid);
    hii_data::Put16(&Op[18], Id);
    hii_data::Put16(&Op[20], Size);
    for (std::size_t Index = 0; Index < L; Index++) {
        Op[22 + Index] = static_cast<UINT8>(Name[Index]);
    }
    return Op;
}

// A goto to another form of the same form set.
constexpr hii_data::Bytes<15> IfrGoto(EFI_FORM_ID Form, EFI_QUESTION_ID Question, EFI_STRING_ID Prompt,
                                      EFI_STRING_ID Help, UINT8 QuestionFlags) {
    auto Op = hii_data::OpCode<15>(EFI_IFR_REF_OP, false);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, 0, 0);
    hii_data::Put16(&Op[13], Form);
    return Op;
}

// A check box on one byte of a buffer store; CheckBoxFlags 0x01 makes it on by default.
constexpr hii_data::Bytes<14> IfrCheckBox(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                          UINT8 QuestionFlags, EFI_VARSTORE_ID VarStore, UINT16 VarOffset,
                                          UINT8 CheckBoxFlags) {
    auto Op = hii_data::OpCode<14>(EFI_IFR_CHECKBOX_OP, false);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    Op[13] = CheckBoxFlags;
    return Op;
}

// A one-of question on a one-byte value; opens a scope for its options (IfrOneOfOption8) and its end.
constexpr hii_data::Bytes<17> IfrOneOf8(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                        UINT8 QuestionFlags, UINT8 OneOfFlags, EFI_VARSTORE_ID VarStore = 0,
                                        UINT16 VarOffset = 0) {
    auto Op = hii_data::OpCode<17>(EFI_IFR_ONE_OF_OP, true);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    Op[13] = static_cast<UINT8>((OneOfFlags & ~EFI_IFR_NUMERIC_SIZE) | EFI_IFR_NUMERIC_SIZE_1);
    return Op; // minimum, maximum and step stay zero
}

// An option of a one-byte one-of question; Flags EFI_IFR_OPTION_DEFAULT makes it the default.
constexpr hii_data::Bytes<7> IfrOneOfOption8(EFI_STRING_ID Option, UINT8 Flags, UINT8 Value) {
    auto Op = hii_data::OpCode<7>(EFI_IFR_ONE_OF_OPTION_OP, false);
    hii_data::Put16(&Op[2], Option);
    Op[4] = Flags;
    Op[5] = EFI_IFR_TYPE_NUM_SIZE_8;
    Op[6] = Value;
    return Op;
}

// A numeric question on an eight-byte value from Minimum to Maximum in steps of Step.
constexpr hii_data::Bytes<38> IfrNumeric64(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                           UINT8 QuestionFlags, UINT8 NumericFlags, UINT64 Minimum,
                                           UINT64 Maximum, UINT64 Step, EFI_VARSTORE_ID VarStore = 0,
                                           UINT16 VarOffset = 0) {
    auto Op = hii_data::OpCode<38>(EFI_IFR_NUMERIC_OP, false);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    Op[13] = static_cast<UINT8>((NumericFlags & ~EFI_IFR_NUMERIC_SIZE) | EFI_IFR_NUMERIC_SIZE_8);
    const UINT64 Data[3] = {Minimum, Maximum, Step};
    for (std::size_t Field = 0; Field < 3; Field++) {
        hii_data::Put32(&Op[14 + 8 * Field], static_cast<UINT32>(Data[Field]));
        hii_data::Put32(&Op[18 + 8 * Field], static_cast<UINT32>(Data[Field] >> 32));
    }
    return Op;
}

// A numeric question on a value of Size bytes (1, 2, 4 or 8) from Minimum to Maximum in steps of Step.
template <std::size_t Size>
constexpr hii_data::Bytes<14 + 3 * Size>
IfrNumericSized(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                UINT8 NumericFlags, UINT64 Minimum, UINT64 Maximum, UINT64 Step, EFI_VARSTORE_ID VarStore = 0,
                UINT16 VarOffset = 0) {
    static_assert(Size == 1 || Size == 2 || Size == 4 || Size == 8);
    auto Op = hii_data::OpCode<14 + 3 * Size>(EFI_IFR_NUMERIC_OP, false);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    const UINT8 SizeFlag = Size == 1   ? EFI_IFR_NUMERIC_SIZE_1
                           : Size == 2 ? EFI_IFR_NUMERIC_SIZE_2
                           : Size == 4 ? EFI_IFR_NUMERIC_SIZE_4
                                       : EFI_IFR_NUMERIC_SIZE_8;
    Op[13] = static_cast<UINT8>((NumericFlags & ~EFI_IFR_NUMERIC_SIZE) | SizeFlag);
    const UINT64 Data[3] = {Minimum, Maximum, Step};
    for (std::size_t Field = 0; Field < 3; Field++) {
        for (std::size_t Byte = 0; Byte < Size; Byte++) {
            Op[14 + Size * Field + Byte] = static_cast<UINT8>(Data[Field] >> (8 * Byte));
        }
    }
    return Op;
}

// A numeric question on a one-byte value from Minimum to Maximum in steps of Step.
constexpr hii_data::Bytes<17> IfrNumeric8(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                          UINT8 QuestionFlags, UINT8 NumericFlags, UINT8 Minimum,
                                          UINT8 Maximum, UINT8 Step, EFI_VARSTORE_ID VarStore = 0,
                                          UINT16 VarOffset = 0) {
    return IfrNumericSized<1>(Question, Prompt, Help, QuestionFlags, NumericFlags, Minimum, Maximum, Step,
                              VarStore, VarOffset);
}

// A numeric question on a two-byte value from Minimum to Maximum in steps of Step.
constexpr hii_data::Bytes<20> IfrNumeric16(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                           UINT8 QuestionFlags, UINT8 NumericFlags, UINT16 Minimum,
                                           UINT16 Maximum, UINT16 Step, EFI_VARSTORE_ID VarStore = 0,
                                           UINT16 VarOffset = 0) {
    return IfrNumericSized<2>(Question, Prompt, Help, QuestionFlags, NumericFlags, Minimum, Maximum, Step,
                              VarStore, VarOffset);
}

// A one-of question on an eight-byte value; opens a scope for its options (IfrOneOfOption64) and its end.
constexpr hii_data::Bytes<38> IfrOneOf64(EFI_QUESTION_ID Question, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                                         UINT8 QuestionFlags, EFI_VARSTORE_ID VarStore = 0,
                                         UINT16 VarOffset = 0) {
    auto Op = hii_data::OpCode<38>(EFI_IFR_ONE_OF_OP, true);
    hii_data::PutQuestion(Op, Question, Prompt, Help, QuestionFlags, VarStore, VarOffset);
    Op[13] = EFI_IFR_NUMERIC_SIZE_8;
    return Op; // minimum, maximum and step stay zero
}

// An option of an eight-byte one-of question.
constexpr hii_data::Bytes<14> IfrOneOfOption64(EFI_STRING_ID Option, UINT8 Flags, UINT64 Value) {
    auto Op = hii_data::OpCode<14>(EFI_IFR_ONE_OF_OPTION_OP, false);
    hii_data::Put16(&Op[2], Option);
    Op[4] = Flags;
    Op[5] = EFI_IFR_TYPE_NUM_SIZE_64;
    hii_data::Put32(&Op[6], static_cast<UINT32>(Value));
    hii_data::Put32(&Op[10], static_cast<UINT32>(Value >> 32));
    return Op;
}

// A text statement: prompt, help and the value shown beside the prompt.
constexpr hii_data::Bytes<8> IfrText(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID Text) {
    auto Op = hii_data::OpCode<8>(EFI_IFR_TEXT_OP, false);
    hii_data::Put16(&Op[2], Prompt);
    hii_data::Put16(&Op[4], Help);
    hii_data::Put16(&Op[6], Text);
    return Op;
}

// A UEFI variable store: the variable of that name and vendor GUID, Size bytes, written with Attributes.
template <std::size_t L>
constexpr hii_data::Bytes<26 + L> IfrVarStoreEfi(const EFI_GUID& Guid, EFI_VARSTORE_ID Id, UINT32 Attributes,
                                                 UINT16 Size, const char (&Name)[L]) {
    auto Op = hii_data::OpCode<26 + L>(EFI_IFR_VARSTORE_EFI_OP, false);
    hii_data::Put16(&Op[2], Id);
    hii_data::PutGuid(&Op[4], Guid);
    hii_data::Put32(&Op[20], Attributes);
    hii_data::Put16(&Op[24], Size);
    for (std::size_t Index = 0; Index < L; Index++) {
        Op[26 + Index] = static_cast<UINT8>(Name[Index]);
    }
    return Op;
}

// A Boolean default of a question (inside the question's scope).
constexpr hii_data::Bytes<6> IfrDefaultBoolean(EFI_DEFAULT_ID Id, BOOLEAN Value) {
    auto Op = hii_data::OpCode<6>(EFI_IFR_DEFAULT_OP, false);
    hii_data::Put16(&Op[2], Id);
    Op[4] = EFI_IFR_TYPE_BOOLEAN;
    Op[5] = Value ? 1 : 0;
    return Op;
}

// An opcode with its scope bit set (its END follows what it holds).
template <std::size_t N> constexpr hii_data::Bytes<N> IfrScoped(hii_data::Bytes<N> Op) {
    Op[1] = static_cast<UINT8>(Op[1] | 0x80);
    return Op;
}

// ---- Expressions ----

// TRUE when the question's value equals Value.
constexpr hii_data::Bytes<6> IfrEqIdVal(EFI_QUESTION_ID Question, UINT16 Value) {
    auto Op = hii_data::OpCode<6>(EFI_IFR_EQ_ID_VAL_OP, false);
    hii_data::Put16(&Op[2], Question);
    hii_data::Put16(&Op[4], Value);
    return Op;
}

// The question's value.
constexpr hii_data::Bytes<4> IfrQuestionRef1(EFI_QUESTION_ID Question) {
    auto Op = hii_data::OpCode<4>(EFI_IFR_QUESTION_REF1_OP, false);
    hii_data::Put16(&Op[2], Question);
    return Op;
}

constexpr hii_data::Bytes<10> IfrUint64(UINT64 Value) {
    auto Op = hii_data::OpCode<10>(EFI_IFR_UINT64_OP, false);
    hii_data::Put32(&Op[2], static_cast<UINT32>(Value));
    hii_data::Put32(&Op[6], static_cast<UINT32>(Value >> 32));
    return Op;
}

constexpr hii_data::Bytes<2> IfrEqual() {
    return hii_data::OpCode<2>(EFI_IFR_EQUAL_OP, false);
}

constexpr hii_data::Bytes<2> IfrNot() {
    return hii_data::OpCode<2>(EFI_IFR_NOT_OP, false);
}

constexpr hii_data::Bytes<2> IfrOr() {
    return hii_data::OpCode<2>(EFI_IFR_OR_OP, false);
}

// Suppress-if; opens a scope holding the condition, then the statements it hides.
constexpr hii_data::Bytes<2> IfrSuppressIf() {
    return hii_data::OpCode<2>(EFI_IFR_SUPPRESS_IF_OP, true);
}

// Grey-out-if; opens a scope holding the condition, then the statements it greys out.
constexpr hii_data::Bytes<2> IfrGrayOutIf() {
    return hii_data::OpCode<2>(EFI_IFR_GRAY_OUT_IF_OP, true);
}

constexpr hii_data::Bytes<2> IfrTrue() {
    return hii_data::OpCode<2>(EFI_IFR_TRUE_OP, false);
}

constexpr hii_data::Bytes<2> IfrEnd() {
    return hii_data::OpCode<2>(EFI_IFR_END_OP, false);
}

// The label between which generated content is spliced (HiiFormUpdate).
constexpr hii_data::Bytes<21> IfrLabel(UINT16 Number) {
    auto Op = hii_data::OpCode<21>(EFI_IFR_GUID_OP, false);
    hii_data::PutGuid(&Op[2], gHiiLabelGuid);
    Op[18] = HII_LABEL_EXTEND_OPCODE;
    hii_data::Put16(&Op[19], Number);
    return Op;
}

// A banner line of a form: a GUID opcode with the label GUID, extension kind 1, the string, the line and the
// alignment (0 left, 1 centre, 2 right).
inline constexpr UINT8 HII_BANNER_EXTEND_OPCODE = 0x01;
inline constexpr UINT8 HII_BANNER_ALIGN_LEFT = 0;
inline constexpr UINT8 HII_BANNER_ALIGN_CENTER = 1;
inline constexpr UINT8 HII_BANNER_ALIGN_RIGHT = 2;

constexpr hii_data::Bytes<24> IfrBanner(EFI_STRING_ID Title, UINT16 LineNumber, UINT8 Alignment) {
    auto Op = hii_data::OpCode<24>(EFI_IFR_GUID_OP, false);
    hii_data::PutGuid(&Op[2], gHiiLabelGuid);
    Op[18] = HII_BANNER_EXTEND_OPCODE;
    hii_data::Put16(&Op[19], Title);
    hii_data::Put16(&Op[21], LineNumber);
    Op[23] = Alignment;
    return Op;
}

// ---- Packages ----

// A forms package holding the IFR, with the 32-bit length prefix.
template <std::size_t N> constexpr hii_data::Bytes<N + 8> HiiFormsPackageData(const hii_data::Bytes<N>& Ifr) {
    hii_data::Bytes<N + 8> Out{};
    hii_data::Put32(&Out[0], static_cast<UINT32>(N + 8));
    hii_data::Put32(&Out[4], static_cast<UINT32>(N + 4) | (UINT32{EFI_HII_PACKAGE_FORMS} << 24));
    for (std::size_t Index = 0; Index < N; Index++) {
        Out[8 + Index] = Ifr[Index];
    }
    return Out;
}

// A string package of one language: string i of the list gets id i + 1; string 1 names the language.
template <std::size_t L, std::size_t... Ns>
constexpr hii_data::Bytes<46 + L + ((1 + 2 * Ns) + ... + 0) + 1>
HiiStringPackage(const char (&Language)[L], const char16_t (&... Strings)[Ns]) {
    constexpr std::size_t HeaderSize = 46 + L;
    constexpr std::size_t Size = HeaderSize + ((1 + 2 * Ns) + ... + 0) + 1;
    static_assert(Size < 0x1000000, "a package length has 24 bits");
    hii_data::Bytes<Size> Out{};
    hii_data::Put32(&Out[0], static_cast<UINT32>(Size) | (UINT32{EFI_HII_PACKAGE_STRINGS} << 24));
    hii_data::Put32(&Out[4], static_cast<UINT32>(HeaderSize));
    hii_data::Put32(&Out[8], static_cast<UINT32>(HeaderSize));
    hii_data::Put16(&Out[44], 1);
    for (std::size_t Index = 0; Index < L; Index++) {
        Out[46 + Index] = static_cast<UINT8>(Language[Index]);
    }
    std::size_t At = HeaderSize;
    (
        [&] {
            Out[At++] = EFI_HII_SIBT_STRING_UCS2;
            for (char16_t Character : Strings) {
                hii_data::Put16(&Out[At], static_cast<UINT16>(Character));
                At += 2;
            }
        }(),
        ...);
    Out[At] = EFI_HII_SIBT_END;
    return Out;
}

// Packages one after another, with the 32-bit length prefix of HiiPackageListAdd.
template <std::size_t... Ns>
constexpr hii_data::Bytes<4 + (Ns + ... + 0)> HiiPackageDataCat(const hii_data::Bytes<Ns>&... Packages) {
    hii_data::Bytes<4 + (Ns + ... + 0)> Out{};
    hii_data::Put32(&Out[0], static_cast<UINT32>(4 + (Ns + ... + 0)));
    std::size_t At = 4;
    (
        [&] {
            for (UINT8 Byte : Packages) {
                Out[At++] = Byte;
            }
        }(),
        ...);
    return Out;
}
