/*
 * Turns a prepared form page or pop-up into characters and colours on a text screen, within a
 * given area. Drawing goes through PutAt, which clips to the screen, and WrapText breaks long text
 * into rows. DrawFormPage stacks title, banner, body and key lines, with HeaderRows and BodyRows
 * dividing the height between them. No state is kept here between calls: the caller owns the
 * scroll position and passes it in to be updated. DrawPopup paints only its own box, so the page
 * beneath has to be drawn first.
 */
#include "hii/form_screen.h"

#include <algorithm>

namespace simvm::hii {

namespace {

constexpr std::uint8_t kTitleAttribute = 0x1F;     // white on blue
constexpr std::uint8_t kNormalAttribute = 0x07;    // light grey on black
constexpr std::uint8_t kSubtitleAttribute = 0x0F;  // white on black
constexpr std::uint8_t kGreyAttribute = 0x08;      // dark grey on black
constexpr std::uint8_t kHighlightAttribute = 0x70; // black on light grey
constexpr std::uint8_t kHelpAttribute = 0x07;
constexpr std::uint8_t kPopupAttribute = 0x1F;
constexpr std::uint8_t kFieldAttribute = 0x70;
constexpr char16_t kRule = u'\u2500';
constexpr char16_t kBar = u'\u2502';
const std::u16string kKeysMove = u"\u2191\u2193=Move Highlight   <Enter>=Select Entry   Esc=Exit";
const std::u16string kKeysSave = u"F9=Reset to Defaults   F10=Save";

// Writes text at (column, row) of the area, cut at `width` characters; never writes the screen's last cell,
// which would scroll it.
void PutAt(TextScreen& screen, const ScreenArea& area, unsigned column, unsigned row,
           const std::u16string& text, std::uint8_t attribute, unsigned width) {
    const unsigned x = area.left + column;
    const unsigned y = area.top + row;
    if (y >= screen.Rows() || x >= screen.Columns()) {
        return;
    }
    // Here x is below the column count, so at least one cell remains. The decrement below
    // therefore cannot go under zero: with a width of 0 its condition is false. On an 80 by 25
    // screen, a full last row gets 79 characters.
    unsigned room = std::min(width, screen.Columns() - x);
    if (y + 1 == screen.Rows() && x + room == screen.Columns()) {
        --room;
    }
    screen.SetAttribute(attribute);
    screen.SetCursor(x, y);
    // Text shorter than the width is not padded, so old characters behind it stay unless the row
    // was filled before.
    for (unsigned i = 0; i < room && i < text.size(); ++i) {
        screen.Put(text[i]);
    }
}

void Fill(TextScreen& screen, const ScreenArea& area, unsigned row, char16_t ch, std::uint8_t attribute,
          unsigned column = 0, unsigned width = static_cast<unsigned>(-1)) {
    // The default width is the largest unsigned value and shrinks to what the area has right of
    // column. The inner min keeps the subtraction from wrapping when column lies outside the area.
    width = std::min(width, area.columns - std::min(column, area.columns));
    PutAt(screen, area, column, row, std::u16string(width, ch), attribute, width);
}

unsigned HeaderRows(const FormPage& page) {
    unsigned lines = 0;
    for (const auto& banner : page.banner) {
        lines = std::max<unsigned>(lines, banner.line);
    }
    return 1 + lines + 1; // title, banner, rule
}

struct ItemLayout {
    unsigned column; // where the prompt starts
    unsigned width;  // the prompt's width: up to the value column, or the whole left area without a value
};

ItemLayout LayoutOf(const PageItem& item, unsigned left_width, unsigned value_column) {
    // Two columns per level, capped at half the value column so that deep nesting leaves room for
    // the prompt.
    const unsigned indent = std::min(item.indent * 2, value_column / 2);
    const unsigned column = (item.style == LineStyle::Subtitle ? 1 : 2) + indent;
    const unsigned end = item.value.empty() ? left_width - 1 : value_column - 1;
    // At least 1, because WrapText returns no rows for a width of 0 and the prompt would vanish.
    return ItemLayout{column, end > column ? end - column : 1};
}

// Prompt and value rows stand side by side, so the taller one counts. The minimum of 1 gives an
// item with neither a row of its own. Scrolling and drawing both use this height and must agree on
// it.
unsigned ItemRows(const PageItem& item, const ItemLayout& layout) {
    const auto prompt = WrapText(item.prompt, layout.width);
    return static_cast<unsigned>(std::max<std::size_t>({1, prompt.size(), item.value.size()}));
}

} // namespace

// Breaks at the last space that fits and drops the spaces at the break. A word longer than the
// width is cut: "abcdefgh" at width 3 gives "abc", "def", "gh". Empty text or a width of 0 gives
// no rows.
std::vector<std::u16string> WrapText(const std::u16string& text, unsigned width) {
    std::vector<std::u16string> rows;
    if (width == 0) {
        return rows;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.size(), at + width);
        if (end < text.size()) {
            // The search includes the character just behind the row, so a word that fills the row
            // exactly stays whole: "hello world" at width 5 finds the space at 5. A space at or
            // before the row's start is refused, since breaking there would make no progress.
            const std::size_t space = text.rfind(u' ', end);
            if (space != std::u16string::npos && space > at) {
                end = space;
            }
        }
        rows.push_back(text.substr(at, end - at));
        at = end;
        while (at < text.size() && text[at] == u' ') {
            ++at;
        }
    }
    return rows;
}

