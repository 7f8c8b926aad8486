/*
 * Evaluates IFR expressions by running their opcodes in order over a value stack that is local to
 * each run. Operands are popped, results pushed, and question values and strings come from the
 * caller's environment; a rule reference runs another expression of the same form set on a stack
 * of its own. Failure has two levels: a wrong operand type mostly pushes Undefined and evaluation
 * goes on, while a stack underflow, a truncated opcode or an unsupported one ends the run with
 * Undefined. A run must leave exactly one value behind.
 */
#include "hii/ifr_expression.h"

#include <algorithm>
#include <cstring>

namespace simvm::hii {

namespace {

constexpr unsigned kMaxRuleDepth = 16; // rules referring to rules: deeper is a loop
constexpr std::uint16_t kBrowserVersion = 0x0231;

// Does no bounds check; callers compare the opcode length with the offset before they call.
std::uint16_t Read16(const std::vector<std::uint8_t>& op, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, op.data() + at, sizeof(value));
    return value;
}

// The width may be at most 8. Bytes that are not copied stay zero, so narrow constants are
// zero-extended.
std::uint64_t ReadN(const std::vector<std::uint8_t>& op, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    std::memcpy(&value, op.data() + at, width);
    return value;
}

// Booleans keep 0 or 1 in the number field, so comparisons can treat both types alike: TRUE equals
// the number 1. Arithmetic and the logical opcodes are stricter and test for the exact type.
bool IsInteger(const IfrValue& value) {
    return value.type == IfrValue::Type::Number || value.type == IfrValue::Type::Boolean;
}

// Converts ASCII letters only; other characters pass through unchanged, and the length of a string
// never changes.
char16_t ToUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}
char16_t ToLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

std::u16string Decimal(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// Builds the digits from the lowest up, putting each one in front: 0x1F yields F, then 1F. The
// loop body runs before the test so that zero gives "0" and not an empty string. No prefix is
// added.
std::u16string Hex(std::uint64_t value) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Accepts decimal digits, or hexadecimal ones after 0x or 0X, and nothing else: signs, spaces and
// an empty text give no value. For example "0x1F" becomes 1, then 1 * 16 + 15 = 31.
std::optional<std::uint64_t> ParseUnsigned(const std::u16string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned base = 10;
    std::size_t at = 0;
    // More than two characters are required, so a bare "0x" is read as decimal and rejected at the
    // x.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        at = 2;
    }
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = ToUpper(text[at]);
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return std::nullopt;
        }
        // Tests for overflow before multiplying. With 1844674407370955161 read so far in base 10,
        // a next digit of 5 reaches exactly UINT64_MAX and passes, while a 6 lowers the limit to
        // 1844674407370955160 and is rejected.
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

class Evaluator {
public:
    Evaluator(const IfrFormSet& set, IfrEnvironment& environment) : set_(set), environment_(environment) {}

    // Depth counts nested rule references and starts at 0. A rule that refers to itself is cut off
    // once the depth exceeds the limit; that innermost run gives Undefined, which its caller
    // pushes like any other value.
    IfrValue Run(std::size_t expression, unsigned depth) {
        if (expression >= set_.expressions.size() || depth > kMaxRuleDepth) {
            return {};
        }
        std::vector<IfrValue> stack;
        for (const auto& op : set_.expressions[expression].ops) {
            if (!Apply(op, stack, depth)) {
                return {};
            }
        }
        // Leftover operands mean the program was not a single expression, so the result is
        // Undefined rather than the top value.
        return stack.size() == 1 ? stack.back() : IfrValue{};
    }

private:
    // Moves the top value out. On an empty stack it returns false and leaves the output untouched,
    // which the opcode cases pass on to end the run.
    static bool Pop(std::vector<IfrValue>& stack, IfrValue* out) {
        if (stack.empty()) {
            return false;
        }
        *out = std::move(stack.back());
        stack.pop_back();
        return true;
    }

