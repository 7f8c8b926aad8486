// IFR expressions evaluated as the UEFI specification defines them: a postfix program over a value stack of
// numbers, booleans, strings and buffers; question references read the values the browser holds. An
// expression that cannot be evaluated (an operand of the wrong type, a stack underflow, division by zero,
// an opcode this browser does not evaluate) gives Undefined.
#pragma once

#include "hii/ifr_form_set.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simvm::hii {

struct IfrValue {
    enum class Type { Undefined, Number, Boolean, String, Buffer };
    Type type = Type::Undefined;
    std::uint64_t number = 0; // Number, and Boolean as 0 or 1
    std::u16string text;
    std::vector<std::uint8_t> bytes;

    static IfrValue Number(std::uint64_t value) { return {Type::Number, value, {}, {}}; }
    static IfrValue Boolean(bool value) { return {Type::Boolean, value ? 1u : 0u, {}, {}}; }
    static IfrValue String(std::u16string text) { return {Type::String, 0, std::move(text), {}}; }
    static IfrValue Buffer(std::vector<std::uint8_t> bytes) {
        return {Type::Buffer, 0, {}, std::move(bytes)};
    }
    bool IsTrue() const { return type == Type::Boolean && number != 0; }
    bool operator==(const IfrValue&) const = default;
};

// What an expression reads from the browser.
class IfrEnvironment {
public:
    virtual ~IfrEnvironment() = default;
    // The value of a question of the form set; nothing for a question that does not exist.
    virtual std::optional<IfrValue> QuestionValue(EFI_QUESTION_ID id) = 0;
    // A string of the form set's package list in the current language.
    virtual std::optional<std::u16string> String(EFI_STRING_ID id) = 0;
    // The question whose check, default or condition is evaluated (0 for none).
    virtual EFI_QUESTION_ID ThisQuestion() = 0;
};

IfrValue EvaluateIfrExpression(const IfrFormSet& set, std::size_t expression, IfrEnvironment& environment);

// A condition holds when its expression is TRUE; Undefined counts as FALSE.
bool IfrConditionHolds(const IfrFormSet& set, std::size_t expression, IfrEnvironment& environment);

} // namespace simvm::hii
