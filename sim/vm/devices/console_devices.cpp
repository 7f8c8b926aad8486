/*
 * Builds the video controller, its graphics driver, the graphics console child and the keyboard,
 * and publishes them through handles, console variables and the system table. The child is made
 * either by the constructor or by the driver's start callback, and both use the same create step;
 * the stop callback and the destructor share the remove step. The mode calls work on one set of
 * mode structures that the protocol points to, so a mode change is visible to callers at once. The
 * protocols point into members of the object, so it must outlive their installation.
 */
#include "devices/console_devices.h"

#include "Library/UefiLib.h"
#include "Protocol/SimpleTextInEx.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr std::uint32_t kDisplayClass = 0x030000;
constexpr std::uint32_t kVideoAdr = 0x80010100; // the display output's _ADR on the video controller

// PixelsPerScanLine equals the width, so rows carry no padding; the frame buffer size in
// SelectGraphicsMode relies on this.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const GraphicsMode& mode) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.Version = 0;
    info.HorizontalResolution = mode.horizontal;
    info.VerticalResolution = mode.vertical;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = mode.horizontal;
    return info;
}

} // namespace

// The protocol has to be the first member of GopTable for this cast to reach self.
ConsoleDevices& ConsoleDevices::Of(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
    return *reinterpret_cast<GopTable*>(protocol)->self;
}

// The order matters: paths are finished before they are installed, the driver exists before the
// console child that opens protocols in its name, and the system table comes last because it
// copies the handles made before.
ConsoleDevices::ConsoleDevices(dxe::DxeCore& core, ConsoleOptions options)
    : core_(core), options_(std::move(options)) {
    core_.Console().SetModes(options_.text_modes, options_.text_mode_unset);
    video_ = std::make_unique<PciFunction>(core_, Path({PciRootNode(), PciNode(2)}), 0x1234, 0x1111,
                                           kDisplayClass);
    // Append drops the end node of the controller's path, so the child's path is the parent's plus
    // one node. The installed protocol points into this vector, which must not be resized
    // afterwards.
    graphics_console_path_ = Append(video_->DevicePath(), {AcpiAdrNode(kVideoAdr)});
    keyboard_path_ = Path({PciRootNode(), PciNode(1), AcpiNode(0x0303)});

    gop_.self = this;
    gop_.protocol.Mode = &gop_mode_;
    gop_mode_.MaxMode = static_cast<UINT32>(options_.graphics_modes.size());
    // Info points to gop_info_, which is overwritten in place on a mode change; the pointer itself
    // stays the same.
    gop_mode_.Info = &gop_info_;
    gop_mode_.SizeOfInfo = sizeof(gop_info_);
    // Needs options_ filled. A start mode outside the list selects nothing and leaves the mode
    // structures zeroed.
    SelectGraphicsMode(options_.graphics_mode);
    gop_.protocol.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 number, UINTN* size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) EFIAPI -> EFI_STATUS {
        ConsoleDevices& self = Of(This);
        // Parameter errors come first, so a mode marked query_fails still answers
        // EFI_INVALID_PARAMETER when an output pointer is null.
        if (size == nullptr || info == nullptr || number >= self.options_.graphics_modes.size()) {
            return EFI_INVALID_PARAMETER;
        }
        if (self.options_.graphics_modes[number].query_fails) {
            return EFI_DEVICE_ERROR;
        }
        void* block = nullptr;
        // The caller gets a pool block of its own rather than a pointer to gop_info_, so it may
        // free it without harming the current mode. The outputs are written only once the
        // allocation has succeeded.
        if (self.core_.AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                    &block) != EFI_SUCCESS) {
            return EFI_OUT_OF_RESOURCES;
        }
        *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block) =
            InfoOf(self.options_.graphics_modes[number]);
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
        *size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
        return EFI_SUCCESS;
    };
    gop_.protocol.SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 number) EFIAPI -> EFI_STATUS {
        ConsoleDevices& self = Of(This);
        // Recorded before the checks, so refused and failing mode numbers are in the list too.
        self.gop_set_mode_calls_.push_back(number);
        if (number >= self.options_.graphics_modes.size()) {
            return EFI_UNSUPPORTED;
        }
        if (self.options_.graphics_modes[number].set_fails) {
            return EFI_DEVICE_ERROR;
        }
        self.SelectGraphicsMode(number);
        return EFI_SUCCESS;
    };
    // Reports success without drawing; no pixels are kept.
    gop_.protocol.Blt = [](EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN)
                            EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };

    // The graphics driver: manages display-class PCI functions and makes the graphics console child.
    graphics_driver_ = std::make_unique<DriverBinding>(
        core_, 0x10,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            // Of all handles offered, only this object's controller is supported. Once the child
            // exists the answer turns to EFI_ALREADY_STARTED, which keeps a second connect from
            // starting the driver again.
            if (controller != video_->Handle()) {
                return EFI_UNSUPPORTED;
            }
            return graphics_console_ != nullptr ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        },
        [this](EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            CreateGraphicsConsole();
            return EFI_SUCCESS;
        },
        [this](EFI_HANDLE, std::span<EFI_HANDLE> children) -> EFI_STATUS {
            // Stopping takes two calls, as in UEFI: one with the children, which removes the
            // console and the open made for it, then one without, which closes the driver's own
            // open on the controller.
            if (!children.empty()) {
                RemoveGraphicsConsole();
                return EFI_SUCCESS;
            }
            core_.CloseProtocol(video_->Handle(), gEfiPciIoProtocolGuid, graphics_driver_->Handle(),
                                video_->Handle());
            return EFI_SUCCESS;
        });
    // Has to follow the creation of graphics_driver_, whose handle the child is opened with.
    if (options_.connected) {
        CreateGraphicsConsole();
    }

    MustInstall(core_, &keyboard_, gEfiDevicePathProtocolGuid, keyboard_path_.data());
    MustInstall(core_, &keyboard_, gEfiSimpleTextInProtocolGuid, core_.Console().Input());
    MustInstall(core_, &keyboard_, gEfiSimpleTextInputExProtocolGuid, core_.Console().InputEx());

    // The console drivers publish the devices they found: "ConInDev", "ConOutDev" and "ErrOutDev"
    // (volatile, boot-service and runtime access), beside the console variables the firmware keeps.
    core_.Variables().SetUnlogged(u"ConInDev", &gEfiGlobalVariableGuid, 6, keyboard_path_.size(),
                                  keyboard_path_.data());
    // Without a console child there is no output device to publish, so neither variable is written
    // here.
    if (graphics_console_ != nullptr) {
        for (const char16_t* name : {u"ConOutDev", u"ErrOutDev"}) {
            core_.Variables().SetUnlogged(name, &gEfiGlobalVariableGuid, 6, graphics_console_path_.size(),
                                          graphics_console_path_.data());
        }
    }

    EFI_SYSTEM_TABLE* st = core_.SystemTable();
    if (options_.system_table_filled) {
        st->ConsoleInHandle = keyboard_;
        st->ConIn = core_.Console().Input();
        // The handle is copied, not followed: a console child created later does not show up in
        // these slots by itself.
        st->ConsoleOutHandle = st->StandardErrorHandle = graphics_console_;
        st->ConOut = st->StdErr = core_.Console().Output();
    } else {
        st->ConsoleInHandle = st->ConsoleOutHandle = st->StandardErrorHandle = nullptr;
        st->ConIn = nullptr;
        st->ConOut = st->StdErr = nullptr;
    }
}

