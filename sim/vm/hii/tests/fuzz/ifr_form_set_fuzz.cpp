// The form browser's reading of a forms package registered in the HII database: the database splits the
// package list, the browser parses its form sets and evaluates every expression they hold, as showing the
// form would (question values come from a small fixed table).
#include "hii/hii_database.h"
#include "hii/ifr_expression.h"
#include "hii/ifr_form_set.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class FixedValues : public simvm::hii::IfrEnvironment {
public:
    std::optional<simvm::hii::IfrValue> QuestionValue(EFI_QUESTION_ID id) override {
        if (id % 3 == 0) {
            return std::nullopt;
        }
        return id % 3 == 1 ? simvm::hii::IfrValue::Number(id) : simvm::hii::IfrValue::Boolean(true);
    }
    std::optional<std::u16string> String(EFI_STRING_ID id) override {
        return id == 0 ? std::nullopt : std::optional<std::u16string>(u"text");
    }
    EFI_QUESTION_ID ThisQuestion() override { return 1; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFF) {
        return 0;
    }
    // A package list with one forms package made of the input.
    std::vector<std::uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
    const std::uint32_t header =
        static_cast<std::uint32_t>(size + 4) | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24);
    list.insert(list.end(), reinterpret_cast<const std::uint8_t*>(&header),
                reinterpret_cast<const std::uint8_t*>(&header) + 4);
    list.insert(list.end(), data, data + size);
    list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    const std::uint32_t total = static_cast<std::uint32_t>(list.size());
    std::memcpy(list.data() + 16, &total, 4);

    simvm::hii::HiiDatabase database;
    EFI_HII_HANDLE handle = nullptr;
    if (database.NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr,
                                &handle) != EFI_SUCCESS) {
        return 0;
    }
    FixedValues values;
    for (const auto& package : database.FormsPackages(handle)) {
        const auto result = simvm::hii::ParseFormSets(package);
        for (const auto& set : result.form_sets) {
            for (std::size_t i = 0; i < set.expressions.size(); ++i) {
                (void)simvm::hii::EvaluateIfrExpression(set, i, values);
            }
        }
    }
    return 0;
}
