// The browser's reading of form sets and its expressions: malformed IFR is refused with a reason, conditions
// and options land where the IFR puts them, class GUIDs are read only inside their opcode, and expressions
// give the values the UEFI specification defines (Undefined where an operand does not fit).
#include "hii/ifr_expression.h"
#include "hii/ifr_form_set.h"
#include "hii/tests/hii_test_support.h"
#include "hii/tests/ifr_builder.h"

#include <gtest/gtest.h>

#include <map>

namespace simvm::hii {
namespace {

using namespace testing;

const EFI_GUID kSet = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Differs from kSet, so the class comparison below cannot succeed on the form set's own GUID.
const EFI_GUID kClass = {0xE58809F8, 0xFBC1, 0x48E2, {0x88, 0x3A, 0xA3, 0x0F, 0xDC, 0x4B, 0x44, 0x1E}};

IfrParseResult Parse(const Bytes& ifr) {
    return ParseFormSets(FormsPackage(ifr));
}

// A refusal must give both an error text and no form sets, so that nothing read before the bad
// opcode is left in the result.
TEST(IfrFormSet, MalformedPackagesAreRefusedWithAReason) {
    const Bytes set = FormSet(kSet, 1, 2);
    // The rows that need counting: a length of 0 would keep a reader on the same opcode for good;
    // 0x86 announces six bytes with a scope where three are given; the numeric is 15 bytes long
    // and its size bits, 3, ask for three limits of 8 bytes, though one byte is left after them.
    // The set built above leaves its scope open, so rows that should fail for another reason close
    // it with End().
    struct Case {
        const char* what;
        Bytes package;
    } cases[] = {
        {"shorter than its header", {1, 0}},
        {"length past the bytes", Package(EFI_HII_PACKAGE_FORMS, {}) /* fixed below */},
        {"an opcode of length 0", FormsPackage(Cat({set, Bytes{EFI_IFR_FORM_OP, 0}}))},
        {"an opcode past the package", FormsPackage(Cat({set, Bytes{EFI_IFR_FORM_OP, 0x86, 1}}))},
        {"an END without a scope", FormsPackage(Cat({set, End(), End()}))},
        {"a statement outside a form", FormsPackage(Cat({set, Subtitle(1), End()}))},
        {"an opcode outside a form set", FormsPackage(Form(1, 2))},
        {"a question on an undeclared store",
         FormsPackage(Cat({set, Form(1, 2), CheckBox(1, 7, 0, 1, 0, 0), End(), End()}))},
        {"a range past its opcode",
         FormsPackage(
             Cat({set, Form(1, 2), Bytes{EFI_IFR_NUMERIC_OP, 15, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 0},
                  End(), End()}))},
        {"a form set inside a form set", FormsPackage(Cat({set, set, End(), End()}))},
    };
    cases[1].package[0] = 0x40; // announces 64 bytes, holds 4
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseFormSets(c.package).error.empty()) << c.what;
        EXPECT_TRUE(ParseFormSets(c.package).form_sets.empty()) << c.what;
    }
}

TEST(IfrFormSet, OnlyClassGuidsInsideTheOpcodeAreRead) {
    Bytes set = FormSet(kSet, 1, 2, {kClass});
    // Byte 22 is the flags byte, after the header (2), the GUID (16), title (2) and help (2). The
    // opcode's length stays 23 + 16 = 39 bytes, which holds one class GUID, so reading three would
    // run into the END and beyond.
    set[22] = 3; // the flags announce three class GUIDs
    const auto result = Parse(Cat({set, End()}));
    ASSERT_TRUE(result.error.empty()) << result.error;
    // Stops the test on failure, because the lines below index the first form set.
    ASSERT_EQ(result.form_sets.size(), 1u);
    EXPECT_EQ(result.form_sets[0].classes.size(), 1u);
    EXPECT_EQ(std::memcmp(&result.form_sets[0].classes[0], &kClass, sizeof(EFI_GUID)), 0);
}

