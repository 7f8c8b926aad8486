#include "hii/hii_stand_ins.h"

#include "dxe/dxe_core.h"
#include "dxe/locate_device_path.h"

#include <cstdio>
#include <cstdlib>

namespace simvm::hii {
namespace {

// A failed install ends the process, so code after a call can rely on the protocol being there.
void MustInstall(dxe::DxeCore& core, EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
    if (core.InstallProtocol(handle, guid, interface) != EFI_SUCCESS) {
        std::fprintf(stderr, "HII stand-ins: protocol install failed\n");
        std::abort();
    }
}

} // namespace

HiiStandIns::HiiStandIns(dxe::DxeCore& core, HiiStandInOptions options)
    : core_(core), routing_(core, database_), browser_(routing_),
      forms_(core, database_, routing_, browser_) {
    dxe::InstallLocateDevicePath(core);
    MustInstall(core, &handle_, gEfiHiiDatabaseProtocolGuid, database_.DatabaseProtocol());
    MustInstall(core, &handle_, gEfiHiiStringProtocolGuid, database_.StringProtocol());
    MustInstall(core, &handle_, gEfiHiiConfigRoutingProtocolGuid, routing_.Protocol());
    // Without this option the browser objects are still built but stay unpublished. The flag tells
    // the destructor whether there is a pair to remove.
    if (options.with_form_browser) {
        MustInstall(core, &handle_, gEfiFormBrowser2ProtocolGuid, browser_.Protocol());
        MustInstall(core, &handle_, gFormBrowserExtensionProtocolGuid, forms_.Extension());
        browser_installed_ = true;
    }
}

HiiStandIns::~HiiStandIns() {
    if (browser_installed_) {
        core_.UninstallProtocol(handle_, gFormBrowserExtensionProtocolGuid, forms_.Extension());
        core_.UninstallProtocol(handle_, gEfiFormBrowser2ProtocolGuid, browser_.Protocol());
    }
    core_.UninstallProtocol(handle_, gEfiHiiConfigRoutingProtocolGuid, routing_.Protocol());
    core_.UninstallProtocol(handle_, gEfiHiiStringProtocolGuid, database_.StringProtocol());
    core_.UninstallProtocol(handle_, gEfiHiiDatabaseProtocolGuid, database_.DatabaseProtocol());
}

} // namespace simvm::hii
