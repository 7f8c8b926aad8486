// Services of the platform firmware that FrontMenu calls but does not provide: the boot logo, the variable
// policy (rules the variable services enforce), and the platform boot-manager hook that may change the list
// of enumerated boot options. Each records its calls.
#pragma once

#include "dxe/dxe_core.h"

#include "Library/UefiBootManagerLib.h"
#include "Protocol/BootLogo.h"
#include "Protocol/PlatformBootManager.h"
#include "Protocol/VariablePolicy.h"

#include <functional>
#include <vector>

namespace simvm::devices {

class BootLogoStandIn {
public:
    explicit BootLogoStandIn(dxe::DxeCore& core);
    ~BootLogoStandIn();
    // The calls, as (whether an image was given, x, y, width, height).
    struct Call {
        bool image;
        UINTN x, y, width, height;
    };
    const std::vector<Call>& Calls() const { return calls_; }

private:
    struct Table {
        EFI_BOOT_LOGO_PROTOCOL protocol;
        BootLogoStandIn* self;
    };
    dxe::DxeCore& core_;
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<Call> calls_;
};

class VariablePolicyStandIn {
public:
    explicit VariablePolicyStandIn(dxe::DxeCore& core);
    ~VariablePolicyStandIn();
    const std::vector<std::vector<std::uint8_t>>& Entries() const { return entries_; }

private:
    dxe::DxeCore& core_;
    VARIABLE_POLICY_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<std::vector<std::uint8_t>> entries_;
};

// The platform hook: `adjust` gets the enumerated options and gives the list to use (as copies it makes with
// the core's pool through `make`), or nothing to keep the enumeration.
class PlatformBootManagerStandIn {
public:
    using Adjust = std::function<bool(const LoadOptionRecord* options, UINTN count,
                                      LoadOptionRecord** updated, UINTN* updated_count)>;
    PlatformBootManagerStandIn(dxe::DxeCore& core, Adjust adjust);
    ~PlatformBootManagerStandIn();
    unsigned Calls() const { return calls_; }

private:
    dxe::DxeCore& core_;
    PLATFORM_BOOT_MANAGER_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    Adjust adjust_;
    unsigned calls_ = 0;
};

} // namespace simvm::devices
