/*
 * Implements the firmware's text output, key input and extended key input protocols on top of a
 * simulated character screen. The constructor fills the protocol tables with functions that carry
 * no object of their own; they ignore the protocol pointer and reach the console through the
 * current DXE core. Output and cursor calls change the screen and then copy its state into the
 * mode record that callers read through the output protocol. Typed keys first run the matching
 * registered notifications and then wait in the screen for either input protocol to take them.
 */
#include "dxe/text_console.h"

#include "dxe/dxe_core.h"

#include <algorithm>

namespace simvm::dxe {

namespace {

// Looks the console up at each call, so the protocol functions act on whichever core is current at
// that moment, not on the one whose table was called.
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
    // For example a, 0xFFF1, B, 0xFFF0, c fills the four cells a, B, 0, c, while all five
    // characters are recorded as written.
    for (; *string != 0; ++string) {
        const char16_t ch = *string;
        console.RecordWritten(ch);
        if (ch == kNarrowChar || ch == kWideChar) {
            wide = ch == kWideChar;
            continue;
        }
        console.Screen().Put(ch);
        // Carriage return, line feed and backspace move the cursor instead of filling a cell, so
        // they get no continuation cell even in wide text.
        if (wide && ch != u'\r' && ch != u'\n' && ch != u'\b') {
            console.Screen().Put(TextScreen::kWideContinuation);
        }
    }
    console.SyncMode();
    return EFI_SUCCESS;
}

// A registered key matches the pressed one when scan code and character are equal and, where the
// registration's shift or toggle state carries its valid bit, that state is equal too.
bool NotifyMatches(const EFI_KEY_DATA& registered, const EFI_KEY_DATA& pressed) {
    if (registered.Key.ScanCode != pressed.Key.ScanCode ||
        registered.Key.UnicodeChar != pressed.Key.UnicodeChar) {
        return false;
    }
    if ((registered.KeyState.KeyShiftState & EFI_SHIFT_STATE_VALID) &&
        registered.KeyState.KeyShiftState != pressed.KeyState.KeyShiftState) {
        return false;
    }
    if ((registered.KeyState.KeyToggleState & EFI_TOGGLE_STATE_VALID) &&
        registered.KeyState.KeyToggleState != pressed.KeyState.KeyToggleState) {
        return false;
    }
    return true;
}

EFI_KEY_DATA KeyDataOf(const ScreenKey& key) {
    EFI_KEY_DATA data{};
    data.Key.ScanCode = key.scan_code;
    data.Key.UnicodeChar = key.unicode_char;
    data.KeyState.KeyShiftState = key.shift_state;
    data.KeyState.KeyToggleState = key.toggle_state;
    return data;
}

} // namespace

TextConsole::TextConsole(unsigned columns, unsigned rows) : screen_(columns, rows), modes_{{columns, rows}} {
    // The table points into this object, so the console must keep its address for as long as a
    // caller may use the protocol.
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
    output_.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows)
                            EFIAPI { return Console().QueryMode(mode, columns, rows); };
    output_.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode)
                          EFIAPI { return Console().SetMode(mode); };
    output_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) EFIAPI -> EFI_STATUS {
        // Tested at full width before the cast to 8 bits; otherwise 0x107 would be taken as 0x07.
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
        // Positions count from zero: on 80 x 25 the last valid one is column 79, row 24. A refused
        // position leaves the cursor where it was.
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
        // Both input protocols take from the same screen, so a key read through one is gone for
        // the other. This one passes on only scan code and character and drops the shift and
        // toggle state.
        if (!Console().Screen().TakeKey(&typed)) {
            return EFI_NOT_READY;
        }
        key->ScanCode = typed.scan_code;
        key->UnicodeChar = typed.unicode_char;
        return EFI_SUCCESS;
    };

    input_ex_.Reset = [](EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, BOOLEAN)
                          EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    input_ex_.ReadKeyStrokeEx = [](EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* data)
                                    EFIAPI -> EFI_STATUS {
        if (data == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        ScreenKey typed;
        if (!Console().Screen().TakeKey(&typed)) {
            return EFI_NOT_READY;
        }
        *data = KeyDataOf(typed);
        return EFI_SUCCESS;
    };
    // The state is checked for null but not stored; the toggle state a reader sees comes from the
    // typed key itself.
    input_ex_.SetState =
        [](EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_TOGGLE_STATE* state)
            EFIAPI -> EFI_STATUS { return state == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; };
    input_ex_.RegisterKeyNotify = [](EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA* key,
                                     EFI_KEY_NOTIFY_FUNCTION function, VOID** handle)
                                      EFIAPI { return Console().RegisterKeyNotify(key, function, handle); };
    input_ex_.UnregisterKeyNotify = [](EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, VOID* handle)
                                        EFIAPI { return Console().UnregisterKeyNotify(handle); };
    SyncMode();
}

