// The pop-up box drawn by the test module on the stand-in console: placement, frame, width rules,
// truncation, line limit, the key wait, and the console state given back; and the display-width measure.
#include "probe_fixture.h"

#include "Library/PopUpLib.h"

namespace probe_test {
namespace {

class PopUpBoxTest : public ProbeFixture {
protected:
    void SetUp() override {
        Boot();
        ASSERT_EQ(Start(), EFI_SUCCESS);
        // A console state the box must give back.
        core_->Screen().SetCursor(5, 7);
        core_->Screen().SetAttribute(0x0F);
        core_->Console().SyncMode();
    }
    EFI_STATUS Show(std::vector<std::u16string> lines, EFI_INPUT_KEY* key) {
        lines_ = std::move(lines);
        pointers_.clear();
        for (const auto& line : lines_) {
            pointers_.push_back(line.c_str());
        }
        pointers_.push_back(nullptr);
        return static_cast<EFI_STATUS>(Run(TestProbeCommand::PopUpBox, Ptr(pointers_.data()), Ptr(key)));
    }
    std::u16string Cells(unsigned row, unsigned column, unsigned count) const {
        return core_->Screen().Row(row).substr(column, count);
    }
    static std::u16string Frame(char16_t left, char16_t fill, char16_t right, unsigned inner) {
        return left + std::u16string(inner, fill) + right;
    }

    std::vector<std::u16string> lines_;
    std::vector<const char16_t*> pointers_;
};

TEST_F(PopUpBoxTest, OneLineBoxIsCentredAndFramed) {
    core_->Screen().TypeKey({0, u'y'});
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show({u"0123456789"}, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // 80 x 25: column 34, row 10, 12 columns by 3 rows.
    EXPECT_EQ(Cells(10, 34, 12), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 10));
    EXPECT_EQ(Cells(11, 34, 12), u"\u2502"
                                 u"0123456789"
                                 u"\u2502");
    EXPECT_EQ(Cells(12, 34, 12), Frame(BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, 10));
    for (unsigned row = 10; row <= 12; ++row) {
        for (unsigned column = 34; column < 46; ++column) {
            EXPECT_EQ(core_->Screen().AttributeAt(column, row), POPUP_BOX_ATTRIBUTE) << column << "," << row;
        }
        EXPECT_EQ(core_->Screen().CharAt(33, row), u' ');
        EXPECT_EQ(core_->Screen().CharAt(46, row), u' ');
        EXPECT_EQ(core_->Screen().AttributeAt(33, row), 0x07);
    }
    EXPECT_EQ(core_->Screen().Row(9), std::u16string(80, u' '));
    EXPECT_EQ(core_->Screen().Row(13), std::u16string(80, u' '));
    // The console's attribute, cursor and cursor visibility are as they were.
    EXPECT_EQ(core_->Screen().Attribute(), 0x0F);
    EXPECT_EQ(core_->Screen().CursorColumn(), 5u);
    EXPECT_EQ(core_->Screen().CursorRow(), 7u);
    EXPECT_TRUE(core_->Screen().CursorVisible());
}

TEST_F(PopUpBoxTest, ShorterLinesAreCentredInTheWidestLine) {
    core_->Screen().TypeKey({0, u'\r'});
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show({u"abc", u"0123456789ABCDEFGHIJ", u"xy"}, &key), EFI_SUCCESS);
    // Widest 20: Column (78 - 20) / 2 = 29, Row (22 - 3) / 2 = 9.
    EXPECT_EQ(Cells(9, 29, 22), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 20));
    EXPECT_EQ(Cells(10, 29, 22),
              u"\u2502" + std::u16string(8, u' ') + u"abc" + std::u16string(9, u' ') + u"\u2502");
    EXPECT_EQ(Cells(11, 30, 20), u"0123456789ABCDEFGHIJ");
    EXPECT_EQ(Cells(12, 29, 22),
              u"\u2502" + std::u16string(9, u' ') + u"xy" + std::u16string(9, u' ') + u"\u2502");
    EXPECT_EQ(Cells(13, 29, 22), Frame(BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, 20));
}

// A line of 100 columns on an 80-column console: the box takes 78 columns of text, and the line is cut
// to 75 characters and "...".
TEST_F(PopUpBoxTest, TooWideLineIsCutWithAnEllipsis) {
    core_->Screen().TypeKey({0, u'n'});
    std::u16string wide;
    for (int i = 0; i < 100; ++i) {
        wide.push_back(static_cast<char16_t>(u'a' + i % 26));
    }
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show({wide}, &key), EFI_SUCCESS);
    EXPECT_EQ(core_->Screen().Row(10), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 78));
    EXPECT_EQ(core_->Screen().Row(11), u"\u2502" + wide.substr(0, 75) + u"..." + u"\u2502");
    EXPECT_EQ(core_->LivePoolAllocations(), 0u);
}

TEST_F(PopUpBoxTest, OnlyRowsMinusThreeLinesAreShown) {
    core_->Screen().TypeKey({0, u' '});
    std::vector<std::u16string> lines;
    for (int i = 0; i < 30; ++i) {
        lines.push_back(u"line" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    }
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show(lines, &key), EFI_SUCCESS);
    // 22 lines from row 1 to 22, the frame at rows 0 and 23; line 23 ("lineW") is not drawn.
    EXPECT_EQ(Cells(0, 36, 7), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 5));
    EXPECT_EQ(Cells(1, 37, 5), u"lineA");
    EXPECT_EQ(Cells(22, 37, 5), u"lineV");
    EXPECT_EQ(Cells(23, 36, 7), Frame(BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, 5));
    EXPECT_EQ(core_->Screen().Row(24), std::u16string(80, u' '));
}

