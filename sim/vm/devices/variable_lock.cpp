/*
 * Installs a variable-lock protocol whose requests turn into write failures set in the core's
 * variable store, and logs requests with valid arguments together with their answer.
 */
#include "devices/variable_lock.h"

#include "devices/driver_binding.h"

namespace simvm::devices {

VariableLockStandIn::VariableLockStandIn(dxe::DxeCore& core) : core_(core) {
    table_.self = this;
    table_.protocol.RequestToLock = [](const VARIABLE_LOCK_PROTOCOL* This, const CHAR16* name,
                                       const EFI_GUID* guid) EFIAPI -> EFI_STATUS {
        // Works because `protocol` is the first member of Table.
        VariableLockStandIn& self = *reinterpret_cast<const Table*>(This)->self;
        if (name == nullptr || guid == nullptr || name[0] == 0) {
            return EFI_INVALID_PARAMETER;
        }
        const std::u16string text(reinterpret_cast<const char16_t*>(name));
        const EFI_STATUS status = self.failure_;
        if (status == EFI_SUCCESS) {
            self.core_.Variables().FailWrites(text, EFI_WRITE_PROTECTED);
        }
        // Refused requests are logged too; those with a missing or empty name or no GUID returned
        // earlier.
        self.requests_.push_back({text, *guid, status});
        return status;
    };
    MustInstall(core_, &handle_, gVariableLockProtocolGuid, &table_.protocol);
}

VariableLockStandIn::~VariableLockStandIn() {
    // The handle may already be gone from the core.
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gVariableLockProtocolGuid, &table_.protocol);
    }
}

} // namespace simvm::devices