// With unset the reported mode is -1 although the screen already has the size of mode 0. An empty
// list keeps the previous screen size and reports a MaxMode of 0.
void TextConsole::SetModes(std::vector<TextMode> modes, bool unset) {
    modes_ = std::move(modes);
    current_mode_ = unset ? -1 : 0;
    if (!modes_.empty()) {
        screen_.Resize(modes_[0].columns, modes_[0].rows);
    }
    SyncMode();
}

EFI_STATUS TextConsole::QueryMode(UINTN mode, UINTN* columns, UINTN* rows) const {
    // The range test must come first, as it guards the index. An unusable mode is reported as
    // unsupported even when the output pointers are null.
    if (mode >= modes_.size() || modes_[mode].query_fails) {
        return EFI_UNSUPPORTED;
    }
    if (columns == nullptr || rows == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *columns = modes_[mode].columns;
    *rows = modes_[mode].rows;
    return EFI_SUCCESS;
}

EFI_STATUS TextConsole::SetMode(UINTN mode) {
    // Recorded before the check, so refused requests appear in the call list too.
    set_mode_calls_.push_back(static_cast<unsigned>(mode));
    if (mode >= modes_.size() || modes_[mode].query_fails) {
        return EFI_UNSUPPORTED;
    }
    current_mode_ = static_cast<INT32>(mode);
    screen_.Resize(modes_[mode].columns, modes_[mode].rows);
    SyncMode();
    return EFI_SUCCESS;
}

EFI_STATUS TextConsole::RegisterKeyNotify(const EFI_KEY_DATA* key, EFI_KEY_NOTIFY_FUNCTION function,
                                          void** handle) {
    EFI_STATUS status = EFI_SUCCESS;
    if (key == nullptr || function == nullptr || handle == nullptr) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // The same key and function registered again gives the handle it already has.
        auto existing = std::find_if(notifies_.begin(), notifies_.end(), [&](const auto& n) {
            // Matching in both directions makes the comparison symmetric. A registration that
            // ignores shift and one that demands a certain shift state match one way only, and so
            // get separate handles.
            return n->function == function && NotifyMatches(n->key, *key) && NotifyMatches(*key, n->key);
        });
        if (existing != notifies_.end()) {
            *handle = existing->get();
        } else {
            // The handle is the address of the heap object, which stays put when the vector grows;
            // entries stored by value would move and leave callers with stale handles.
            notifies_.push_back(std::make_unique<Notify>(Notify{*key, function}));
            *handle = notifies_.back().get();
        }
    }
    key_notify_calls_.push_back({true, key != nullptr ? *key : EFI_KEY_DATA{}, status});
    return status;
}

EFI_STATUS TextConsole::UnregisterKeyNotify(void* handle) {
    // The handle is only compared with the stored addresses, never dereferenced, so a null,
    // unknown or already removed one yields invalid parameter.
    auto it =
        std::find_if(notifies_.begin(), notifies_.end(), [&](const auto& n) { return n.get() == handle; });
    const EFI_STATUS status = it == notifies_.end() ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    // Must precede the erase, which destroys the entry whose key is recorded here.
    key_notify_calls_.push_back({false, it != notifies_.end() ? (*it)->key : EFI_KEY_DATA{}, status});
    if (it != notifies_.end()) {
        notifies_.erase(it);
    }
    return status;
}

void TextConsole::TypeKey(ScreenKey key) {
    EFI_KEY_DATA pressed = KeyDataOf(key);
    // A notification may unregister itself: run over a copy of the matching functions.
    std::vector<EFI_KEY_NOTIFY_FUNCTION> matching;
    // The functions are chosen before the first one runs, so one that is unregistered by an
    // earlier function still gets this key press.
    for (const auto& notify : notifies_) {
        if (NotifyMatches(notify->key, pressed)) {
            matching.push_back(notify->function);
        }
    }
    for (EFI_KEY_NOTIFY_FUNCTION function : matching) {
        // Each function gets its own copy, so a change it makes does not reach the next one.
        EFI_KEY_DATA copy = pressed;
        function(&copy);
    }
    // The key is queued after the notifications, whether or not one matched; a function that reads
    // input while it runs does not find this key yet.
    screen_.TypeKey(key);
}

// The mode record is a snapshot. Code that changes the screen directly must call this afterwards,
// or protocol users read the old cursor and attribute.
void TextConsole::SyncMode() {
    mode_.MaxMode = static_cast<INT32>(modes_.size());
    mode_.Mode = current_mode_;
    mode_.Attribute = screen_.Attribute();
    mode_.CursorColumn = static_cast<INT32>(screen_.CursorColumn());
    mode_.CursorRow = static_cast<INT32>(screen_.CursorRow());
    mode_.CursorVisible = screen_.CursorVisible() ? TRUE : FALSE;
}

} // namespace simvm::dxe
