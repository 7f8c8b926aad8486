// The form sets of a forms package as the form browser stand-in works with them: forms, their statements and
// questions with the conditions around them (suppress-if, grey-out-if, disable-if), one-of options,
// defaults, value checks (inconsistent-if, no-submit-if, warning-if), banner lines, and the variable stores.
// Expressions stay as their opcodes (in the IFR's postfix order) and are evaluated when the form is shown
// (ifr_expression.h). The package comes from other modules, so the parser is bounded everywhere and refuses
// malformed IFR with a reason.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simvm::hii {

// One expression: its opcodes, each with its header, in the order the IFR gives them.
struct IfrExpression {
    std::vector<std::vector<std::uint8_t>> ops;
};

enum class ConditionKind { Suppress, GreyOut, Disable };

struct IfrCondition {
    ConditionKind kind;
    std::size_t expression; // index into IfrFormSet::expressions
};

enum class CheckKind { Inconsistent, NoSubmit, Warning };

struct IfrCheck {
    CheckKind kind;
    EFI_STRING_ID message = 0;
    std::uint8_t timeout = 0; // warning-if only
    std::size_t expression;
};

struct IfrOption {
    EFI_STRING_ID text = 0;
    std::uint8_t flags = 0;
    std::uint8_t type = 0;
    std::uint64_t value = 0;
    std::vector<IfrCondition> conditions; // those opened inside the question
};

struct IfrDefault {
    EFI_DEFAULT_ID id = 0;
    std::uint8_t type = 0;
    std::uint64_t value = 0;
    std::optional<std::size_t> expression; // a default given by a value expression
};

enum class StoreKind { Buffer, Variable, NameValue };

struct IfrVarStore {
    StoreKind kind = StoreKind::Buffer;
    EFI_VARSTORE_ID id = 0;
    EFI_GUID guid{};
    std::u16string name;
    std::uint16_t size = 0;
    std::uint32_t attributes = 0; // UEFI variable stores
};

struct IfrBannerLine {
    EFI_STRING_ID text = 0;
    std::uint16_t line = 0;
    std::uint8_t alignment = 0; // 0 left, 1 centre, 2 right
};

// A statement of a form: a subtitle, a text, or a question.
struct IfrStatement {
    std::uint8_t opcode = 0;
    EFI_STRING_ID prompt = 0;
    EFI_STRING_ID help = 0;
    unsigned depth = 0; // subtitles with scope around it (groups), for indentation

    // Questions (is_question): the question header.
    bool is_question = false;
    EFI_QUESTION_ID question_id = 0;
    EFI_VARSTORE_ID varstore = 0;
    std::uint16_t var_offset = 0; // or the name's string id for name/value stores
    std::uint8_t question_flags = 0;

    // One-of, numeric, check box, string, ordered list and subtitle flags.
    std::uint8_t flags = 0;
    // One-of and numeric: the range in the value's width; string: the size in characters; ordered list: the
    // number of entries (maximum).
    std::uint64_t minimum = 0;
    std::uint64_t maximum = 0;
    std::uint64_t step = 0;

    EFI_STRING_ID text_two = 0;        // text
    EFI_STRING_ID question_config = 0; // action
    EFI_DEFAULT_ID reset_default = 0;  // reset button

    // Goto: 1 = REF (form), 2 = REF2 (+ question), 3 = REF3 (+ form set), 4 = REF4 (+ device path), 5 = REF5
    // (the target is the question's value).
    unsigned ref_kind = 0;
    EFI_FORM_ID ref_form = 0;
    EFI_QUESTION_ID ref_question = 0;
    EFI_GUID ref_form_set{};
    EFI_STRING_ID ref_device_path = 0;

    std::vector<IfrOption> options;
    std::vector<IfrDefault> defaults;
    std::vector<IfrCheck> checks;
    std::vector<IfrCondition> conditions; // from the outermost in
};

struct IfrForm {
    EFI_FORM_ID id = 0;
    EFI_STRING_ID title = 0;
    std::vector<IfrStatement> statements;
    std::vector<IfrBannerLine> banner;
};

struct IfrFormSet {
    EFI_GUID guid{};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    std::vector<EFI_GUID> classes;
    std::vector<IfrVarStore> stores;
    std::vector<EFI_DEFAULT_ID> default_stores;
    std::vector<IfrForm> forms;
    std::vector<IfrExpression> expressions;
    std::vector<std::pair<std::uint8_t, std::size_t>> rules; // rule id -> expression

    const IfrForm* Form(EFI_FORM_ID id) const; // id 0: the first form
    const IfrVarStore* Store(EFI_VARSTORE_ID id) const;
    // The question anywhere in the form set.
    const IfrStatement* Question(EFI_QUESTION_ID id) const;
};

struct IfrParseResult {
    std::vector<IfrFormSet> form_sets;
    std::string error; // empty when the package was well formed
};

// The form sets of one forms package (with its package header).
IfrParseResult ParseFormSets(const std::vector<std::uint8_t>& forms_package);

// Whether an opcode belongs to an expression.
bool IsExpressionOpCode(std::uint8_t opcode);

// The bytes of a value of the given type (one-of options, defaults): 1, 2, 4 or 8; 1 for boolean; 0 for
// others.
std::size_t IfrValueWidth(std::uint8_t type);

} // namespace simvm::hii