    // A question the environment does not know becomes Undefined, so the expression goes on and
    // later opcodes decide what that means.
    IfrValue Question(EFI_QUESTION_ID id) {
        auto value = environment_.QuestionValue(id);
        return value ? *value : IfrValue{};
    }

    // Reduces both operands to a negative, zero or positive order and then applies the opcode to
    // its sign. Strings compare by code unit, so case matters, and buffers compare byte by byte.
    // Mixed kinds, or an Undefined on either side, give Undefined even for equality.
    static IfrValue Compare(std::uint8_t code, const IfrValue& left, const IfrValue& right) {
        int order;
        if (IsInteger(left) && IsInteger(right)) {
            order = left.number < right.number ? -1 : left.number > right.number ? 1 : 0;
        } else if (left.type == IfrValue::Type::String && right.type == IfrValue::Type::String) {
            order = left.text.compare(right.text);
        } else if (left.type == IfrValue::Type::Buffer && right.type == IfrValue::Type::Buffer) {
            order = left.bytes < right.bytes ? -1 : left.bytes > right.bytes ? 1 : 0;
        } else {
            return {};
        }
        switch (code) {
        case EFI_IFR_EQUAL_OP:
            return IfrValue::Boolean(order == 0);
        case EFI_IFR_NOT_EQUAL_OP:
            return IfrValue::Boolean(order != 0);
        case EFI_IFR_GREATER_THAN_OP:
            return IfrValue::Boolean(order > 0);
        case EFI_IFR_GREATER_EQUAL_OP:
            return IfrValue::Boolean(order >= 0);
        case EFI_IFR_LESS_THAN_OP:
            return IfrValue::Boolean(order < 0);
        // Only the less-or-equal opcode is left here, since callers pass just the six comparison
        // opcodes.
        default:
            return IfrValue::Boolean(order <= 0);
        }
    }

    // Works on unsigned 64-bit numbers that wrap around: 0 - 1 gives UINT64_MAX. Booleans are not
    // accepted as operands.
    static IfrValue Arithmetic(std::uint8_t code, const IfrValue& left, const IfrValue& right) {
        if (left.type != IfrValue::Type::Number || right.type != IfrValue::Type::Number) {
            return {};
        }
        const std::uint64_t a = left.number;
        const std::uint64_t b = right.number;
        switch (code) {
        case EFI_IFR_ADD_OP:
            return IfrValue::Number(a + b);
        case EFI_IFR_SUBTRACT_OP:
            return IfrValue::Number(a - b);
        case EFI_IFR_MULTIPLY_OP:
            return IfrValue::Number(a * b);
        case EFI_IFR_DIVIDE_OP:
            return b == 0 ? IfrValue{} : IfrValue::Number(a / b);
        case EFI_IFR_MODULO_OP:
            return b == 0 ? IfrValue{} : IfrValue::Number(a % b);
        case EFI_IFR_BITWISE_AND_OP:
            return IfrValue::Number(a & b);
        case EFI_IFR_BITWISE_OR_OP:
            return IfrValue::Number(a | b);
        case EFI_IFR_SHIFT_LEFT_OP:
            // C++ leaves a shift by 64 or more undefined, so the result, with every bit shifted
            // out, is given explicitly.
            return IfrValue::Number(b >= 64 ? 0 : a << b);
        default:
            return IfrValue::Number(b >= 64 ? 0 : a >> b);
        }
    }

