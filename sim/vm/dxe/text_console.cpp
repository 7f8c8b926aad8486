#include "dxe/text_console.h"

#include "dxe/dxe_core.h"

namespace simvm::dxe {

namespace {

TextConsole& Console() {
    return DxeCore::Current().Console();
}

constexpr char16_t kNarrowChar = 0xFFF0;
constexpr char16_t kWideChar = 0xFFF1;

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* string) {
    TextConsole& console = Console();
    if (string == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (console.OutputFails()) {
        return EFI_DEVICE_ERROR;
    }
    // Every string starts narrow; 0xFFF1 makes the characters after it wide (two cells, the second one a
    // continuation cell holding 0) and 0xFFF0 narrow again. Neither takes a cell itself.
    bool wide = false;
    for (; *string != 0; ++string) {
        const char16_t ch = *string;
        if (ch == kNarrowChar || ch == kWideChar) {
            wide = ch == kWideChar;
            continue;
        }
        console.Screen().Put(ch);
        if (wide && ch != u'\r' && ch != u'\n' && ch != u'\b') {
            console.Screen().Put(TextScreen::kWideContinuation);
        }
    }
    console.SyncMode();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) {
    if (mode != 0) {
        return EFI_UNSUPPORTED;
    }
    if (columns == nullptr || rows == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *columns = Console().Screen().Columns();
    *rows = Console().Screen().Rows();
    return EFI_SUCCESS;
}

} // namespace

TextConsole::TextConsole(unsigned columns, unsigned rows) : screen_(columns, rows) {
    mode_.MaxMode = 1;
    output_.Mode = &mode_;
    output_.Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) EFIAPI -> EFI_STATUS {
        Console().Screen().SetAttribute(0x07);
        Console().Screen().Clear();
        Console().SyncMode();
        return EFI_SUCCESS;
    };
    output_.OutputString = OutputString;
    output_.TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* s) EFIAPI -> EFI_STATUS {
        return s == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    };
    output_.QueryMode = QueryMode;
    output_.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode) EFIAPI -> EFI_STATUS {
        if (mode != 0) {
            return EFI_UNSUPPORTED;
        }
        Console().Screen().Clear();
        Console().SyncMode();
        return EFI_SUCCESS;
    };
    output_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) EFIAPI -> EFI_STATUS {
        if (attribute > 0x7F) {
            return EFI_UNSUPPORTED;
        }
        Console().Screen().SetAttribute(static_cast<std::uint8_t>(attribute));
        Console().SyncMode();
        return EFI_SUCCESS;
    };
    output_.ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) EFIAPI -> EFI_STATUS {
        Console().Screen().Clear();
        Console().SyncMode();
        return EFI_SUCCESS;
    };
    output_.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row)
                                    EFIAPI -> EFI_STATUS {
        TextScreen& screen = Console().Screen();
        if (column >= screen.Columns() || row >= screen.Rows()) {
            return EFI_UNSUPPORTED;
        }
        screen.SetCursor(static_cast<unsigned>(column), static_cast<unsigned>(row));
        Console().SyncMode();
        return EFI_SUCCESS;
    };
    output_.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible) EFIAPI -> EFI_STATUS {
        Console().Screen().SetCursorVisible(visible != 0);
        Console().SyncMode();
        return EFI_SUCCESS;
    };

    input_.Reset = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    input_.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) EFIAPI -> EFI_STATUS {
        if (key == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        ScreenKey typed;
        if (!Console().Screen().TakeKey(&typed)) {
            return EFI_NOT_READY;
        }
        key->ScanCode = typed.scan_code;
        key->UnicodeChar = typed.unicode_char;
        return EFI_SUCCESS;
    };
    SyncMode();
}

void TextConsole::SyncMode() {
    mode_.Mode = 0;
    mode_.Attribute = screen_.Attribute();
    mode_.CursorColumn = static_cast<INT32>(screen_.CursorColumn());
    mode_.CursorRow = static_cast<INT32>(screen_.CursorRow());
    mode_.CursorVisible = screen_.CursorVisible() ? TRUE : FALSE;
}

} // namespace simvm::dxe
