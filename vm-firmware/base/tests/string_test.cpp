// Safe and plain string helpers: the checks in their order, the failure message on the debug console,
// the length limit, and the hexadecimal parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Library/BaseLib.h"
#include "assertions_released_fixture.h"
#include "machine.h"

namespace {

// Checks the string helpers, above all how the safe ones fail: the returned status, an untouched
// destination and one message on the debug console. ExpectOneFailure reads all the console text
// gathered so far, so a test that has already caused a message must reset the simulated machine
// before the next call it wants to check this way. The plain helpers report misuse through
// assertions, which the fixture counts, while a safe helper must leave that count at zero.
class StringTest : public AssertionsReleasedFixture {
protected:
    // The message a constraint failure of Function prints, without the file and line in front.
    static std::string FailureText(const std::string& Function, const std::string& Condition,
                                   const std::string& Status) {
        // The text begins with the blank that follows the file and line, and ends with the line
        // end.
        return " " + Function + ": SAFE_STRING_CONSTRAINT_CHECK(" + Condition + ") failed.  Return " +
               Status + "\r\n";
    }
    // Exactly one failure message, of Function, for Condition with Status; the line starts with the file
    // and line as "<path>(<line>)".
    static void ExpectOneFailure(const std::string& Function, const std::string& Condition,
                                 const std::string& Status) {
        std::string Text = Output();
        std::string Tail = FailureText(Function, Condition, Status);
        // Keeps the subtraction below from wrapping when the console holds less than the message.
        // As an ASSERT in a helper it leaves only the helper, and the test goes on.
        ASSERT_GE(Text.size(), Tail.size()) << Text;
        // Only the end is compared, because the path in front depends on where the sources were
        // built.
        EXPECT_EQ(Text.substr(Text.size() - Tail.size()), Tail) << Text;
        // If the first and the last occurrence are at the same place, there is exactly one
        // message.
        EXPECT_EQ(Text.find("SAFE_STRING_CONSTRAINT_CHECK"), Text.rfind("SAFE_STRING_CONSTRAINT_CHECK"))
            << Text;
        EXPECT_NE(Text.find(".cpp("), std::string::npos) << Text;
        EXPECT_EQ(Assertions(), 0u) << "safe strings never assert on sizes";
    }
};

std::u16string Repeat(char16_t Character, size_t Count) {
    return std::u16string(Count, Character);
}

TEST_F(StringTest, StrCpySChecksInOrder) {
    alignas(2) CHAR16 Destination[8];
    std::fill(std::begin(Destination), std::end(Destination), u'#');

    // Five characters need six with the terminator, and DestMax is 5. Four characters, tried
    // below, fit exactly.
    EXPECT_EQ(StrCpyS(Destination, 5, u"abcde"), RETURN_BUFFER_TOO_SMALL);
    ExpectOneFailure("StrCpyS", "(DestMax > SourceLen)", "Buffer Too Small");
    EXPECT_EQ(Destination[0], u'#') << "a failure leaves the destination as it was";

    EXPECT_EQ(StrCpyS(Destination, 5, u"abcd"), RETURN_SUCCESS);
    EXPECT_EQ(std::u16string(Destination), u"abcd");

    // The console still holds the message of the first failure, and ExpectOneFailure accepts only
    // one.
    simvm::machine().reset();
    // DestMax is refused before the source is looked at: a NULL source would be reported first otherwise,
    // so an unterminated source gives the same answer.
    EXPECT_EQ(StrCpyS(Destination, 1000001, u"x"), RETURN_INVALID_PARAMETER);
    ExpectOneFailure("StrCpyS", "(DestMax <= PcdMaximumUnicodeStringLength)", "Invalid Parameter");

    struct Case {
        CHAR16* Destination;
        UINTN DestMax;
        const CHAR16* Source;
        RETURN_STATUS Status;
    };
    // The smallest valid DestMax is 1, which holds just the terminator, and the largest is
    // 1000000. That last row claims more than the array has, but only the two characters and the
    // terminator are written.
    const Case Cases[] = {
        {nullptr, 4, u"a", RETURN_INVALID_PARAMETER},     {Destination, 4, nullptr, RETURN_INVALID_PARAMETER},
        {Destination, 0, u"a", RETURN_INVALID_PARAMETER}, {Destination, 1, u"", RETURN_SUCCESS},
        {Destination, 1000000, u"ok", RETURN_SUCCESS},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(StrCpyS(C.Destination, C.DestMax, C.Source), C.Status);
    }
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(StringTest, StrCpySRefusesOverlap) {
    alignas(2) CHAR16 Buffer[16] = u"overlap";
    EXPECT_EQ(StrCpyS(Buffer, 16, Buffer), RETURN_ACCESS_DENIED);
    ExpectOneFailure("StrCpyS", "InternalSafeStringNoStrOverlap(Destination, DestMax, Source, SourceLen + 1)",
                     "Access Denied");
    // The source is the tail "lap" with its terminator, indexes 4 to 7, and the destination starts
    // at index 8.
    EXPECT_EQ(StrCpyS(Buffer + 8, 8, Buffer + 4), RETURN_SUCCESS) << "adjacent ranges do not overlap";
    // Here the source takes indexes 0 to 7 and the destination 2 to 9, so they share six
    // characters.
    EXPECT_EQ(StrCpyS(Buffer + 2, 8, Buffer), RETURN_ACCESS_DENIED);
}

TEST_F(StringTest, StrnCpyS) {
    alignas(2) CHAR16 Destination[8];
    // Length 3 cuts the ten-character source, and three characters with a terminator fill DestMax
    // 4. With Length 4 on the next check there is no room for the terminator.
    EXPECT_EQ(StrnCpyS(Destination, 4, u"0123456789", 3), RETURN_SUCCESS);
    EXPECT_EQ(std::u16string(Destination), u"012");
    EXPECT_EQ(StrnCpyS(Destination, 4, u"0123456789", 4), RETURN_BUFFER_TOO_SMALL);
    ExpectOneFailure("StrnCpyS", "(DestMax > SourceLen)", "Buffer Too Small");
    EXPECT_EQ(StrnCpyS(Destination, 4, u"0123456789", 1000001), RETURN_INVALID_PARAMETER);
    // The source ends before Length does, so the copy stops at its terminator.
    EXPECT_EQ(StrnCpyS(Destination, 8, u"ab", 5), RETURN_SUCCESS);
    EXPECT_EQ(std::u16string(Destination), u"ab");
    // Length 0 still writes a terminator and leaves an empty string instead of the old text.
    EXPECT_EQ(StrnCpyS(Destination, 8, u"ab", 0), RETURN_SUCCESS);
    EXPECT_EQ(std::u16string(Destination), u"");
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(StringTest, StrCatS) {
    alignas(2) CHAR16 Destination[8] = u"abc";
    // 3 + 4 characters and the terminator fill all eight places, so the next append has no room
    // left, not even for one character.
    EXPECT_EQ(StrCatS(Destination, 8, u"defg"), RETURN_SUCCESS);
    EXPECT_EQ(std::u16string(Destination), u"abcdefg");
    EXPECT_EQ(StrCatS(Destination, 8, u"h"), RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(Destination), u"abcdefg");

    // No terminator within the first DestMax characters.
    alignas(2) CHAR16 Full[4] = {u'w', u'x', u'y', u'z'};
    simvm::machine().reset();
    // Finding no terminator has a status of its own, different from a destination that is merely
    // full.
    EXPECT_EQ(StrCatS(Full, 4, u"a"), RETURN_BAD_BUFFER_SIZE);
    ExpectOneFailure("StrCatS", "(CopyLen != 0)", "Bad Buffer Size");

    EXPECT_EQ(StrCatS(Destination, 1000001, u"a"), RETURN_INVALID_PARAMETER);
    EXPECT_EQ(StrCatS(nullptr, 8, u"a"), RETURN_INVALID_PARAMETER);
    // The claimed 16 characters have room for 7 + 6 + 1, so size is no reason to refuse. Only the
    // overlap is, and the refusal must come before anything is written past the real eight.
    EXPECT_EQ(StrCatS(Destination, 16, Destination + 1), RETURN_ACCESS_DENIED);
}

// A bad DestMax is refused before the destination is scanned, so an unterminated destination next to
// other memory is never walked.
TEST_F(StringTest, StrCatSDoesNotScanWithAnUncheckedSize) {
    // No element is zero, so a scan trusting the DestMax of 2000000 would run past the end of the
    // vector.
    std::vector<CHAR16> Unterminated(16, u'x');
    EXPECT_EQ(StrCatS(Unterminated.data(), 2000000, u"a"), RETURN_INVALID_PARAMETER);
}

TEST_F(StringTest, AsciiStrToUnicodeStrS) {
    alignas(2) CHAR16 Destination[6];
    EXPECT_EQ(AsciiStrToUnicodeStrS("abc\xE9", Destination, 6), RETURN_SUCCESS);
    EXPECT_EQ(Destination[3], 0xE9) << "bytes widen unsigned";
    EXPECT_EQ(Destination[4], 0);
    // Six characters need a seventh place for the terminator.
    EXPECT_EQ(AsciiStrToUnicodeStrS("abcdef", Destination, 6), RETURN_BUFFER_TOO_SMALL);
    ExpectOneFailure("AsciiStrToUnicodeStrS", "(DestMax > SourceLen)", "Buffer Too Small");
    EXPECT_EQ(AsciiStrToUnicodeStrS(nullptr, Destination, 6), RETURN_INVALID_PARAMETER);
    EXPECT_EQ(AsciiStrToUnicodeStrS("a", Destination, 0), RETURN_INVALID_PARAMETER);

    // The 16-bit destination covers twice as many bytes as characters: a source in its upper half overlaps.
    alignas(2) CHAR8 Shared[16] = {};
    // The source takes bytes 10 and 11. Six 16-bit characters cover bytes 0 to 11, but a check
    // that counted six bytes would see no overlap.
    Shared[10] = 'q';
    EXPECT_EQ(AsciiStrToUnicodeStrS(Shared + 10, reinterpret_cast<CHAR16*>(Shared), 6), RETURN_ACCESS_DENIED);
}

TEST_F(StringTest, StringLengthLimit) {
    std::u16string AtLimit = Repeat(u'a', 1000000);
    // The bound is one above the text length, so the terminator is found and the true length
    // returned. With bound 7 on the next line the bound itself comes back.
    EXPECT_EQ(StrnLenS(AtLimit.c_str(), 1000001), 1000000u);
    EXPECT_EQ(StrnLenS(AtLimit.c_str(), 7), 7u);
    EXPECT_EQ(StrnLenS(nullptr, 7), 0u);
    EXPECT_EQ(StrnLenS(AtLimit.c_str(), 0), 0u);
    EXPECT_EQ(AsciiStrnLenS("abc", 2), 2u);
    EXPECT_EQ(AsciiStrnLenS(nullptr, 2), 0u);

    // The plain length functions stop at the limit with an assertion.
    EXPECT_EQ(WideStrLength(u"abc"), 3u);
    // The size counts bytes with the terminator: (3 + 1) x 2 = 8, and 3 + 1 = 4 for the 8-bit form
    // below.
    EXPECT_EQ(StrSize(u"abc"), 8u);
    EXPECT_EQ(AsciiStrSize("abc"), 4u);
    EXPECT_EQ(WideStrLength(AtLimit.c_str()), 1000000u);
    EXPECT_EQ(Assertions(), 0u) << "1000000 characters are allowed";
    std::u16string OverLimit = AtLimit + u"a";
    // One character over the limit gives the same length as a string at the limit. Only the
    // assertion tells them apart.
    EXPECT_EQ(WideStrLength(OverLimit.c_str()), 1000000u);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("Length < _gPcd_FixedAtBuild_PcdMaximumUnicodeStringLength"), std::string::npos);

    // The 8-bit functions have a limit constant of their own, which the assertion text names.
    std::string Ascii(1000001, 'a');
    EXPECT_EQ(AsciiStrLength(Ascii.c_str()), 1000000u);
    EXPECT_NE(Output().find("Length < _gPcd_FixedAtBuild_PcdMaximumAsciiStringLength"), std::string::npos);

    // StrHexToUint64S accepts 1000000 characters and refuses one more.
    std::u16string Zeros = Repeat(u'0', 999999) + u"7";
    // Leading zeros never count as overflow, however many there are.
    EXPECT_EQ(StrHexToUint64S(Zeros.c_str()), 7u);
    // Clears the two assertions counted above as well as the text, since ExpectOneFailure expects
    // a count of zero.
    simvm::machine().reset();
    std::u16string TooLong = Repeat(u'0', 1000000) + u"7";
    EXPECT_EQ(StrHexToUint64S(TooLong.c_str()), 0u);
    ExpectOneFailure("StrHexToUint64S",
                     "(StrnLenS(String, PcdMaximumUnicodeStringLength + 1) <= PcdMaximumUnicodeStringLength)",
                     "Invalid Parameter");
}

TEST_F(StringTest, StrHexToUint64S) {
    struct Case {
        const CHAR16* Text;
        UINT64 Value;
    };
    // Leading blanks, tabs and zeros are skipped, and an x is accepted only after a zero: "00x10"
    // is 16 but "x1F" is 0. Parsing stops at the first character that is not a digit. Seventeen
    // significant digits do not fit in 64 bits and give the largest value instead of wrapping.
    const Case Cases[] = {
        {u"0x1F", 31},
        {u"0X1f", 31},
        {u"x1F", 0},
        {u"  \t001F", 31},
        {u"00x10", 16},
        {u"1Fg", 31},
        {u"", 0},
        {u"zz", 0},
        {u"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
        {u"FFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
        {u"123456789ABCDEF01", 0xFFFFFFFFFFFFFFFFull},
        {u"0000000000000000000001", 1},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(StrHexToUint64S(C.Text), C.Value) << std::string(C.Text, C.Text + WideStrLength(C.Text));
    }
}

// Both cases of every digit range count; the characters just outside each range do not.
TEST_F(StringTest, HexDigitValue) {
    // The neighbours are '/' and ':' around the digits, '@' and 'G' around the capitals, '`' and
    // 'g' around the small letters. The terminator must give -1 so that a parser stops there.
    // U+FF10 is a digit in Unicode but not a hexadecimal one here.
    const struct {
        CHAR16 Character;
        INTN Value;
    } Cases[] = {{u'0', 0},  {u'9', 9},  {u'a', 10}, {u'f', 15}, {u'A', 10}, {u'F', 15},  {u'/', -1},
                 {u':', -1}, {u'`', -1}, {u'g', -1}, {u'@', -1}, {u'G', -1}, {u'\0', -1}, {u'\uFF10', -1}};
    for (const auto& C : Cases) {
        EXPECT_EQ(HexDigitValue(C.Character), C.Value) << static_cast<unsigned>(C.Character);
    }
}

TEST_F(StringTest, StrHexToBytes) {
    UINT8 Bytes[4] = {0x11, 0x22, 0x33, 0x44};
    // Length counts characters and the last argument bytes: four digits make two bytes, and the
    // third byte keeps its old value.
    EXPECT_EQ(StrHexToBytes(u"ABCD", 4, Bytes, 2), RETURN_SUCCESS);
    EXPECT_EQ(Bytes[0], 0xAB);
    EXPECT_EQ(Bytes[1], 0xCD);
    EXPECT_EQ(Bytes[2], 0x33);

    EXPECT_EQ(StrHexToBytes(u"ABCD", 4, Bytes, 1), RETURN_BUFFER_TOO_SMALL);
    // The refused call above left a message of its own.
    simvm::machine().reset();
    // The pair "12" is valid and the bad character comes at index 3, so the unchanged first byte
    // shows that all characters are checked before any byte is stored.
    EXPECT_EQ(StrHexToBytes(u"12CG", 4, Bytes, 2), RETURN_UNSUPPORTED);
    EXPECT_EQ(Bytes[0], 0xAB) << "nothing is written when a character is not a digit";
    ExpectOneFailure("StrHexToBytes", "(Index == Length)", "Unsupported");

    // A string shorter than Length: the terminator is not a digit, and nothing past it is read.
    EXPECT_EQ(StrHexToBytes(u"12", 8, Bytes, 4), RETURN_UNSUPPORTED);
    // Two digits make one byte, so an odd Length is refused even though each character is a digit.
    EXPECT_EQ(StrHexToBytes(u"123", 3, Bytes, 4), RETURN_INVALID_PARAMETER);
    EXPECT_EQ(StrHexToBytes(nullptr, 2, Bytes, 4), RETURN_INVALID_PARAMETER);
}

TEST_F(StringTest, Compare) {
    EXPECT_EQ(WideStrCompare(u"abc", u"abc"), 0);
    // The result is the difference of the first unequal characters, not just a sign. When one text
    // ends first, its terminator counts as 0, as the next line shows.
    EXPECT_EQ(WideStrCompare(u"abd", u"abc"), 1);
    EXPECT_EQ(WideStrCompare(u"ab", u"abc"), -static_cast<INTN>(u'c'));
    EXPECT_EQ(WideStrCompare(u"\xFFFF", u"a"), 0xFFFF - static_cast<INTN>(u'a'))
        << "unsigned 16-bit difference";
    EXPECT_EQ(WideStrCompareN(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(WideStrCompareN(u"abcX", u"abcY", 4), static_cast<INTN>(u'X') - u'Y');
    // Comparing zero characters finds no difference.
    EXPECT_EQ(WideStrCompareN(u"a", u"b", 0), 0);
    // Bytes compare unsigned: 0xFF - 0x01 = 0xFE. Signed characters would give -2.
    EXPECT_EQ(AsciiStrCompareN("ab\xFF", "ab\x01", 3), 0xFE);
    EXPECT_EQ(AsciiStrCompareN("abc", "abd", 2), 0);
}

TEST_F(StringTest, WideStrFind) {
    const CHAR16* Text = u"firmware volume";
    // "firmware " is nine characters long.
    EXPECT_EQ(WideStrFind(Text, u"volume"), Text + 9);
    EXPECT_EQ(WideStrFind(Text, u""), Text);
    // The text ends while the search string still has a character left, which is no match.
    EXPECT_EQ(WideStrFind(Text, u"volumes"), nullptr);
    const CHAR16* Repeated = u"aaab";
    // At index 0 the match fails on the third character. The search must then resume at index 1
    // and not after the characters already compared, or it would miss the match.
    EXPECT_EQ(WideStrFind(Repeated, u"aab"), Repeated + 1);
}

TEST_F(StringTest, PlainStringAssertions) {
    // With the assertion released the call goes on, returns 0 and does not read through the null
    // pointer.
    EXPECT_EQ(WideStrLength(nullptr), 0u);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("String != NULL"), std::string::npos) << Output();
    EXPECT_NE(Output().find("ASSERT "), std::string::npos);
}

} // namespace