    // Runs one opcode, which must hold at least its code byte. False ends the whole expression;
    // pushing Undefined and returning true lets it continue, so that for instance a conditional
    // can still discard the value.
    bool Apply(const std::vector<std::uint8_t>& op, std::vector<IfrValue>& stack, unsigned depth) {
        const std::uint8_t code = op[0];
        const std::size_t length = op.size();
        // Declared ahead of the switch because a jump to a case label may not pass an initialised
        // variable; cases that need further locals open their own block.
        IfrValue a, b, c;
        switch (code) {
        // ---- Constants and references ----
        case EFI_IFR_TRUE_OP:
        case EFI_IFR_FALSE_OP:
            stack.push_back(IfrValue::Boolean(code == EFI_IFR_TRUE_OP));
            return true;
        case EFI_IFR_ZERO_OP:
        case EFI_IFR_ONE_OP:
        case EFI_IFR_ONES_OP:
            stack.push_back(IfrValue::Number(code == EFI_IFR_ZERO_OP  ? 0
                                             : code == EFI_IFR_ONE_OP ? 1
                                                                      : UINT64_MAX));
            return true;
        case EFI_IFR_UNDEFINED_OP:
            stack.push_back({});
            return true;
        case EFI_IFR_VERSION_OP:
            stack.push_back(IfrValue::Number(kBrowserVersion));
            return true;
        case EFI_IFR_UINT8_OP:
        case EFI_IFR_UINT16_OP:
        case EFI_IFR_UINT32_OP:
        case EFI_IFR_UINT64_OP: {
            // Relies on the four opcodes having consecutive codes: the distance from the 8-bit one
            // is the power of two, so the 64-bit opcode gives 1 << 3 = 8 bytes.
            const std::size_t width = std::size_t{1} << (code - EFI_IFR_UINT8_OP);
            if (length < 2 + width) {
                return false;
            }
            stack.push_back(IfrValue::Number(ReadN(op, 2, width)));
            return true;
        }
        case EFI_IFR_EQ_ID_VAL_OP:
            if (length < 6) {
                return false;
            }
            a = Question(Read16(op, 2));
            // A question that is missing or holds a string gives Undefined, not FALSE, so a NOT
            // after it does not turn into TRUE.
            stack.push_back(IsInteger(a) ? IfrValue::Boolean(a.number == Read16(op, 4)) : IfrValue{});
            return true;
        case EFI_IFR_EQ_ID_ID_OP:
            if (length < 6) {
                return false;
            }
            stack.push_back(Compare(EFI_IFR_EQUAL_OP, Question(Read16(op, 2)), Question(Read16(op, 4))));
            return true;
        case EFI_IFR_EQ_ID_VAL_LIST_OP: {
            if (length < 6) {
                return false;
            }
            a = Question(Read16(op, 2));
            if (!IsInteger(a)) {
                stack.push_back({});
                return true;
            }
            // The declared count is limited to the values the opcode has room for: with a length
            // of 10 and a count of 5, only (10 - 6) / 2 = 2 values are read.
            const std::size_t count = std::min<std::size_t>(Read16(op, 4), (length - 6) / 2);
            bool found = false;
            for (std::size_t i = 0; i < count && !found; ++i) {
                found = a.number == Read16(op, 6 + 2 * i);
            }
            stack.push_back(IfrValue::Boolean(found));
            return true;
        }
        case EFI_IFR_QUESTION_REF1_OP:
            if (length < 4) {
                return false;
            }
            stack.push_back(Question(Read16(op, 2)));
            return true;
        case EFI_IFR_QUESTION_REF2_OP:
        case EFI_IFR_QUESTION_REF3_OP:
            // Only questions of this form set: the forms with a device path or form set GUID are not reached.
            if (!Pop(stack, &a) || a.type != IfrValue::Type::Number ||
                (code == EFI_IFR_QUESTION_REF3_OP && length > 2)) {
                return false;
            }
            // Larger numbers must not be cut to 16 bits, or 0x10005 would read question 5.
            stack.push_back(a.number <= 0xFFFF ? Question(static_cast<EFI_QUESTION_ID>(a.number))
                                               : IfrValue{});
            return true;
        case EFI_IFR_THIS_OP:
            stack.push_back(Question(environment_.ThisQuestion()));
            return true;
        case EFI_IFR_STRING_REF1_OP: {
            if (length < 4) {
                return false;
            }
            auto text = environment_.String(Read16(op, 2));
            stack.push_back(text ? IfrValue::String(*text) : IfrValue{});
            return true;
        }
        case EFI_IFR_STRING_REF2_OP: {
            // The string id comes from the stack; one that is no number or does not fit 16 bits
            // ends the run, while an unknown string pushes Undefined.
            if (!Pop(stack, &a) || a.type != IfrValue::Type::Number || a.number > 0xFFFF) {
                return false;
            }
            auto text = environment_.String(static_cast<EFI_STRING_ID>(a.number));
            stack.push_back(text ? IfrValue::String(*text) : IfrValue{});
            return true;
        }
        case EFI_IFR_RULE_REF_OP:
            if (length < 3) {
                return false;
            }
            // The first rule with this id is evaluated one level deeper. If it cannot be
            // evaluated, its Undefined is pushed and this expression continues; a missing rule
            // ends the run.
            for (const auto& [id, expression] : set_.rules) {
                if (id == op[2]) {
                    stack.push_back(Run(expression, depth + 1));
                    return true;
                }
            }
            return false;
        case EFI_IFR_DUP_OP:
            if (stack.empty()) {
                return false;
            }
            stack.push_back(stack.back());
            return true;

        // ---- Unary ----
        case EFI_IFR_NOT_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            // Only a Boolean can be negated: the number 0 gives Undefined, not TRUE.
            stack.push_back(a.type == IfrValue::Type::Boolean ? IfrValue::Boolean(a.number == 0)
                                                              : IfrValue{});
            return true;
        case EFI_IFR_BITWISE_NOT_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            stack.push_back(a.type == IfrValue::Type::Number ? IfrValue::Number(~a.number) : IfrValue{});
            return true;
        case EFI_IFR_LENGTH_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            // Strings count UTF-16 code units, buffers count bytes.
            stack.push_back(a.type == IfrValue::Type::String   ? IfrValue::Number(a.text.size())
                            : a.type == IfrValue::Type::Buffer ? IfrValue::Number(a.bytes.size())
                                                               : IfrValue{});
            return true;
        case EFI_IFR_TO_BOOLEAN_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            if (IsInteger(a)) {
                stack.push_back(IfrValue::Boolean(a.number != 0));
            } else if (a.type == IfrValue::Type::String) {
                // Accepts the words in any mix of ASCII case, so the "True" and "False" that the
                // string conversion produces convert back. Other texts, "1" included, give
                // Undefined.
                std::u16string lower = a.text;
                std::transform(lower.begin(), lower.end(), lower.begin(), ToLower);
                stack.push_back(lower == u"true"    ? IfrValue::Boolean(true)
                                : lower == u"false" ? IfrValue::Boolean(false)
                                                    : IfrValue{});
            } else {
                stack.push_back({});
            }
            return true;
        case EFI_IFR_TO_UINT_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            if (IsInteger(a)) {
                stack.push_back(IfrValue::Number(a.number));
            } else if (a.type == IfrValue::Type::String) {
                auto value = ParseUnsigned(a.text);
                stack.push_back(value ? IfrValue::Number(*value) : IfrValue{});
            } else {
                stack.push_back({});
            }
            return true;
        case EFI_IFR_TO_STRING_OP: {
            if (length < 3 || !Pop(stack, &a)) {
                return false;
            }
            // The format byte matters for numbers only; Booleans become words and strings pass
            // through unchanged.
            const bool hex = op[2] == 1;
            if (a.type == IfrValue::Type::Number) {
                stack.push_back(IfrValue::String(hex ? Hex(a.number) : Decimal(a.number)));
            } else if (a.type == IfrValue::Type::Boolean) {
                stack.push_back(IfrValue::String(a.number != 0 ? u"True" : u"False"));
            } else if (a.type == IfrValue::Type::String) {
                stack.push_back(a);
            } else {
                stack.push_back({});
            }
            return true;
        }
        case EFI_IFR_TO_UPPER_OP:
        case EFI_IFR_TO_LOWER_OP:
            if (!Pop(stack, &a)) {
                return false;
            }
            if (a.type != IfrValue::Type::String) {
                stack.push_back({});
                return true;
            }
            std::transform(a.text.begin(), a.text.end(), a.text.begin(),
                           code == EFI_IFR_TO_UPPER_OP ? ToUpper : ToLower);
            stack.push_back(a);
            return true;

        // ---- Binary ----
        case EFI_IFR_AND_OP:
        case EFI_IFR_OR_OP:
            // The right operand was pushed last and so comes off first; the other binary opcodes
            // pop in the same order.
            if (!Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            // Both sides are already evaluated, so nothing is short-circuited: TRUE OR Undefined
            // is Undefined.
            if (a.type != IfrValue::Type::Boolean || b.type != IfrValue::Type::Boolean) {
                stack.push_back({});
            } else {
                stack.push_back(IfrValue::Boolean(code == EFI_IFR_AND_OP ? (a.number && b.number)
                                                                         : (a.number || b.number)));
            }
            return true;
        case EFI_IFR_EQUAL_OP:
        case EFI_IFR_NOT_EQUAL_OP:
        case EFI_IFR_GREATER_THAN_OP:
        case EFI_IFR_GREATER_EQUAL_OP:
        case EFI_IFR_LESS_THAN_OP:
        case EFI_IFR_LESS_EQUAL_OP:
            if (!Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            stack.push_back(Compare(code, a, b));
            return true;
        case EFI_IFR_ADD_OP:
        case EFI_IFR_SUBTRACT_OP:
        case EFI_IFR_MULTIPLY_OP:
        case EFI_IFR_DIVIDE_OP:
        case EFI_IFR_MODULO_OP:
        case EFI_IFR_BITWISE_AND_OP:
        case EFI_IFR_BITWISE_OR_OP:
        case EFI_IFR_SHIFT_LEFT_OP:
        case EFI_IFR_SHIFT_RIGHT_OP:
            if (!Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            // Swapping the operands would change subtraction, division and shifts: after pushing 7
            // and then 2, a is 7, b is 2, and subtracting gives 5.
            stack.push_back(Arithmetic(code, a, b));
            return true;
        case EFI_IFR_CATENATE_OP:
            if (!Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            // Both sides must be of the same kind; numbers are not converted to text first.
            if (a.type == IfrValue::Type::String && b.type == IfrValue::Type::String) {
                stack.push_back(IfrValue::String(a.text + b.text));
            } else if (a.type == IfrValue::Type::Buffer && b.type == IfrValue::Type::Buffer) {
                a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
                stack.push_back(a);
            } else {
                stack.push_back({});
            }
            return true;

        // ---- Ternary ----
        case EFI_IFR_CONDITIONAL_OP:
            // Pushed in the order condition, value when true, value when false.
            if (!Pop(stack, &c) || !Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            // The value not chosen is dropped unseen, so it may be Undefined without spoiling the
            // result. A condition that is not a Boolean gives Undefined.
            stack.push_back(a.type != IfrValue::Type::Boolean ? IfrValue{} : a.number != 0 ? b : c);
            return true;
        case EFI_IFR_FIND_OP: {
            // Pushed: the string searched, the string looked for, the index to start at.
            if (length < 3 || !Pop(stack, &c) || !Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            if (a.type != IfrValue::Type::String || b.type != IfrValue::Type::String ||
                c.type != IfrValue::Type::Number) {
                stack.push_back({});
                return true;
            }
            std::u16string haystack = a.text;
            std::u16string needle = b.text;
            // Both copies are folded to upper case; as that keeps the length, the index found also
            // fits the original string.
            if (op[2] == 1) { // case-insensitive
                std::transform(haystack.begin(), haystack.end(), haystack.begin(), ToUpper);
                std::transform(needle.begin(), needle.end(), needle.begin(), ToUpper);
            }
            const auto at = c.number > haystack.size()
                                ? std::u16string::npos
                                : haystack.find(needle, static_cast<std::size_t>(c.number));
            // A failed search is still a number, the same all-ones value the ONES opcode pushes,
            // so an expression can test for it.
            stack.push_back(IfrValue::Number(at == std::u16string::npos ? UINT64_MAX : at));
            return true;
        }
        case EFI_IFR_MID_OP:
            // Pushed: the string or buffer, the index, the length.
            if (!Pop(stack, &c) || !Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            if (b.type != IfrValue::Type::Number || c.type != IfrValue::Type::Number) {
                stack.push_back({});
            } else if (a.type == IfrValue::Type::String) {
                // An index at or past the end gives an empty string and keeps substr from
                // throwing. The count is limited before the cast, and substr cuts it to what
                // remains: "ABCDE" from 3 with length 10 gives "DE".
                stack.push_back(IfrValue::String(
                    b.number >= a.text.size()
                        ? std::u16string()
                        : a.text.substr(
                              static_cast<std::size_t>(b.number),
                              static_cast<std::size_t>(std::min<std::uint64_t>(c.number, a.text.size())))));
            } else if (a.type == IfrValue::Type::Buffer) {
                // Index and count are clamped in turn so that both iterators stay inside the
                // buffer: with 5 bytes, index 3 and length 10, from is 3 and count is 2.
                const std::size_t from =
                    static_cast<std::size_t>(std::min<std::uint64_t>(b.number, a.bytes.size()));
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(c.number, a.bytes.size() - from));
                stack.push_back(IfrValue::Buffer({a.bytes.begin() + from, a.bytes.begin() + from + count}));
            } else {
                stack.push_back({});
            }
            return true;
        case EFI_IFR_TOKEN_OP: {
            // Pushed: the string, the delimiter characters, the index of the token.
            if (!Pop(stack, &c) || !Pop(stack, &b) || !Pop(stack, &a)) {
                return false;
            }
            if (a.type != IfrValue::Type::String || b.type != IfrValue::Type::String ||
                c.type != IfrValue::Type::Number) {
                stack.push_back({});
                return true;
            }
            // Starts with one empty token, and every delimiter character opens another, so
            // neighbouring delimiters enclose an empty one: "a,,b" split at "," gives "a", "" and
            // "b". Without delimiters the whole text is token 0.
            std::vector<std::u16string> tokens(1);
            for (char16_t ch : a.text) {
                if (b.text.find(ch) != std::u16string::npos) {
                    tokens.emplace_back();
                } else {
                    tokens.back().push_back(ch);
                }
            }
            // An index past the last token gives an empty string, which cannot be told apart from
            // an empty token.
            stack.push_back(c.number < tokens.size()
                                ? IfrValue::String(tokens[static_cast<std::size_t>(c.number)])
                                : IfrValue::String(u""));
            return true;
        }
        // Skipping such an opcode would leave the stack out of step for the opcodes after it, so
        // the run ends.
        default:
            // map, match, span, get, set, read, write: not evaluated by this browser
            return false;
        }
    }

    // Both are held by reference and must outlive the evaluator, which exists for just one call.
    const IfrFormSet& set_;
    IfrEnvironment& environment_;
};

} // namespace

// No state carries over between calls except what the environment keeps; an index outside the form
// set's expressions gives Undefined.
IfrValue EvaluateIfrExpression(const IfrFormSet& set, std::size_t expression, IfrEnvironment& environment) {
    return Evaluator(set, environment).Run(expression, 0);
}

bool IfrConditionHolds(const IfrFormSet& set, std::size_t expression, IfrEnvironment& environment) {
    // The result must be a Boolean: an expression that ends with the number 1 does not hold unless
    // it is converted first.
    return EvaluateIfrExpression(set, expression, environment).IsTrue();
}

} // namespace simvm::hii
