// A driver stand-in of the suites: a form set registered on a driver handle with a configuration access
// that has no storage of its own.
#pragma once

#include "suite_support.h"

#include "hii/tests/hii_test_support.h"
#include "hii/tests/ifr_builder.h"

#include "Protocol/HiiConfigAccess.h"

namespace vm_suite {

namespace ifr = simvm::hii::testing;

// A driver with a form set of the front-page class: an entry of the front page, reached through its device
// path text, with a setting that needs a reset once saved.
class SettingsDriver {
public:
    // On a handle of its own whose vendor path is made from mark.
    SettingsDriver(Machine& machine, std::uint8_t mark, const std::vector<std::uint8_t>& ifr,
                   std::vector<std::u16string> strings)
        : SettingsDriver(machine, VendorPath(mark), ifr, std::move(strings)) {}
    // On a new handle with this device path; no path leaves the handle without one.
    SettingsDriver(Machine& machine, std::vector<std::uint8_t> path, const std::vector<std::uint8_t>& ifr,
                   std::vector<std::u16string> strings)
        : core_(machine.Core()), path_(std::move(path)) {
        access_.ExtractConfig = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING request,
                                   EFI_STRING* progress, EFI_STRING*) EFIAPI -> EFI_STATUS {
            *progress = request;
            return EFI_NOT_FOUND;
        };
        access_.RouteConfig = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING configuration,
                                 EFI_STRING* progress) EFIAPI -> EFI_STATUS {
            *progress = configuration;
            return EFI_NOT_FOUND;
        };
        access_.Callback = [](const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID,
                              UINT8, EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*)
                               EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
        if (!path_.empty()) {
            core_.InstallProtocol(&handle_, gEfiDevicePathProtocolGuid, path_.data());
        }
        core_.InstallProtocol(&handle_, gEfiHiiConfigAccessProtocolGuid, &access_);
        const auto list =
            ifr::PackageList({0x51515151, 1, 1, {NextListMark(), 1, 1, 1, 1, 1, 1, 1}},
                             {ifr::FormsPackage(ifr), ifr::StringPackage("en-US", std::move(strings))});
        machine.Hii().Database().NewPackageList(ifr::AsList(list), handle_, &hii_);
    }
    ~SettingsDriver() {
        core_.UninstallProtocol(handle_, gEfiHiiConfigAccessProtocolGuid, &access_);
        if (!path_.empty()) {
            core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
        }
    }
    EFI_HANDLE Handle() const { return handle_; }
    EFI_HII_HANDLE Hii() const { return hii_; }

    static std::vector<std::uint8_t> VendorPath(std::uint8_t mark) {
        std::vector<std::uint8_t> path = {0x01, 0x04, 20, 0};
        for (int i = 0; i < 16; ++i) {
            path.push_back(static_cast<std::uint8_t>(mark + i));
        }
        path.insert(path.end(), {0x7F, 0xFF, 4, 0});
        return path;
    }

private:
    static std::uint8_t NextListMark() {
        static std::uint8_t mark = 0;
        return ++mark;
    }

    simvm::dxe::DxeCore& core_;
    std::vector<std::uint8_t> path_;
    EFI_HII_CONFIG_ACCESS_PROTOCOL access_{};
    EFI_HANDLE handle_ = nullptr;
    EFI_HII_HANDLE hii_ = nullptr;
};

} // namespace vm_suite
