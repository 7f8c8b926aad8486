// Simple text output, simple text input and simple text input ex protocols over a TextScreen: the text
// modes of the display (one of which may fail its query, as UEFI lets mode 1 do), keys with their shift
// and toggle state, and key notifications.
#pragma once

#include "text_screen.h"

#include "Protocol/SimpleTextInEx.h"
#include "Uefi/UefiSpec.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace simvm::dxe {

struct TextMode {
    unsigned columns;
    unsigned rows;
    bool query_fails = false; // QueryMode and SetMode answer EFI_UNSUPPORTED
};

// A RegisterKeyNotify or UnregisterKeyNotify call, in the order made.
struct KeyNotifyCall {
    bool register_call;
    EFI_KEY_DATA key;
    EFI_STATUS status;
};

class TextConsole {
public:
    TextConsole(unsigned columns, unsigned rows);

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Output() { return &output_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Input() { return &input_; }
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* InputEx() { return &input_ex_; }
    TextScreen& Screen() { return screen_; }
    void SetWaitForKeyEvent(EFI_EVENT event) {
        input_.WaitForKey = event;
        input_ex_.WaitForKeyEx = event;
    }
    // The text modes the output offers (mode 0 first); the current mode is 0 after this, or -1 (no mode set
    // yet) when `unset`.
    void SetModes(std::vector<TextMode> modes, bool unset = false);
    const std::vector<TextMode>& Modes() const { return modes_; }
    // Keeps the mode record in step with the screen.
    void SyncMode();
    // Fails every OutputString call (for callers' error paths).
    void FailOutput(bool fail) { fail_output_ = fail; }
    bool OutputFails() const { return fail_output_; }

    // Every character written through OutputString since the last TakeWritten, so that a caller sees text
    // that was drawn and then cleared away.
    std::u16string TakeWritten() { return std::exchange(written_, std::u16string()); }
    void RecordWritten(char16_t ch) { written_.push_back(ch); }

    // A key press: the registered notifications that match it run, then it waits to be read.
    void TypeKey(ScreenKey key);
    const std::vector<KeyNotifyCall>& KeyNotifyCalls() const { return key_notify_calls_; }
    std::size_t KeyNotifyCount() const { return notifies_.size(); }
    std::vector<unsigned> SetModeCalls() const { return set_mode_calls_; }

    // Used by the protocol functions.
    EFI_STATUS QueryMode(UINTN mode, UINTN* columns, UINTN* rows) const;
    EFI_STATUS SetMode(UINTN mode);
    EFI_STATUS RegisterKeyNotify(const EFI_KEY_DATA* key, EFI_KEY_NOTIFY_FUNCTION function, void** handle);
    EFI_STATUS UnregisterKeyNotify(void* handle);

private:
    struct Notify {
        EFI_KEY_DATA key;
        EFI_KEY_NOTIFY_FUNCTION function;
    };

    TextScreen screen_;
    std::vector<TextMode> modes_;
    INT32 current_mode_ = 0;
    EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL output_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL input_ex_{};
    std::vector<std::unique_ptr<Notify>> notifies_;
    std::vector<KeyNotifyCall> key_notify_calls_;
    std::vector<unsigned> set_mode_calls_;
    bool fail_output_ = false;
    std::u16string written_;
};

} // namespace simvm::dxe
