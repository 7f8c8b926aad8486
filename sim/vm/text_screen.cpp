/*
 * Keeps a text console's character cells row by row in one vector, together with a cursor and a
 * current attribute. Put writes at the cursor and advances it, and NewLine scrolls the grid when
 * the cursor is already on the last row. Put relies on the cursor lying inside the grid: SetCursor
 * refuses positions outside it, and Resize and Clear move it home. Row and RowUtf8 read a line
 * back as text, while keys wait in a separate queue.
 */
#include "text_screen.h"

#include <algorithm>

namespace simvm {

TextScreen::TextScreen(unsigned columns, unsigned rows)
    : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns) * rows, Cell{u' ', 0x07}) {}

void TextScreen::Resize(unsigned columns, unsigned rows) {
    columns_ = columns;
    rows_ = rows;
    cells_.assign(static_cast<std::size_t>(columns) * rows, Cell{u' ', attribute_});
    cursor_column_ = cursor_row_ = 0;
}

void TextScreen::Clear() {
    for (auto& cell : cells_) {
        cell = Cell{u' ', attribute_};
    }
    cursor_column_ = cursor_row_ = 0;
}

bool TextScreen::SetCursor(unsigned column, unsigned row) {
    if (column >= columns_ || row >= rows_) {
        return false;
    }
    cursor_column_ = column;
    cursor_row_ = row;
    return true;
}

// Leaves the column alone; only a carriage return or a wrap resets it. With 25 rows, a call on row
// 24 scrolls and stays on row 24.
void TextScreen::NewLine() {
    if (cursor_row_ + 1 < rows_) {
        ++cursor_row_;
        return;
    }
    // Scroll up by one line.
    std::copy(cells_.begin() + columns_, cells_.end(), cells_.begin());
    std::fill(cells_.end() - columns_, cells_.end(), Cell{u' ', attribute_});
}

void TextScreen::Put(char16_t ch) {
    switch (ch) {
    case u'\r':
        cursor_column_ = 0;
        return;
    case u'\n':
        NewLine();
        return;
    case u'\b':
        if (cursor_column_ > 0) {
            --cursor_column_;
        }
        return;
    default:
        break;
    }
    cells_[cursor_row_ * columns_ + cursor_column_] = Cell{ch, attribute_};
    // Wraps at once: a character in column 79 of 80 already moves the cursor to the next row, and
    // one in the bottom right cell scrolls the screen.
    if (++cursor_column_ == columns_) {
        cursor_column_ = 0;
        NewLine();
    }
}

std::u16string TextScreen::Row(unsigned row) const {
    std::u16string text;
    for (unsigned c = 0; c < columns_; ++c) {
        text.push_back(CharAt(c, row));
    }
    return text;
}

std::string ToUtf8(std::u16string_view source) {
    std::string text;
    for (char16_t ch : source) {
        if (ch < 0x80) {
            text.push_back(static_cast<char>(ch));
        } else if (ch < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (ch >> 6)));
            text.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        } else {
            // U+2500 becomes E2 94 80: the top 4 bits, then two groups of 6.
            text.push_back(static_cast<char>(0xE0 | (ch >> 12)));
            text.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
        }
    }
    return text;
}

std::string TextScreen::RowUtf8(unsigned row) const {
    return ToUtf8(Row(row));
}

// Hands out keys oldest first; with none waiting, *key stays untouched.
bool TextScreen::TakeKey(ScreenKey* key) {
    if (keys_.empty()) {
        return false;
    }
    *key = keys_.front();
    keys_.pop_front();
    return true;
}

} // namespace simvm
