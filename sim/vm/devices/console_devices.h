// The consoles of the simulated machine: a video controller (PCI, display class) whose graphics driver makes
// the graphics console child (graphics output with its modes and the text output of the DXE core's text
// console), and a PS/2 keyboard (text input and text input ex). The system table's console slots point at
// them, or start empty so that the firmware fills them from its console variables.
#pragma once

#include "devices/device_path_nodes.h"
#include "devices/driver_binding.h"
#include "devices/pci_function.h"
#include "dxe/dxe_core.h"

#include "Protocol/GraphicsOutput.h"

#include <memory>
#include <vector>

namespace simvm::devices {

struct GraphicsMode {
    UINT32 horizontal;
    UINT32 vertical;
    bool query_fails = false;
    bool set_fails = false;
};

struct ConsoleOptions {
    bool graphics_output = true; // false: the graphics console has text output only
    std::vector<GraphicsMode> graphics_modes = {{800, 600}, {640, 480}, {1024, 768}, {1280, 1024}};
    UINT32 graphics_mode = 0;
    std::vector<dxe::TextMode> text_modes = {{80, 25}, {80, 50, true}, {100, 31}, {128, 40}};
    bool text_mode_unset = false; // the text output starts with no mode set (mode -1)
    bool connected = true;        // the graphics console exists at start; otherwise connecting makes it
    bool system_table_filled = true;
};

class ConsoleDevices {
public:
    ConsoleDevices(dxe::DxeCore& core, ConsoleOptions options = {});
    ~ConsoleDevices();
    ConsoleDevices(const ConsoleDevices&) = delete;
    ConsoleDevices& operator=(const ConsoleDevices&) = delete;

    EFI_HANDLE VideoController() const { return video_->Handle(); }
    EFI_HANDLE GraphicsConsole() const { return graphics_console_; }
    EFI_HANDLE Keyboard() const { return keyboard_; }
    const Bytes& VideoControllerPath() const { return video_->DevicePath(); }
    const Bytes& GraphicsConsolePath() const { return graphics_console_path_; }
    const Bytes& KeyboardPath() const { return keyboard_path_; }

    EFI_GRAPHICS_OUTPUT_PROTOCOL* GraphicsOutput() { return &gop_.protocol; }
    UINT32 GraphicsModeNow() const { return gop_mode_.Mode; }
    const std::vector<UINT32>& GraphicsSetModeCalls() const { return gop_set_mode_calls_; }

private:
    struct GopTable {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        ConsoleDevices* self;
    };
    static ConsoleDevices& Of(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol);
    void CreateGraphicsConsole();
    void RemoveGraphicsConsole();
    void SelectGraphicsMode(UINT32 mode);

    dxe::DxeCore& core_;
    ConsoleOptions options_;
    std::unique_ptr<PciFunction> video_;
    std::unique_ptr<DriverBinding> graphics_driver_;
    Bytes graphics_console_path_;
    Bytes keyboard_path_;
    EFI_HANDLE graphics_console_ = nullptr;
    EFI_HANDLE keyboard_ = nullptr;
    GopTable gop_{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_info_{};
    std::vector<UINT32> gop_set_mode_calls_;
};

} // namespace simvm::devices
