// The HII stand-ins of the simulated machine together: database, string protocol, configuration routing,
// the form browser (SendForm, the browser's data interface and the browser extension), installed into the DXE
// core's protocol database (and its LocateDevicePath, which routing needs to find a store's driver).
#pragma once

#include "hii/config_routing.h"
#include "hii/form_browser.h"
#include "hii/form_browser_data.h"
#include "hii/hii_database.h"

namespace simvm::hii {

struct HiiStandInOptions {
    bool with_form_browser = true; // tests take the browser away to see the helpers cope
};

class HiiStandIns {
public:
    explicit HiiStandIns(dxe::DxeCore& core, HiiStandInOptions options = {});
    ~HiiStandIns();
    HiiStandIns(const HiiStandIns&) = delete;
    HiiStandIns& operator=(const HiiStandIns&) = delete;

    HiiDatabase& Database() { return database_; }
    ConfigRouting& Routing() { return routing_; }
    FormBrowserData& Browser() { return browser_; }
    FormBrowser& Forms() { return forms_; }

private:
    dxe::DxeCore& core_;
    HiiDatabase database_;
    ConfigRouting routing_;
    FormBrowserData browser_;
    FormBrowser forms_;
    EFI_HANDLE handle_ = nullptr;
    bool browser_installed_ = false;
};

} // namespace simvm::hii
