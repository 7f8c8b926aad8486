#include "json_text.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonStringTest, EscapesWhatJsonForbidsAndKeepsWellFormedUtf8) {
    const struct {
        std::string text;
        std::string json;
    } kCases[] = {
        {"", R"("")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\r\tc\x01\x7f", R"("a\nb\r\tc\u0001\u007f")"},
        {"\xe2\x94\x80 Fran\xc3\xa7"
         "ais \xf0\x9f\x98\x80",
         "\"\xe2\x94\x80 Fran\xc3\xa7"
         "ais \xf0\x9f\x98\x80\""},
        // Bytes that start no well-formed sequence: a lone continuation, a cut sequence, an overlong form,
        // a surrogate and a lead byte past U+10FFFF.
        {"\x80", R"("\u0080")"},
        {"\xe2\x94", R"("\u00e2\u0094")"},
        {"\xc0\xaf", R"("\u00c0\u00af")"},
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
        {"\xf5\x80\x80\x80", R"("\u00f5\u0080\u0080\u0080")"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(simvm::JsonString(c.text), c.json) << c.json;
    }
}

} // namespace
