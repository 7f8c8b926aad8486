/*
 * Provides three small firmware services that mostly note how they are called. Each constructor
 * fills a function table and installs it on a handle of its own, and the destructor uninstalls it.
 * The logo service finds its object through the interface pointer; the other two get no such
 * pointer and go through a global, so only one object of each of those two types may be alive at a
 * time.
 */
#include "devices/platform_services.h"

#include "devices/driver_binding.h"

namespace simvm::devices {

namespace {
VariablePolicyStandIn* g_policy = nullptr;             // the policy functions take no interface pointer
PlatformBootManagerStandIn* g_platform_boot = nullptr; // nor does the platform hook
} // namespace

BootLogoStandIn::BootLogoStandIn(dxe::DxeCore& core) : core_(core) {
    table_.self = this;
    table_.protocol.SetBootLogo = [](EFI_BOOT_LOGO_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* image,
                                     UINTN x, UINTN y, UINTN width, UINTN height) EFIAPI -> EFI_STATUS {
        // Only the presence of the image is kept, not its pixels, so the log does not depend on
        // the caller's buffer.
        reinterpret_cast<Table*>(This)->self->calls_.push_back({image != nullptr, x, y, width, height});
        return EFI_SUCCESS;
    };
    MustInstall(core_, &handle_, gEfiBootLogoProtocolGuid, &table_.protocol);
}

BootLogoStandIn::~BootLogoStandIn() {
    core_.UninstallProtocol(handle_, gEfiBootLogoProtocolGuid, &table_.protocol);
}

VariablePolicyStandIn::VariablePolicyStandIn(dxe::DxeCore& core) : core_(core) {
    // Set before the protocol is installed, because the functions can be called from then on.
    g_policy = this;
    protocol_.Revision = 0x10000;
    protocol_.DisableVariablePolicy = []() EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.IsVariablePolicyEnabled = [](BOOLEAN* state) EFIAPI -> EFI_STATUS {
        if (state == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *state = TRUE;
        return EFI_SUCCESS;
    };
    protocol_.RegisterVariablePolicy = [](const VARIABLE_POLICY_ENTRY* entry) EFIAPI -> EFI_STATUS {
        // Size counts the whole entry including the data behind the fixed structure, so it can be
        // larger but not smaller. Rejected entries are not recorded.
        if (entry == nullptr || entry->Size < sizeof(VARIABLE_POLICY_ENTRY)) {
            return EFI_INVALID_PARAMETER;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry);
        // The full Size bytes are copied, so the record outlives the caller's buffer.
        g_policy->entries_.emplace_back(bytes, bytes + entry->Size);
        return EFI_SUCCESS;
    };
    protocol_.DumpVariablePolicy = [](UINT8*, UINT32*) EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    protocol_.LockVariablePolicy = []() EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    MustInstall(core_, &handle_, gVariablePolicyProtocolGuid, &protocol_);
}

VariablePolicyStandIn::~VariablePolicyStandIn() {
    core_.UninstallProtocol(handle_, gVariablePolicyProtocolGuid, &protocol_);
    // Cleared after the uninstall, so the pointer is still valid for as long as the protocol can
    // be found.
    g_policy = nullptr;
}

PlatformBootManagerStandIn::PlatformBootManagerStandIn(dxe::DxeCore& core, Adjust adjust)
    : core_(core), adjust_(std::move(adjust)) {
    g_platform_boot = this;
    protocol_.Revision = 1;
    protocol_.RefreshAllBootOptions =
        [](const LoadOptionRecord* options, UINTN count, LoadOptionRecord** updated, UINTN* updated_count)
            EFIAPI -> EFI_STATUS {
        // Counted before the argument check, so a refused call counts too.
        ++g_platform_boot->calls_;
        if (updated == nullptr || updated_count == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // adjust_ must hold a callable, as an empty std::function throws when called. A false
        // result becomes EFI_UNSUPPORTED, which leaves the caller with its own enumeration.
        return g_platform_boot->adjust_(options, count, updated, updated_count) ? EFI_SUCCESS
                                                                                : EFI_UNSUPPORTED;
    };
    MustInstall(core_, &handle_, gPlatformBootManagerProtocolGuid, &protocol_);
}

PlatformBootManagerStandIn::~PlatformBootManagerStandIn() {
    core_.UninstallProtocol(handle_, gPlatformBootManagerProtocolGuid, &protocol_);
    g_platform_boot = nullptr;
}

} // namespace simvm::devices