// Wide characters take two columns: the box is as wide as the line's display width, and the console
// draws each wide character in two cells.
TEST_F(PopUpBoxTest, WideCharactersCountTwoColumns) {
    core_->Screen().TypeKey({0, u'y'});
    const std::u16string line{u'a', WIDE_CHAR, u'B', u'C', NARROW_CHAR, u'd'}; // 1 + 4 + 1 columns
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show({line}, &key), EFI_SUCCESS);
    // Width 6: Column (78 - 6) / 2 = 36.
    EXPECT_EQ(Cells(10, 36, 8), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 6));
    const std::u16string expected{BOXDRAW_VERTICAL, u'a', u'B', 0, u'C', 0, u'd', BOXDRAW_VERTICAL};
    EXPECT_EQ(Cells(11, 36, 8), expected);
}

// Without a key the box waits on the input's key event; the key typed while it waits is the answer.
TEST_F(PopUpBoxTest, WaitsForTheKeyEvent) {
    unsigned waits = 0;
    core_->SetIdleHook([&] {
        ++waits;
        core_->Screen().TypeKey({0x17, 0}); // escape
    });
    EFI_INPUT_KEY key{};
    ASSERT_EQ(Show({u"Press a key"}, &key), EFI_SUCCESS);
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_FALSE(core_->Screen().HasKey());
}

// A console that never delivers a key ends the wait with the wait's error instead of spinning.
TEST_F(PopUpBoxTest, KeyWaitThatCannotSucceedReturnsItsError) {
    EFI_INPUT_KEY key{};
    EXPECT_EQ(Show({u"x"}, &key), EFI_DEVICE_ERROR);
}

// Without memory for the line buffer nothing is drawn, the assertion stops the module, and the console
// state is given back.
TEST_F(PopUpBoxTest, MissingLineBufferDrawsNothing) {
    core_->FailNextPoolAllocations(1);
    const unsigned before = stops_;
    EFI_INPUT_KEY key{};
    EXPECT_EQ(Show({u"text"}, &key), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stops_, before + 1);
    EXPECT_NE(Console().find("Line != ((void *) 0)"), std::string::npos);
    for (unsigned row = 0; row < 25; ++row) {
        EXPECT_EQ(core_->Screen().Row(row), std::u16string(80, u' '));
    }
    EXPECT_EQ(core_->Screen().Attribute(), 0x0F);
    EXPECT_TRUE(core_->Screen().CursorVisible());
}

// Without memory for a cut line the assertion stops the module; released, the drawing ends with the
// bottom border right after the frame of that line, and the key is still read.
TEST_F(PopUpBoxTest, MissingCutLineBufferEndsWithTheBottomBorder) {
    core_->Screen().TypeKey({0, u'k'});
    core_->FailNextPoolAllocations(1, 1); // the line buffer succeeds, the cut line's buffer fails
    const unsigned before = stops_;
    EFI_INPUT_KEY key{};
    EXPECT_EQ(Show({std::u16string(100, u'w'), u"second"}, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    EXPECT_EQ(stops_, before + 1);
    EXPECT_NE(Console().find("TmpString != ((void *) 0)"), std::string::npos);
    // Two lines on 80 x 25: Row (22 - 2) / 2 = 10; the first line's frame is empty, the second not drawn.
    EXPECT_EQ(core_->Screen().Row(10), Frame(BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, 78));
    EXPECT_EQ(core_->Screen().Row(11), Frame(BOXDRAW_VERTICAL, u' ', BOXDRAW_VERTICAL, 78));
    EXPECT_EQ(core_->Screen().Row(12), std::u16string(80, u' '));
    EXPECT_EQ(core_->Screen().Row(13), Frame(BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, 78));
    EXPECT_EQ(core_->LivePoolAllocations(), 0u);
}

struct WidthCase {
    std::u16string text;
    bool limit;
    UINTN max_width;
    UINTN expected;       // twice the columns
    UINTN expected_index; // when limited
};

TEST(DisplayWidthOfStringTest, Cases) {
    const WidthCase cases[] = {
        {u"ab", false, 0, 4, 0},
        {std::u16string{WIDE_CHAR, u'a', u'b'}, false, 0, 8, 0},
        {std::u16string{u'a', WIDE_CHAR, u'b', NARROW_CHAR, u'c'}, false, 0, 8, 0},
        {u"abcdef", true, 3, 6, 3},
        {std::u16string{WIDE_CHAR, u'a', u'b', u'c'}, true, 3, 4, 2},
        {u"abc", true, 10, 6, 3},
    };
    for (const auto& c : cases) {
        UINTN index = 99;
        EXPECT_EQ(DisplayWidthOfString(c.text.c_str(), c.limit ? TRUE : FALSE, c.max_width, &index),
                  c.expected);
        if (c.limit) {
            EXPECT_EQ(index, c.expected_index);
        }
    }
    EXPECT_EQ(DisplayWidthOfString(nullptr, FALSE, 0, nullptr), 0u);
}

} // namespace
} // namespace probe_test
