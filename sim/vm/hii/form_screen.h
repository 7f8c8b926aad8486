// How the form browser stand-in lays a form out on the text screen:
//
//   row 0            the form's title, centred (white on blue)
//   rows 1..n        banner lines, when the form has banner opcodes (left, centred or right)
//   next row         a rule
//   body             statements on the left two thirds (prompt, then the value in its own column);
//                    the help of the highlighted statement on the right third
//   last three rows  a rule and the keys: up/down, Enter, Esc, F9 defaults, F10 save
//
// The highlighted statement is drawn black on light grey, grey-out statements dark grey. Pop-ups (option
// lists, input fields, messages) are boxes in the middle of the area.
#pragma once

#include "text_screen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simvm::hii {

struct ScreenArea {
    unsigned left = 0;
    unsigned top = 0;
    unsigned columns = 80;
    unsigned rows = 25;
};

enum class LineStyle { Normal, Subtitle, Grey };

struct PageItem {
    std::u16string prompt;
    std::vector<std::u16string> value; // one entry per row (ordered lists show one entry a row)
    unsigned indent = 0;
    LineStyle style = LineStyle::Normal;
    bool highlighted = false;
};

struct BannerText {
    std::uint16_t line = 0; // from 1
    std::uint8_t alignment = 0;
    std::u16string text;
};

struct FormPage {
    std::u16string title;
    std::vector<BannerText> banner;
    std::vector<PageItem> items;
    std::u16string help;
};

struct PopupPage {
    std::u16string title;
    std::vector<std::u16string> lines;
    std::size_t highlighted = static_cast<std::size_t>(-1); // a line shown highlighted (option lists)
    bool has_field = false;                                 // an input field under the lines
    std::u16string field;
    std::u16string footer;
};

// Draws the page; `scroll` (the first item shown) is moved so that the highlighted item is in view.
void DrawFormPage(TextScreen& screen, const ScreenArea& area, const FormPage& page, std::size_t* scroll);
void DrawPopup(TextScreen& screen, const ScreenArea& area, const PopupPage& popup);

// The number of body rows a page leaves for statements (what a page-down moves by).
unsigned BodyRows(const ScreenArea& area, const FormPage& page);

// Text broken into rows of at most `width` characters, at spaces where possible.
std::vector<std::u16string> WrapText(const std::u16string& text, unsigned width);

} // namespace simvm::hii
