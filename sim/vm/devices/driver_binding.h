// A driver of the simulated machine as the DXE core's driver model sees it: a handle with a driver binding
// protocol whose Supported, Start and Stop are host functions. The device stand-ins that create children
// (partitions, file systems, USB devices, graphics output) are such drivers.
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/DriverBinding.h"

#include <functional>
#include <span>

namespace simvm::devices {

class DriverBinding {
public:
    using Check = std::function<EFI_STATUS(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining)>;
    using Stop = std::function<EFI_STATUS(EFI_HANDLE controller, std::span<EFI_HANDLE> children)>;

    DriverBinding(dxe::DxeCore& core, UINT32 version, Check supported, Check start, Stop stop);
    ~DriverBinding();
    DriverBinding(const DriverBinding&) = delete;
    DriverBinding& operator=(const DriverBinding&) = delete;

    EFI_HANDLE Handle() const { return table_.protocol.DriverBindingHandle; }
    dxe::DxeCore& Core() const { return core_; }

private:
    struct Table {
        EFI_DRIVER_BINDING_PROTOCOL protocol;
        DriverBinding* self;
    };
    static DriverBinding& Of(EFI_DRIVER_BINDING_PROTOCOL* protocol);

    dxe::DxeCore& core_;
    Check supported_;
    Check start_;
    Stop stop_;
    Table table_{};
};

// Installs a protocol and aborts the process when that fails (the stand-ins' own set-up never should).
void MustInstall(dxe::DxeCore& core, EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);

} // namespace simvm::devices