unsigned BodyRows(const ScreenArea& area, const FormPage& page) {
    // The 3 stands for the rule and the two key lines at the bottom. With 25 rows and no banner, 2
    // + 3 are used and 20 remain.
    const unsigned used = HeaderRows(page) + 3;
    return area.rows > used ? area.rows - used : 1;
}

void DrawFormPage(TextScreen& screen, const ScreenArea& area, const FormPage& page, std::size_t* scroll) {
    // Clears the whole area first, since the later writes cover only as many cells as their text
    // has.
    for (unsigned row = 0; row < area.rows; ++row) {
        Fill(screen, area, row, u' ', kNormalAttribute);
    }
    // Title and banner.
    Fill(screen, area, 0, u' ', kTitleAttribute);
    // A title at least as wide as the area starts at column 0 and is cut on the right.
    const unsigned title_at =
        page.title.size() < area.columns ? static_cast<unsigned>((area.columns - page.title.size()) / 2) : 0;
    PutAt(screen, area, title_at, 0, page.title, kTitleAttribute, area.columns);
    for (const auto& banner : page.banner) {
        if (banner.line == 0) {
            continue;
        }
        const unsigned width = area.columns - 2;
        const unsigned length = static_cast<unsigned>(std::min<std::size_t>(banner.text.size(), width));
        // Alignment 1 centres, 2 sets the text to the right, and other values leave it at column
        // 1. In 80 columns, a text of 10 starts at 35 or at 69, the latter ending one column
        // before the edge.
        unsigned column = 1;
        if (banner.alignment == 1) {
            column = (area.columns - length) / 2;
        } else if (banner.alignment == 2) {
            column = area.columns - 1 - length;
        }
        PutAt(screen, area, column, banner.line, banner.text, kSubtitleAttribute, length);
    }
    const unsigned header = HeaderRows(page);
    Fill(screen, area, header - 1, kRule, kNormalAttribute);

    // Body: the left two thirds for statements, the right third for help.
    const unsigned body_rows = BodyRows(area, page);
    // For 80 columns, the left part is 53 wide, the values start at column 27 and have 25 columns,
    // and an unindented prompt beside a value gets 24.
    const unsigned left_width = area.columns * 2 / 3;
    const unsigned value_column = 2 + (left_width - 2) / 2;
    const unsigned value_width = left_width - value_column - 1;

    // The item count stands for no highlight; in that case the scroll position is only limited to
    // the list.
    std::size_t highlighted = page.items.size();
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        if (page.items[i].highlighted) {
            highlighted = i;
        }
    }
    // The stored position may come from a time when the page had more items, so it is limited to
    // the current count.
    std::size_t first = std::min(*scroll, page.items.size());
    if (highlighted < page.items.size()) {
        if (highlighted < first) {
            first = highlighted;
        }
        // Move down until the highlighted item's rows fit.
        for (;;) {
            unsigned rows = 0;
            for (std::size_t i = first; i <= highlighted; ++i) {
                rows += ItemRows(page.items[i], LayoutOf(page.items[i], left_width, value_column));
            }
            // With 20 body rows, one-row items and item 24 highlighted, first moves from 0 to 5.
            // The second test stops at an item taller than the body, which is then shown from its
            // top.
            if (rows <= body_rows || first == highlighted) {
                break;
            }
            ++first;
        }
    }
    *scroll = first;

    unsigned row = 0;
    for (std::size_t i = first; i < page.items.size() && row < body_rows; ++i) {
        const PageItem& item = page.items[i];
        const std::uint8_t attribute = item.highlighted                    ? kHighlightAttribute
                                       : item.style == LineStyle::Grey     ? kGreyAttribute
                                       : item.style == LineStyle::Subtitle ? kSubtitleAttribute
                                                                           : kNormalAttribute;
        const ItemLayout layout = LayoutOf(item, left_width, value_column);
        const auto prompt = WrapText(item.prompt, layout.width);
        const unsigned rows = ItemRows(item, layout);
        for (unsigned r = 0; r < rows && row + r < body_rows; ++r) {
            if (r < prompt.size()) {
                PutAt(screen, area, layout.column, header + row + r, prompt[r], attribute, layout.width);
            }
            if (r < item.value.size()) {
                // The highlight colours only the prompt; the value keeps its normal or grey
                // colour.
                const std::uint8_t value_attribute =
                    item.style == LineStyle::Grey ? kGreyAttribute : kNormalAttribute;
                PutAt(screen, area, value_column, header + row + r, item.value[r], value_attribute,
                      value_width);
            }
        }
        row += rows;
    }

    // Help, separated by a bar.
    for (unsigned r = 0; r < body_rows; ++r) {
        PutAt(screen, area, left_width, header + r, std::u16string(1, kBar), kNormalAttribute, 1);
    }
    // For 80 columns this is 24: the bar stands at 53 and the help fills 55 to 78. A width of 0
    // makes WrapText return no rows, so no help is drawn.
    const unsigned help_width = area.columns > left_width + 3 ? area.columns - left_width - 3 : 0;
    const auto help = WrapText(page.help, help_width);
    for (unsigned r = 0; r < help.size() && r < body_rows; ++r) {
        PutAt(screen, area, left_width + 2, header + r, help[r], kHelpAttribute, help_width);
    }

    // Keys.
    Fill(screen, area, area.rows - 3, kRule, kNormalAttribute);
    PutAt(screen, area, 1, area.rows - 2, kKeysMove, kNormalAttribute, area.columns - 2);
    PutAt(screen, area, 1, area.rows - 1, kKeysSave, kNormalAttribute, area.columns - 2);
}

