// The variable-lock protocol stand-in: a variable locked through it refuses every later write (or delete)
// with EFI_WRITE_PROTECTED. Every lock request is logged; requests can be made to fail.
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/VariableLock.h"

#include <string>
#include <vector>

namespace simvm::devices {

class VariableLockStandIn {
public:
    explicit VariableLockStandIn(dxe::DxeCore& core);
    ~VariableLockStandIn();
    VariableLockStandIn(const VariableLockStandIn&) = delete;
    VariableLockStandIn& operator=(const VariableLockStandIn&) = delete;

    struct Request {
        std::u16string name;
        EFI_GUID guid;
        EFI_STATUS status;
    };
    const std::vector<Request>& Requests() const { return requests_; }
    // Fault injection: later requests answer this status and lock nothing (EFI_SUCCESS to stop).
    void FailRequests(EFI_STATUS status) { failure_ = status; }

private:
    struct Table {
        VARIABLE_LOCK_PROTOCOL protocol;
        VariableLockStandIn* self;
    };
    dxe::DxeCore& core_;
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<Request> requests_;
    EFI_STATUS failure_ = EFI_SUCCESS;
};

} // namespace simvm::devices
