// The boot-manager library linked into the process that drives it (fuzz targets and benchmarks, which cannot
// load a module per case): a DXE core with the device-path and HII stand-ins, and the library's globals
// set through the module entry frame, as a module carrying the library would have them.
#pragma once

#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include "FrontMenuBuild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainTdxBuild;

namespace bm_in_process {

// "Boot####" of a number, as the variable store names it.
inline std::u16string BootOptionName(unsigned number) {
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", number);
    return std::u16string(name, name + std::strlen(name));
}

inline EFI_STATUS EFIAPI NothingMore(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    return EFI_SUCCESS;
}

class Library {
public:
    Library() {
        // An assertion of the library is a finding: show what it printed and stop.
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) -> bool {
            std::fprintf(stderr, "%s\n", simvm::machine().debug_console().output().c_str());
            std::abort();
        });
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        core_->InstallProtocol(&image_, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        core_->InstallProtocol(&image_, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
        static constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
            ENTRY_FRAME_RUNTIME_SERVICES,
            ENTRY_FRAME_DEVICE_PATHS,
            ENTRY_FRAME_HOB_LIST,
            ENTRY_FRAME_DXE_SERVICES,
            {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None}};
        static constexpr ENTRY_FRAME kFrame = {
            ENTRY_FRAME_KIND::Application, FALSE, kLibraries, NothingMore, NULL, {}};
        EntryFrameRun(&kFrame, image_, core_->SystemTable());
    }
    ~Library() {
        hii_.reset();
        core_.reset();
    }
    simvm::dxe::DxeCore& Core() { return *core_; }

private:
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    EFI_HANDLE image_ = nullptr;
};

} // namespace bm_in_process
