// The format engine, in its 8-bit and 16-bit forms, against a table of cases and against snprintf where
// the two agree by definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Library/PrintLib.h"
#include "Uefi/UefiSpec.h"
#include "assertions_released_fixture.h"
#include "machine.h"

namespace {

// Formats text through PrintFormatCore and WideFormat and compares the output, the returned count
// and the terminator with the expected ones. Most tests go through ExpectPrint, which runs the
// same arguments through an 8-bit and a 16-bit pass. Truncation, mixed widths and refused
// arguments call the wrappers directly, because they need their own buffers and flags. The last
// groups cover the number helpers and the assertions on bad arguments. This constant is the room
// for one output, in characters and including the terminator.
constexpr UINTN kBufferChars = 256;

// Goes through unsigned char so that bytes above 0x7F widen to 0x80 to 0xFF without sign
// extension.
std::u16string Widen(const char* Text) {
    std::u16string Wide;
    for (; *Text != 0; Text++) {
        Wide.push_back(static_cast<unsigned char>(*Text));
    }
    return Wide;
}

// Takes a count and does not stop at a zero, so a terminator can be part of the compared text. The
// cast keeps only the low byte of each character.
std::string Narrow(const CHAR16* Text, UINTN Count) {
    std::string Narrowed;
    for (UINTN Index = 0; Index < Count; Index++) {
        Narrowed.push_back(static_cast<char>(Text[Index]));
    }
    return Narrowed;
}

// 8-bit format into an 8-bit buffer of BufferSize characters.
UINTN EFIAPI Format8(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    // Flags 0 means that format and output are both 8-bit. The size counts characters with the
    // terminator, the result counts them without it.
    UINTN Written = PrintFormatCore(Format, 0, Marker, BufferSize, Buffer);
    VA_END(Marker);
    return Written;
}

// 8-bit format into a 16-bit buffer, and 16-bit format into an 8-bit buffer: the mixed forms.
UINTN EFIAPI FormatMixed(UINTN Flags, CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    // FORMAT_UNICODE marks the format as 16-bit and OUTPUT_UNICODE the buffer. The pointer types
    // stay CHAR8 either way, so the caller casts, and with 16-bit output the size still counts
    // characters, not bytes.
    UINTN Written = PrintFormatCore(Format, Flags, Marker, BufferSize, Buffer);
    VA_END(Marker);
    return Written;
}

// Formats through both the 8-bit and the 16-bit engine paths and checks that both give Expected.
template <typename... Args> void ExpectPrint(const char* Expected, const char* Format, Args... Arguments) {
    // A failure below is reported at a line of this helper, so the trace names the format that
    // caused it.
    SCOPED_TRACE(std::string("format \"") + Format + "\"");
    CHAR8 Narrow8[kBufferChars];
    UINTN Count8 = Format8(Narrow8, kBufferChars, Format, Arguments...);
    EXPECT_EQ(std::string(Narrow8, Count8), Expected);
    // The count must point exactly at the terminator.
    EXPECT_EQ(Narrow8[Count8], 0);

    std::u16string WideFormatText = Widen(Format);
    alignas(2) CHAR16 Wide[kBufferChars];
    // WideFormat takes its size in bytes, here 512, whereas Format8 above takes 256 characters.
    UINTN Count16 = WideFormat(Wide, sizeof(Wide), WideFormatText.c_str(), Arguments...);
    EXPECT_EQ(Narrow(Wide, Count16), Expected);
    EXPECT_EQ(Wide[Count16], 0);
}

const GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(PrintFormat, IntegerConversions) {
    // Both %x and %X print upper-case digits, unlike the C library.
    ExpectPrint("FF", "%x", 255);
    ExpectPrint("0000001F", "%08x", 31);
    // An upper-case X with a width pads with zeros even without the 0 flag. The lower-case form on
    // the next line pads with blanks.
    ExpectPrint("0000001F", "%8X", 31);
    ExpectPrint("      1F", "%8x", 31);
    ExpectPrint("1F", "%X", 31);
    ExpectPrint("   1F", "%5x", 31);
    ExpectPrint("1F   |", "%-5x|", 31);
    ExpectPrint("FFFFFFFF", "%x", -1);
    ExpectPrint("FFFFFFFFFFFFFFFF", "%lx", -1LL);
    // The same argument three times: %d reads the low 32 bits as signed and gives -1, %ld reads
    // all 64 bits, and %u reads 32 bits as unsigned.
    ExpectPrint("-1", "%d", 0xFFFFFFFFull);
    ExpectPrint("4294967295", "%ld", 0xFFFFFFFFull);
    ExpectPrint("4294967295", "%u", 0xFFFFFFFFull);
    // The smallest value has no positive counterpart in 64 bits, so a plain signed negation would
    // overflow.
    ExpectPrint("-9223372036854775808", "%ld", INT64_MIN);
    ExpectPrint("18446744073709551615", "%lu", UINT64_MAX);
    ExpectPrint("-2147483648", "%d", INT32_MIN);
    // The comma flag groups digits in threes from the right. A number of three digits gets no
    // comma.
    ExpectPrint("1,234,567", "%,d", 1234567);
    ExpectPrint("-1,000", "%,d", -1000);
    ExpectPrint("123", "%,d", 123);
    ExpectPrint("+5", "%+d", 5);
    ExpectPrint(" 5", "% d", 5);
    // The sign flags work on unsigned conversions too, whereas C applies them to signed ones only.
    ExpectPrint("+5", "%+u", 5);
    ExpectPrint(" 5", "% u", 5);
    ExpectPrint("+0", "%+u", 0);
    ExpectPrint("+4294967295", "%+u", 0xFFFFFFFFull);
    ExpectPrint("+18446744073709551615", "%+lu", UINT64_MAX);
    ExpectPrint("  +42", "%+5u", 42);
    // The sign counts towards the width and stands before the zeros: five characters in all.
    ExpectPrint("+0042", "%+05u", 42);
    ExpectPrint("FF", "%+x", 255); // hexadecimal never has a sign
    ExpectPrint("-0042", "%05d", -42);
    // Precision 0 with the value 0 prints no digit at all.
    ExpectPrint("", "%.0d", 0);
    ExpectPrint("0", "%d", 0);
    // A pointer prints as plain hexadecimal, with no 0x and no padding.
    ExpectPrint("1234", "%p", reinterpret_cast<VOID*>(0x1234));
    // The precision gives at least three digits, 007, and the width then pads them to five with
    // blanks.
    ExpectPrint("  007", "%5.3d", 7);
    // A star takes the width from the arguments, before the value itself. The next line does the
    // same for the precision.
    ExpectPrint("   42", "%*d", 5, 42);
    ExpectPrint("00042", "%.*d", 5, 42);
    ExpectPrint("12", "%Lu", 12ull);
}

TEST(PrintFormat, TextConversions) {
    ExpectPrint("abc", "%.3a", "abcdef");
    // A precision longer than the text pads it on the left to five characters. The C library would
    // only ever cut.
    ExpectPrint("   ab", "%.5a", "ab");
    ExpectPrint("   ab|", "%5a|", "ab");
    ExpectPrint("ab   |", "%-5a|", "ab");
    // Here %s and %S take 16-bit text, and %a is the form for 8-bit text.
    ExpectPrint("wide", "%s", u"wide");
    ExpectPrint("wide", "%S", u"wide");
    // Null arguments print a marker and are not followed. The GUID and time conversions below do
    // the same with their own markers.
    ExpectPrint("<null string>", "%s", static_cast<const CHAR16*>(nullptr));
    ExpectPrint("<null string>", "%a", static_cast<const CHAR8*>(nullptr));
    ExpectPrint("Z", "%c", static_cast<int>(u'Z'));
    ExpectPrint("100%", "100%%");
    // An unknown conversion prints its letter without the percent sign, and a percent sign at the
    // very end is dropped.
    ExpectPrint("q", "%q");
    ExpectPrint("end", "end%");
}

TEST(PrintFormat, GuidAndTime) {
    // The first three fields print as numbers, so the first group reads 12345678 although its
    // bytes lie low byte first in memory. The last eight bytes print in memory order, split two
    // and six.
    ExpectPrint("12345678-9ABC-DEF0-0123-456789ABCDEF", "%g", &kGuid);
    ExpectPrint("<null guid>", "%g", static_cast<const GUID*>(nullptr));
    EFI_TIME Time{};
    Time.Year = 2024;
    Time.Month = 3;
    Time.Day = 7;
    Time.Hour = 9;
    Time.Minute = 5;
    // Month first, two-digit fields, two blanks before the time and no seconds.
    ExpectPrint("03/07/2024  09:05", "%t", &Time);
    ExpectPrint("<null time>", "%t", static_cast<const EFI_TIME*>(nullptr));

    // A GUID inside a packed record sits at an odd address.
    alignas(8) UINT8 Packed[17] = {};
    // Offset 1 plus 16 bytes just fills the 17-byte record.
    std::memcpy(Packed + 1, &kGuid, sizeof(kGuid));
    ExpectPrint("12345678-9ABC-DEF0-0123-456789ABCDEF", "%g", Packed + 1);
}

TEST(PrintFormat, StatusTexts) {
    struct Case {
        RETURN_STATUS Status;
        const char* Text;
    };
    // Small values without the error bit are warnings, with texts up to 7 in these rows. A value
    // without a text prints its low 32 bits as eight hexadecimal digits: error 36 is 0x24 and
    // gives 00000024, and the error bit alone gives 00000000 because it lies above those 32 bits.
    const Case Cases[] = {
        {RETURN_SUCCESS, "Success"},         {2, "Warning Delete Failure"},
        {7, "Warning Reset Required"},       {8, "00000008"},
        {RETURN_LOAD_ERROR, "Load Error"},   {RETURN_INVALID_PARAMETER, "Invalid Parameter"},
        {RETURN_NOT_FOUND, "Not Found"},     {RETURN_ACCESS_DENIED, "Access Denied"},
        {ENCODE_ERROR(29), "Reserved (29)"}, {ENCODE_ERROR(34), "IP Address Conflict"},
        {ENCODE_ERROR(35), "HTTP Error"},    {ENCODE_ERROR(36), "00000024"},
        {ENCODE_ERROR(0x64), "00000064"},    {MAX_BIT, "00000000"},
    };
    for (const Case& C : Cases) {
        ExpectPrint(C.Text, "%r", C.Status);
    }
    // The width applies to the status text as well: 14 - 9 characters leaves 5 blanks.
    ExpectPrint("[     Not Found]", "[%14r]", RETURN_NOT_FOUND);
}

TEST(PrintFormat, LineEnds) {
    // A line feed becomes a carriage return and line feed. The next two lines show that a pair in
    // either order yields one line end and not two, and a lone carriage return then passes
    // unchanged.
    ExpectPrint("a\r\nb", "a\nb");
    ExpectPrint("a\r\nb", "a\n\rb");
    ExpectPrint("a\r\nb", "a\r\nb");
    ExpectPrint("a\rb", "a\rb");
    ExpectPrint("1\r\n", "%d\n", 1);
    // A line feed inside an unfinished conversion ends it and still prints as a line end.
    ExpectPrint("\r\n", "%-\n");
}

// Arguments are read at the width their conversion names: a 32-bit conversion never takes the upper
// half of its slot, and the long forms take all 64 bits.
TEST(PrintFormat, ArgumentsReadAtTheirConversionWidth) {
    // The halves differ, so reading the wrong width shows in the digits: 5 from the low half
    // alone, DEADBEEF00000005 from the whole slot.
    const UINT64 Slot = 0xDEADBEEF00000005ull;
    ExpectPrint("5", "%d", Slot);
    ExpectPrint("5", "%u", Slot);
    ExpectPrint("5", "%x", Slot);
    ExpectPrint("DEADBEEF00000005", "%lx", Slot);
    // The 32-bit read still uses up a whole slot. Otherwise the long and the text argument after
    // it would be read from the wrong place.
    ExpectPrint("5 DEADBEEF00000005 z", "%d %lX %a", Slot, Slot, "z");
    // The star width is read as 32 bits too. Its low half is 4, which gives three blanks and the
    // digit.
    ExpectPrint("   7", "%*d", 0xFFFFFFFF00000004ull, 7);
    ExpectPrint("A", "%c", 0x1234567800000041ull);
}

TEST(PrintFormat, TruncatesAtTheBufferSize) {
    CHAR8 Buffer[16];
    std::memset(Buffer, 'X', sizeof(Buffer));
    // Ten characters of room hold nine of text and the terminator at index 9, so index 10 keeps
    // its filler. The result counts what was written, not the 16 characters the full text would
    // need as snprintf does.
    EXPECT_EQ(Format8(Buffer, 10, "%a", "0123456789abcdef"), 9u);
    EXPECT_STREQ(Buffer, "012345678");
    EXPECT_EQ(Buffer[10], 'X');

    // Truncation inside a padded number and inside a line end.
    EXPECT_EQ(Format8(Buffer, 4, "%08x", 1), 3u);
    // The full text is 00000001. Cutting keeps its start, so only padding zeros are left.
    EXPECT_STREQ(Buffer, "000");
    EXPECT_EQ(Format8(Buffer, 2, "\n"), 1u);
    // The line feed expands to two characters and only the first fits.
    EXPECT_STREQ(Buffer, "\r");

    // A huge width fills what is left and stops.
    EXPECT_EQ(Format8(Buffer, 8, "%*d", 0x7FFFFFFF, 1), 7u);
    // These width digits exceed 64 bits, so the parser has to cope with a number it cannot hold.
    EXPECT_EQ(Format8(Buffer, 8, "%999999999999999999999d", 1), 7u);

    alignas(2) CHAR16 Wide[8];
    std::fill(std::begin(Wide), std::end(Wide), u'X');
    // The size is in bytes: 12 bytes make 6 characters, which gives five digits and a terminator
    // at index 5. Index 6 is inside the array but outside the size and must keep its filler.
    EXPECT_EQ(WideFormat(Wide, 6 * sizeof(CHAR16), u"%d", 1234567), 5u);
    EXPECT_EQ(Narrow(Wide, 5), "12345");
    EXPECT_EQ(Wide[5], 0);
    EXPECT_EQ(Wide[6], u'X');

    // A buffer of one character receives only the terminator; size 0 writes nothing.
    EXPECT_EQ(Format8(Buffer, 1, "abc"), 0u);
    EXPECT_EQ(Buffer[0], 0);
    // The filler goes back in so that a terminator written for size 0 would show.
    Buffer[0] = 'X';
    EXPECT_EQ(Format8(Buffer, 0, "abc"), 0u);
    EXPECT_EQ(Buffer[0], 'X');
}

TEST(PrintFormat, MixedWidths) {
    // 16-bit characters keep their low byte in 8-bit output; 8-bit ones widen in 16-bit output.
    CHAR8 Buffer[16];
    EXPECT_EQ(FormatMixed(0, Buffer, sizeof(Buffer), "%s", u"\u0141b"), 2u);
    // U+0141 loses its high byte and comes out as 0x41.
    EXPECT_EQ(static_cast<UINT8>(Buffer[0]), 0x41);
    EXPECT_EQ(Buffer[1], 'b');

    alignas(2) CHAR16 Wide[16];
    EXPECT_EQ(FormatMixed(OUTPUT_UNICODE, reinterpret_cast<CHAR8*>(Wide), 16, "%a=%d", "\xE9", 3), 3u);
    // The byte widens without its sign. A signed widening would give 0xFFE9.
    EXPECT_EQ(Wide[0], 0xE9);
    EXPECT_EQ(Narrow(Wide + 1, 2), "=3");
    EXPECT_EQ(Wide[3], 0);

    // The width of the format text does not change the conversions: %a still takes 8-bit text and
    // %s 16-bit text.
    const std::u16string Format16 = u"%a%s";
    EXPECT_EQ(FormatMixed(FORMAT_UNICODE, Buffer, sizeof(Buffer),
                          reinterpret_cast<const CHAR8*>(Format16.c_str()), "x", u"y"),
              2u);
    EXPECT_STREQ(Buffer, "xy");
}

TEST(PrintFormat, AgreesWithSnprintf) {
    // Where our conversions and the C library's are defined alike.
    struct IntegerCase {
        const char* Ours;
        const char* Theirs;
    };
    // The left format is for our engine, the right one for snprintf. They differ for %x, where
    // ours prints upper-case digits, so it is paired with %X.
    const IntegerCase Integers[] = {
        {"%d", "%d"},     {"%5d", "%5d"},       {"%-5d|", "%-5d|"}, {"%05d", "%05d"},   {"%+d", "%+d"},
        {"% d", "% d"},   {"%u", "%u"},         {"%X", "%X"},       {"%x", "%X"},       {"%08X", "%08X"},
        {"%12u", "%12u"}, {"%-12d|", "%-12d|"}, {"%.0d", "%.0d"},   {"%7.4u", "%7.4u"},
    };
    const int Values[] = {0, 1, -1, 42, -42, 99999, -123456, INT32_MAX, INT32_MIN};
    for (const IntegerCase& C : Integers) {
        for (int Value : Values) {
            char Expected[64];
            std::snprintf(Expected, sizeof(Expected), C.Theirs, Value);
            ExpectPrint(Expected, C.Ours, Value);
        }
    }
    const long long Longs[] = {0, -1, INT64_MAX, INT64_MIN, 1234567890123ll};
    for (long long Value : Longs) {
        char Expected[128];
        // C needs ll for 64 bits where our engine takes l. Four conversions in one format also
        // check that the long arguments stay in step.
        std::snprintf(Expected, sizeof(Expected), "%lld|%20lld|%-20lld|%llX", Value, Value, Value, Value);
        ExpectPrint(Expected, "%ld|%20ld|%-20ld|%lX", Value, Value, Value, Value);
    }
    const char* Texts[] = {"", "a", "hello", "a longer text of some length"};
    for (const char* Text : Texts) {
        char Expected[128];
        // 8-bit text is %s in C and %a here.
        std::snprintf(Expected, sizeof(Expected), "%s|%10s|%-10s", Text, Text, Text);
        ExpectPrint(Expected, "%a|%10a|%-10a", Text, Text, Text);
        // A precision pads short texts here, so only cutting agrees.
        if (std::strlen(Text) >= 3) {
            std::snprintf(Expected, sizeof(Expected), "%.3s|%8.3s", Text, Text);
            ExpectPrint(Expected, "%.3a|%8.3a", Text, Text);
        }
    }
}

TEST(WideValueToStringS, Layouts) {
    struct Case {
        UINTN Flags;
        INT64 Value;
        UINTN Width;
        const char* Expected;
    };
    // Width 0 sets no limit. Otherwise Width limits the text, so 0x1234 at width 1 keeps only its
    // leading digit. It pads only with PREFIX_ZERO: 1234 at width 8 stays four characters, while
    // -42 at width 6 becomes -00042, sign included.
    const Case Cases[] = {
        {PREFIX_ZERO | RADIX_HEX, 5, 2, "05"},
        {PREFIX_ZERO | RADIX_HEX, 0x1234, 1, "1"},
        {0, 1234, 0, "1234"},
        {0, -1234, 0, "-1234"},
        {0, 1234, 8, "1234"},
        {PREFIX_ZERO, 42, 6, "000042"},
        {PREFIX_ZERO, -42, 6, "-00042"},
        {RADIX_HEX, -1, 0, "FFFFFFFFFFFFFFFF"},
        {0, INT64_MIN, 0, "-9223372036854775808"},
        {0, 0, 0, "0"},
    };
    for (const Case& C : Cases) {
        alignas(2) CHAR16 Buffer[40];
        // The size is in bytes, so sizeof is right here although the buffer holds 16-bit
        // characters.
        ASSERT_EQ(WideValueToStringS(Buffer, sizeof(Buffer), C.Flags, C.Value, C.Width), RETURN_SUCCESS);
        UINTN Length = 0;
        while (Buffer[Length] != 0) {
            Length++;
        }
        EXPECT_EQ(Narrow(Buffer, Length), C.Expected) << "value " << C.Value << " width " << C.Width;
    }
}

TEST(PrintHelpers, ValueToDigitsAndFill) {
    CHAR8 Digits[65];
    // Digits are stored lowest first behind a zero at index 0, and the result points at the last
    // one stored. For 0x1A that is 0, A, 1, so reading down from the result prints 1A and ends at
    // the zero.
    CHAR8* Last = ValueToDigits(Digits, 0x1A, 16);
    EXPECT_EQ(Last, Digits + 2);
    EXPECT_EQ(Digits[0], 0);
    EXPECT_EQ(Digits[1], 'A');
    EXPECT_EQ(Digits[2], '1');
    // The largest value has 20 decimal digits, stored at indexes 1 to 20.
    EXPECT_EQ(ValueToDigits(Digits, UINT64_MAX, 10), Digits + 20);

    CHAR8 Buffer[6] = {};
    // Asks for ten two-byte units of 0x4142, but the end lies four bytes on, so two units fit.
    // Each is stored low byte first, which reads BA.
    CHAR8* End = PrintFillBuffer(Buffer, Buffer + 4, 10, 0x4142, 2);
    EXPECT_EQ(End, Buffer + 4);
    EXPECT_EQ(std::string(Buffer, 4), "BABA");
    EXPECT_EQ(Buffer[4], 0);
}

// The checks on the engine's own arguments are assertions after which the call returns 0 and writes
// nothing; the dead-loop hook releases each stop so that the test sees them in order.
class PrintChecks : public AssertionsReleasedFixture {};

TEST_F(PrintChecks, RefusedArgumentsAssertAndWriteNothing) {
    CHAR8 Buffer[8];
    std::memset(Buffer, 'X', sizeof(Buffer));
    // One character over the limit of 1000000, and below it a format exactly at the limit.
    const std::string TooLong(1000001, 'f');
    const std::string AtLimit(1000000, 'f');
    struct Case {
        const char* Name;
        UINTN Flags;
        CHAR8* Buffer;
        UINTN BufferSize;
        const CHAR8* Format;
        const char* Assertion; // nullptr: refused without an assertion text to look for
    };
    // With both pointers null the buffer is the one reported. The limit counts characters in both
    // output widths. The last row shows that a format over the limit is refused even when there is
    // no buffer to write to.
    const Case Cases[] = {
        {"NULL buffer", 0, nullptr, 8, "abc", "(Buffer != ((void *) 0))"},
        {"NULL format", 0, Buffer, 8, nullptr, "(Format != ((void *) 0))"},
        {"NULL buffer and format", 0, nullptr, 8, nullptr, "(Buffer != ((void *) 0))"},
        {"8-bit buffer above the limit", 0, Buffer, 1000001, "abc", "BufferSize <= Limit"},
        {"16-bit buffer above the limit", OUTPUT_UNICODE, Buffer, 1000001, "abc", "BufferSize <= Limit"},
        {"format above the limit", 0, Buffer, 8, TooLong.c_str(), nullptr},
        {"format above the limit, no buffer", 0, nullptr, 0, TooLong.c_str(), nullptr},
    };
    unsigned Expected = 0;
    for (const Case& C : Cases) {
        // These formats contain no conversions, so passing no further arguments is valid.
        EXPECT_EQ(FormatMixed(C.Flags, C.Buffer, C.BufferSize, C.Format), 0u) << C.Name;
        // The count adds up over the rows, hence the running Expected.
        EXPECT_EQ(Assertions(), ++Expected) << C.Name << ": exactly one assertion";
        if (C.Assertion != nullptr) {
            // The "): " in front is the end of the file and line, so the condition must follow
            // directly and match as a whole.
            EXPECT_NE(Output().find(std::string("): ") + C.Assertion + "\r\n"), std::string::npos)
                << Output();
        }
        // Not even a terminator may be written.
        EXPECT_EQ(std::string(Buffer, sizeof(Buffer)), std::string(sizeof(Buffer), 'X')) << C.Name;
    }

    // Nothing to write is no error, whatever the pointers; the longest allowed format is formatted.
    EXPECT_EQ(FormatMixed(0, nullptr, 0, nullptr), 0u);
    // Seven characters and the terminator fill the buffer, although the format is a million
    // characters long.
    EXPECT_EQ(FormatMixed(0, Buffer, 8, AtLimit.c_str()), 7u);
    EXPECT_EQ(Assertions(), Expected);
}

TEST_F(PrintChecks, WideFormatAssertsOnAnOddBuffer) {
    alignas(2) CHAR8 Storage[16] = {};
    auto* Odd = reinterpret_cast<CHAR16*>(Storage + 1);
    // Only the assertion on the odd address is checked here, not what the call returns.
    WideFormat(Odd, 8, u"ab");
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("): (((UINTN) (StartOfBuffer)) & 0x01) == 0\r\n"), std::string::npos) << Output();
}