TEST(IfrFormSet, ConditionsOptionsDefaultsAndChecksLandOnTheirStatements) {
    // Eight scopes are open in turn: form set, form, suppress, grey-out, subtitle, one-of, and
    // inside the one-of a suppress and an inconsistent-if. The first End() closes the inner
    // suppress before the default. The seven at the bottom close the inconsistent-if, one-of,
    // subtitle, grey-out, suppress, form and form set, so an opcode added with a scope needs one
    // more.
    const auto result = Parse(Cat({FormSet(kSet, 1, 2),
                                   BufferStore(kSet, 1, 8, "S"),
                                   Form(1, 2),
                                   SuppressIf(),
                                   EqIdVal(1, 1),
                                   GreyOutIf(),
                                   Plain(EFI_IFR_TRUE_OP),
                                   Subtitle(3, true),
                                   OneOf(2, 1, 0, 4, 0, 0),
                                   Option(5, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1),
                                   SuppressIf(),
                                   Plain(EFI_IFR_FALSE_OP),
                                   Option(6, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 2),
                                   End(),
                                   Default(1, EFI_IFR_TYPE_NUM_SIZE_8, 1, 1),
                                   InconsistentIf(7),
                                   Plain(EFI_IFR_FALSE_OP),
                                   End(),
                                   End(),
                                   End(),
                                   End(),
                                   End(),
                                   End(),
                                   End()}));
    ASSERT_TRUE(result.error.empty()) << result.error;
    const IfrForm& form = result.form_sets.at(0).forms.at(0);
    // Only the subtitle and the one-of count as statements; conditions, options, defaults and
    // checks are attached to them.
    ASSERT_EQ(form.statements.size(), 2u);
    const IfrStatement& subtitle = form.statements[0];
    EXPECT_EQ(subtitle.conditions.size(), 2u);
    const IfrStatement& one_of = form.statements[1];
    EXPECT_EQ(one_of.depth, 1u); // inside the subtitle's group
    // The subtitle's scope adds depth but no condition, so the one-of has the same two as the
    // subtitle, outermost first.
    ASSERT_EQ(one_of.conditions.size(), 2u);
    EXPECT_EQ(one_of.conditions[0].kind, ConditionKind::Suppress);
    EXPECT_EQ(one_of.conditions[1].kind, ConditionKind::GreyOut);
    ASSERT_EQ(one_of.options.size(), 2u);
    // This option stands before the inner suppress, and the conditions around the whole question
    // are not repeated on it.
    EXPECT_TRUE(one_of.options[0].conditions.empty());
    EXPECT_EQ(one_of.options[1].conditions.size(), 1u); // only the condition opened inside the question
    ASSERT_EQ(one_of.defaults.size(), 1u);
    EXPECT_EQ(one_of.defaults[0].id, 1u);
    // An inconsistent-if inside a question becomes a check of its value, not a condition on
    // showing it.
    ASSERT_EQ(one_of.checks.size(), 1u);
    EXPECT_EQ(one_of.checks[0].kind, CheckKind::Inconsistent);
    EXPECT_EQ(one_of.checks[0].message, 7u);
}

// Fixed answers for the evaluator: three questions and two strings exist, and another id gives no
// value, which the missing-question case relies on.
class Values : public IfrEnvironment {
public:
    std::optional<IfrValue> QuestionValue(EFI_QUESTION_ID id) override {
        auto found = values.find(id);
        return found == values.end() ? std::nullopt : std::optional<IfrValue>(found->second);
    }
    std::optional<std::u16string> String(EFI_STRING_ID id) override {
        return id == 1   ? std::optional<std::u16string>(u"Hello World")
               : id == 2 ? std::optional<std::u16string>(u" ")
                         : std::nullopt;
    }
    EFI_QUESTION_ID ThisQuestion() override { return 1; }
    // Questions 1 and 3 hold equal numbers for the comparison of two questions; question 2 is a
    // boolean for the logical operators.
    std::map<EFI_QUESTION_ID, IfrValue> values = {
        {1, IfrValue::Number(5)}, {2, IfrValue::Boolean(true)}, {3, IfrValue::Number(5)}};
};