void DrawPopup(TextScreen& screen, const ScreenArea& area, const PopupPage& popup) {
    std::size_t width = popup.title.size();
    for (const auto& line : popup.lines) {
        width = std::max(width, line.size());
    }
    width = std::max(width, popup.footer.size());
    if (popup.has_field) {
        // One cell more than the text leaves a blank behind the last character, and 20 is the
        // smallest field.
        width = std::max<std::size_t>(width, std::max<std::size_t>(popup.field.size() + 1, 20));
    }
    const unsigned inner =
        static_cast<unsigned>(std::min<std::size_t>(width, area.columns > 6 ? area.columns - 6 : 1));
    // Adds a frame character and a blank on each side. With inner limited to 74 in 80 columns, the
    // box stays within 78.
    const unsigned box_width = inner + 4;
    // Title and footer count two rows each, one for the text and one for the dividing rule. Three
    // lines with a title and no footer make 5 rows, 7 with the frame, so in 25 rows the box starts
    // at row 9.
    const unsigned content = static_cast<unsigned>(popup.lines.size()) + (popup.has_field ? 1 : 0) +
                             (popup.title.empty() ? 0 : 2) + (popup.footer.empty() ? 0 : 2);
    const unsigned box_rows = std::min(content + 2, area.rows);
    const unsigned left = (area.columns - box_width) / 2;
    const unsigned top = (area.rows - box_rows) / 2;
    auto frame_row = [&](unsigned row, char16_t first, char16_t middle, char16_t last) {
        std::u16string text(box_width, middle);
        text.front() = first;
        text.back() = last;
        PutAt(screen, area, left, top + row, text, kPopupAttribute, box_width);
    };
    auto text_row = [&](unsigned row, const std::u16string& text, std::uint8_t attribute) {
        // The empty framed row goes first because it paints the whole width; drawn afterwards, it
        // would erase the text.
        frame_row(row, kBar, u' ', kBar);
        const unsigned column =
            left + 2 + (text.size() < inner ? static_cast<unsigned>((inner - text.size()) / 2) : 0);
        PutAt(screen, area, column, top + row, text, attribute, inner);
    };
    frame_row(0, u'\u250C', kRule, u'\u2510');
    unsigned row = 1;
    if (!popup.title.empty()) {
        text_row(row++, popup.title, kPopupAttribute);
        frame_row(row++, u'\u251C', kRule, u'\u2524');
    }
    // The bound keeps the last row free for the bottom frame, so lines that do not fit are left
    // out.
    for (std::size_t i = 0; i < popup.lines.size() && row + 1 < box_rows; ++i) {
        text_row(row++, popup.lines[i], i == popup.highlighted ? kHighlightAttribute : kPopupAttribute);
    }
    if (popup.has_field && row + 1 < box_rows) {
        frame_row(row, kBar, u' ', kBar);
        std::u16string field = popup.field;
        // Pads the field with blanks so that its colour covers the full width, and cuts a longer
        // text to its first inner characters.
        field.resize(inner, u' ');
        PutAt(screen, area, left + 2, top + row, field, kFieldAttribute, inner);
        ++row;
    }
    if (!popup.footer.empty() && row + 2 < box_rows + 1) {
        frame_row(row++, u'\u251C', kRule, u'\u2524');
        text_row(row++, popup.footer, kPopupAttribute);
    }
    frame_row(box_rows - 1, u'\u2514', kRule, u'\u2518');
}

} // namespace simvm::hii