TEST_F(PrintChecks, WideValueToStringSRefusesBadBuffers) {
    alignas(2) CHAR16 Buffer[8];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    // "123" needs (3 + 1) x 2 bytes.
    EXPECT_EQ(WideValueToStringS(Buffer, 7, 0, 123, 0), RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(Assertions(), 1u);
    EXPECT_NE(Output().find("): (BufferSize >= (Width + 1) * Increment)\r\n"), std::string::npos) << Output();
    // The four zero-padded digits need (4 + 1) x 2 = 10 bytes, although the value itself has one
    // digit.
    EXPECT_EQ(WideValueToStringS(Buffer, 8, PREFIX_ZERO, 1, 4), RETURN_BUFFER_TOO_SMALL)
        << "a zero-padded width keeps its size";
    // Width + 1 would wrap to 0 here, and the required size would then look like nothing.
    EXPECT_EQ(WideValueToStringS(Buffer, sizeof(Buffer), PREFIX_ZERO, 1, ~0ull), RETURN_BUFFER_TOO_SMALL)
        << "a huge width must not wrap the size test";
    EXPECT_EQ(Buffer[0], u'#') << "a refused call writes nothing";

    EXPECT_EQ(WideValueToStringS(nullptr, 8, 0, 1, 0), RETURN_INVALID_PARAMETER);
    // 2000002 bytes are 1000001 characters, one more than the limit.
    EXPECT_EQ(WideValueToStringS(Buffer, 2000002, 0, 1, 0), RETURN_INVALID_PARAMETER);
    // Three calls with too little room and two with invalid arguments, one assertion each.
    EXPECT_EQ(Assertions(), 5u);

    // Exactly the eight bytes that 123 needs. The four characters compared next include the
    // terminator.
    EXPECT_EQ(WideValueToStringS(Buffer, 8, 0, 123, 0), RETURN_SUCCESS);
    EXPECT_EQ(Narrow(Buffer, 4), std::string("123\0", 4));
    // 2000001 / 2 rounds down to 1000000 characters, which is still allowed. The real array is far
    // smaller, which works because only the digit and its terminator are written.
    EXPECT_EQ(WideValueToStringS(Buffer, 2000001, 0, 1, 0), RETURN_SUCCESS) << "the largest size allowed";
    EXPECT_EQ(Assertions(), 5u);
}

} // namespace