// The console goes first because removing it uses the handles of both the video controller and the
// driver, which are released at the end.
ConsoleDevices::~ConsoleDevices() {
    RemoveGraphicsConsole();
    if (core_.IsHandle(keyboard_)) {
        core_.UninstallProtocol(keyboard_, gEfiSimpleTextInputExProtocolGuid, core_.Console().InputEx());
        core_.UninstallProtocol(keyboard_, gEfiSimpleTextInProtocolGuid, core_.Console().Input());
        core_.UninstallProtocol(keyboard_, gEfiDevicePathProtocolGuid, keyboard_path_.data());
    }
    graphics_driver_.reset();
    video_.reset();
}

// A number outside the list changes nothing. The frame buffer has 4 bytes per pixel, so 800 by 600
// gives 1920000; the first factor is widened to size_t before multiplying.
void ConsoleDevices::SelectGraphicsMode(UINT32 mode) {
    if (mode < options_.graphics_modes.size()) {
        gop_mode_.Mode = mode;
        gop_info_ = InfoOf(options_.graphics_modes[mode]);
        gop_mode_.FrameBufferSize =
            std::size_t{gop_info_.HorizontalResolution} * gop_info_.VerticalResolution * 4;
    }
}

// Safe to call again: an existing child is kept, so a start after a connected construction adds no
// second one.
void ConsoleDevices::CreateGraphicsConsole() {
    if (graphics_console_ != nullptr) {
        return;
    }
    MustInstall(core_, &graphics_console_, gEfiDevicePathProtocolGuid, graphics_console_path_.data());
    if (options_.graphics_output) {
        MustInstall(core_, &graphics_console_, gEfiGraphicsOutputProtocolGuid, &gop_.protocol);
    }
    MustInstall(core_, &graphics_console_, gEfiSimpleTextOutProtocolGuid, core_.Console().Output());
    void* pci = nullptr;
    // The interface returned in pci is not used; the opens count for the records they leave. The
    // first marks the controller as managed by the driver, the second names the child and so links
    // it to its parent, which is why the child handle must exist by now.
    core_.OpenProtocol(video_->Handle(), gEfiPciIoProtocolGuid, &pci, graphics_driver_->Handle(),
                       video_->Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER);
    core_.OpenProtocol(video_->Handle(), gEfiPciIoProtocolGuid, &pci, graphics_driver_->Handle(),
                       graphics_console_, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

void ConsoleDevices::RemoveGraphicsConsole() {
    // If the handle has already gone from the core, there is nothing to uninstall and only the
    // stale value is forgotten.
    if (graphics_console_ == nullptr || !core_.IsHandle(graphics_console_)) {
        graphics_console_ = nullptr;
        return;
    }
    // Closes the child's open only. The driver's own open on the controller stays until the stop
    // call without children.
    core_.CloseProtocol(video_->Handle(), gEfiPciIoProtocolGuid, graphics_driver_->Handle(),
                        graphics_console_);
    core_.UninstallProtocol(graphics_console_, gEfiSimpleTextOutProtocolGuid, core_.Console().Output());
    // Must test the same option as the create step, or it would uninstall a protocol that was not
    // installed.
    if (options_.graphics_output) {
        core_.UninstallProtocol(graphics_console_, gEfiGraphicsOutputProtocolGuid, &gop_.protocol);
    }
    core_.UninstallProtocol(graphics_console_, gEfiDevicePathProtocolGuid, graphics_console_path_.data());
    // Back to null so that a later start can build the console again.
    graphics_console_ = nullptr;
}

} // namespace simvm::devices