// Operands come before their operator, and the one pushed first is the left one: 7, 2, subtract
// gives 5. An expression must leave exactly one value, so an empty stack and two leftovers are
// both Undefined, written IfrValue{}. Token indexes count from 0: "Hello World" split at the space
// has "World" at 1. The shift by 64 needs a row because C++ leaves such a shift of a 64-bit value
// undefined, while the result here must be 0.
TEST(IfrExpression, ValuesAreThoseTheUefiSpecificationDefines) {
    struct Case {
        const char* what;
        Bytes ops;
        IfrValue expected;
    } cases[] = {
        {"eq id val", EqIdVal(1, 5), IfrValue::Boolean(true)},
        {"eq id val of a missing question", EqIdVal(9, 5), IfrValue{}},
        {"eq id id", Plain(EFI_IFR_TRUE_OP) /* replaced below */, IfrValue::Boolean(true)},
        {"eq id list", EqIdList(1, {3, 4, 5}), IfrValue::Boolean(true)},
        {"not", Cat({EqIdVal(1, 4), Plain(EFI_IFR_NOT_OP)}), IfrValue::Boolean(true)},
        {"not of a number", Cat({Uint(1, 1), Plain(EFI_IFR_NOT_OP)}), IfrValue{}},
        {"and", Cat({QuestionRef(2), EqIdVal(1, 5), Plain(EFI_IFR_AND_OP)}), IfrValue::Boolean(true)},
        {"or of false", Cat({Plain(EFI_IFR_FALSE_OP), Plain(EFI_IFR_FALSE_OP), Plain(EFI_IFR_OR_OP)}),
         IfrValue::Boolean(false)},
        {"subtract", Cat({Uint(7, 2), Uint(2, 1), Plain(EFI_IFR_SUBTRACT_OP)}), IfrValue::Number(5)},
        {"divide by zero", Cat({Uint(7, 2), Plain(EFI_IFR_ZERO_OP), Plain(EFI_IFR_DIVIDE_OP)}), IfrValue{}},
        {"greater than", Cat({QuestionRef(1), Uint(4, 8), Plain(EFI_IFR_GREATER_THAN_OP)}),
         IfrValue::Boolean(true)},
        {"compare string with number", Cat({StringRef(1), Uint(4, 8), Plain(EFI_IFR_EQUAL_OP)}), IfrValue{}},
        {"this", Plain(EFI_IFR_THIS_OP), IfrValue::Number(5)},
        {"conditional", Cat({Plain(EFI_IFR_TRUE_OP), Uint(1, 1), Uint(2, 1), Plain(EFI_IFR_CONDITIONAL_OP)}),
         IfrValue::Number(1)},
        {"length", Cat({StringRef(1), Plain(EFI_IFR_LENGTH_OP)}), IfrValue::Number(11)},
        {"to upper", Cat({StringRef(1), Plain(EFI_IFR_TO_UPPER_OP)}), IfrValue::String(u"HELLO WORLD")},
        {"find",
         Cat({StringRef(1), StringRef(1), Plain(EFI_IFR_ZERO_OP), OpWriter(EFI_IFR_FIND_OP, false).U8(0)}),
         IfrValue::Number(0)},
        {"token", Cat({StringRef(1), StringRef(2), Plain(EFI_IFR_ONE_OP), Plain(EFI_IFR_TOKEN_OP)}),
         IfrValue::String(u"World")},
        {"to string", Cat({Uint(42, 1), OpWriter(EFI_IFR_TO_STRING_OP, false).U8(0)}),
         IfrValue::String(u"42")},
        {"to uint of hex text", Cat({StringRef(1), Plain(EFI_IFR_TO_UINT_OP)}), IfrValue{}},
        {"shift left past 64 bits", Cat({Plain(EFI_IFR_ONE_OP), Uint(64, 1), Plain(EFI_IFR_SHIFT_LEFT_OP)}),
         IfrValue::Number(0)},
        {"stack underflow", Plain(EFI_IFR_AND_OP), IfrValue{}},
        {"two values left", Cat({Plain(EFI_IFR_ONE_OP), Plain(EFI_IFR_ONE_OP)}), IfrValue{}},
        {"not evaluated here", Cat({Plain(EFI_IFR_ONE_OP), Plain(EFI_IFR_SPAN_OP)}), IfrValue{}},
    };
    // Compares questions 1 and 3, both 5. The row is found by position, so a new row must not go
    // before the third one without changing this index.
    cases[2].ops = OpWriter(EFI_IFR_EQ_ID_ID_OP, false).U16(1).U16(3);
    for (const auto& c : cases) {
        IfrFormSet set;
        IfrExpression expression;
        // Cuts the bytes into single opcodes by the length in the low seven bits, leaving out the
        // scope bit. For the subtract row the opcodes have 4, 3 and 2 bytes and start at 0, 4 and
        // 7.
        for (std::size_t at = 0; at < c.ops.size(); at += c.ops[at + 1] & 0x7F) {
            expression.ops.emplace_back(c.ops.begin() + at, c.ops.begin() + at + (c.ops[at + 1] & 0x7F));
        }
        set.expressions.push_back(expression);
        Values values;
        EXPECT_EQ(EvaluateIfrExpression(set, 0, values), c.expected) << c.what;
    }
}

// Rule 4 consists of a reference to rule 4. Evaluation has to end with Undefined instead of
// recursing until the stack runs out.
TEST(IfrExpression, RulesReferringToThemselvesStop) {
    const auto result = Parse(Cat({FormSet(kSet, 1, 2), OpWriter(EFI_IFR_RULE_OP, true).U8(4),
                                   OpWriter(EFI_IFR_RULE_REF_OP, false).U8(4), End(), End()}));
    ASSERT_TRUE(result.error.empty()) << result.error;
    const IfrFormSet& set = result.form_sets.at(0);
    ASSERT_EQ(set.rules.size(), 1u);
    Values values;
    // The second member of a rule's entry is the index of its expression in the form set, the
    // argument that is 0 in the test above.
    EXPECT_EQ(EvaluateIfrExpression(set, set.rules[0].second, values), IfrValue{});
}

} // namespace
} // namespace simvm::hii
