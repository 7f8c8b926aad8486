// DisplayModeForm's outside input from the fuzzer: the "PlatformConfig" variable. The driver starts on it
// (applying the resolution it holds), meets a graphics output of three modes, hands out the form's state,
// commits the mode the first input byte names, and is unloaded.
//
// Input: one byte, the mode to commit; the rest, when any, the variable's bytes.
#include "devices/graphics_output.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Library/HiiLib.h"
#include "Protocol/DevicePathUtilities.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/LoadedImage.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Feeds arbitrary variable contents to the driver, whose entry point is linked in and called
// directly instead of being loaded as an image. Each accepted input goes through a whole life of
// the driver: start, output, state, commit and unload. One simulated core serves all inputs, so a
// run has to replace the variable and take down what it installed before it returns.
extern "C" EFI_STATUS EFIAPI DisplayModeFormEntry(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE* SystemTable);

namespace {

constexpr EFI_GUID kPlatformConfigGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
constexpr std::size_t kMaxVariable = 64;

// Builds the core before the HII services that refer to it. The handler accepts dead loops without
// counting them, so an assertion alone is not reported as a finding.
struct Harness {
    Harness() {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        core = std::make_unique<simvm::dxe::DxeCore>();
        EFI_HANDLE handle = nullptr;
        core->InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid,
                              simvm::devpath::DevicePathUtilities());
        hii = std::make_unique<simvm::hii::HiiStandIns>(*core);
    }
    std::unique_ptr<simvm::dxe::DxeCore> core;
    std::unique_ptr<simvm::hii::HiiStandIns> hii;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Being static, the harness is built on the first call and reused afterwards, which avoids
    // setting up a core for each input.
    static Harness harness;
    // At least the mode byte is required. With it, the longest accepted input is 65 bytes.
    if (size < 1 || size - 1 > kMaxVariable) {
        return 0;
    }
    simvm::dxe::DxeCore& core = *harness.core;
    if (size > 1) {
        core.Variables().SetUnlogged(u"PlatformConfig", &kPlatformConfigGuid, 7, size - 1, data + 1);
    } else {
        // Writing zero bytes keeps the variable of an earlier input, or one saved by its commit,
        // out of this run.
        core.Variables().SetUnlogged(u"PlatformConfig", &kPlatformConfigGuid, 7, 0, nullptr);
    }
    // This structure lives on the stack while the core holds a pointer to it, so it must be
    // uninstalled before the function returns.
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.SystemTable = core.SystemTable();
    EFI_HANDLE image = nullptr;
    core.InstallProtocol(&image, gEfiLoadedImageProtocolGuid, &loaded);
    if (DisplayModeFormEntry(image, core.SystemTable()) == EFI_SUCCESS) {
        // Declared inside the block, the output is still alive during the commit and the unload
        // and is destroyed afterwards.
        simvm::devices::GraphicsOutputStandIn output(core, {{640, 480}, {800, 600}, {1024, 768}});
        output.Install();
        void* found = nullptr;
        if (core.HandleProtocol(image, gEfiHiiConfigAccessProtocolGuid, &found) == EFI_SUCCESS) {
            auto* access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(found);
            EFI_STRING progress = nullptr;
            EFI_STRING results = nullptr;
            if (access->ExtractConfig(access, nullptr, &progress, &results) == EFI_SUCCESS &&
                results != nullptr) {
                std::u16string config(results);
                core.FreePool(results);
                const std::size_t at = config.find(u"&OFFSET=");
                char choice[64];
                // The remainder gives choices 0 to 4 for three modes: 0 to 2 are in the list, 3
                // equals the count and 4 lies beyond it. A first byte of 8 gives 3.
                std::snprintf(choice, sizeof choice, "&OFFSET=0020&WIDTH=0004&VALUE=%08x", data[0] % 5);
                config = config.substr(0, at) + std::u16string(choice, choice + std::strlen(choice));
                (void)access->RouteConfig(access, config.data(), &progress);
            }
        }
        // The driver's unload function is found through the loaded image protocol and called only
        // if one was set there.
        if (loaded.Unload != nullptr) {
            loaded.Unload(image);
        }
    }
    core.UninstallProtocol(image, gEfiLoadedImageProtocolGuid, &loaded);
    return 0;
}
