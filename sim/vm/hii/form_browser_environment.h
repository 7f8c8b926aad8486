// What the browser's expressions read: question values of the loaded form set (one of them possibly replaced
// by the value it is about to take) and its strings.
#pragma once

#include "hii/form_browser.h"

namespace simvm::hii {

class FormBrowser::Environment : public IfrEnvironment {
public:
    Environment(FormBrowser& browser, LoadedSet& set, EFI_QUESTION_ID self)
        : browser_(browser), set_(set), self_(self) {}

    std::optional<IfrValue> QuestionValue(EFI_QUESTION_ID id) override {
        const IfrStatement* question = set_.ifr.Question(id);
        if (question == nullptr) {
            return std::nullopt;
        }
        return browser_.Value(set_, *question);
    }
    std::optional<std::u16string> String(EFI_STRING_ID id) override { return browser_.Text(set_, id); }
    EFI_QUESTION_ID ThisQuestion() override { return self_; }

private:
    FormBrowser& browser_;
    LoadedSet& set_;
    EFI_QUESTION_ID self_;
};

} // namespace simvm::hii
