// A text screen: a grid of UCS-2 characters with their attributes and a cursor, and a keyboard queue.
// Tests read what the firmware drew and type the keys it waits for.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace simvm {

// UTF-16 text (no surrogates: the firmware's text is UCS-2) as UTF-8.
std::string ToUtf8(std::u16string_view text);

struct ScreenKey {
    std::uint16_t scan_code = 0;
    char16_t unicode_char = 0;
    std::uint32_t shift_state = 0; // as the text input ex protocol reports it (0: not known)
    std::uint8_t toggle_state = 0;
};

class TextScreen {
public:
    // The second cell of a wide character.
    static constexpr char16_t kWideContinuation = 0;

    TextScreen(unsigned columns, unsigned rows);

    unsigned Columns() const { return columns_; }
    unsigned Rows() const { return rows_; }
    // A new size (a text mode change): the screen is cleared and the cursor goes home.
    void Resize(unsigned columns, unsigned rows);

    // Output at the cursor: CR returns to column 0, LF moves down (scrolling at the bottom), BS moves
    // back one column; other characters are stored with the current attribute and advance the cursor,
    // wrapping at the end of a line.
    void Put(char16_t ch);
    void Clear();
    bool SetCursor(unsigned column, unsigned row);
    void SetAttribute(std::uint8_t attribute) { attribute_ = attribute; }
    void SetCursorVisible(bool visible) { cursor_visible_ = visible; }

    unsigned CursorColumn() const { return cursor_column_; }
    unsigned CursorRow() const { return cursor_row_; }
    std::uint8_t Attribute() const { return attribute_; }
    bool CursorVisible() const { return cursor_visible_; }

    char16_t CharAt(unsigned column, unsigned row) const { return cells_[row * columns_ + column].ch; }
    std::uint8_t AttributeAt(unsigned column, unsigned row) const {
        return cells_[row * columns_ + column].attribute;
    }
    std::u16string Row(unsigned row) const;
    // The row as UTF-8 with box-drawing characters kept, for readable test failures.
    std::string RowUtf8(unsigned row) const;

    void TypeKey(ScreenKey key) { keys_.push_back(key); }
    bool HasKey() const { return !keys_.empty(); }
    bool TakeKey(ScreenKey* key);

private:
    struct Cell {
        char16_t ch;
        std::uint8_t attribute;
    };
    void NewLine();

    unsigned columns_, rows_;
    std::vector<Cell> cells_;
    unsigned cursor_column_ = 0, cursor_row_ = 0;
    std::uint8_t attribute_ = 0x07;
    bool cursor_visible_ = true;
    std::deque<ScreenKey> keys_;
};

} // namespace simvm
