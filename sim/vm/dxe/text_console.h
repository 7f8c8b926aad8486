// Simple text output and input protocols over a TextScreen, installed as the system table's console.
#pragma once

#include "text_screen.h"

#include "Uefi/UefiSpec.h"

namespace simvm::dxe {

class TextConsole {
public:
    TextConsole(unsigned columns, unsigned rows);

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Output() { return &output_; }
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* Input() { return &input_; }
    TextScreen& Screen() { return screen_; }
    void SetWaitForKeyEvent(EFI_EVENT event) { input_.WaitForKey = event; }
    // Keeps the mode record in step with the screen.
    void SyncMode();
    // Fails every OutputString call (for callers' error paths).
    void FailOutput(bool fail) { fail_output_ = fail; }
    bool OutputFails() const { return fail_output_; }

private:
    TextScreen screen_;
    EFI_SIMPLE_TEXT_OUTPUT_MODE mode_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL output_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
    bool fail_output_ = false;
};

} // namespace simvm::dxe
