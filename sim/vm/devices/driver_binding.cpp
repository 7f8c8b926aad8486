/*
 * Puts a driver binding protocol in front of host functions, on a handle made for it. A call
 * through the protocol reaches a captureless entry, which finds the DriverBinding through the
 * table's self pointer and passes the call to the stored function. The object must therefore stay
 * in place while the protocol is installed; the destructor removes it.
 */
#include "devices/driver_binding.h"

#include <cstdio>
#include <cstdlib>

namespace simvm::devices {

void MustInstall(dxe::DxeCore& core, EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
    if (core.InstallProtocol(handle, guid, interface) != EFI_SUCCESS) {
        std::fprintf(stderr, "sim/vm devices: a protocol install failed\n");
        std::abort();
    }
}

DriverBinding& DriverBinding::Of(EFI_DRIVER_BINDING_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

DriverBinding::DriverBinding(dxe::DxeCore& core, UINT32 version, Check supported, Check start, Stop stop)
    : core_(core), supported_(std::move(supported)), start_(std::move(start)), stop_(std::move(stop)) {
    table_.self = this;
    table_.protocol.Version = version;
    table_.protocol.Supported =
        [](EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining)
            EFIAPI { return Of(This).supported_(controller, remaining); };
    table_.protocol.Start =
        [](EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining)
            EFIAPI { return Of(This).start_(controller, remaining); };
    table_.protocol.Stop = [](EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN count,
                              EFI_HANDLE* children) EFIAPI {
        // A null children array becomes an empty span, whatever count says.
        return Of(This).stop_(controller, std::span<EFI_HANDLE>(children, children != nullptr ? count : 0));
    };
    // A null handle asks for a new one. Its value is known only after the install, so the two
    // handle fields, one of which Handle() returns, are filled in last.
    EFI_HANDLE handle = nullptr;
    MustInstall(core, &handle, gEfiDriverBindingProtocolGuid, &table_.protocol);
    table_.protocol.ImageHandle = handle;
    table_.protocol.DriverBindingHandle = handle;
}

DriverBinding::~DriverBinding() {
    if (dxe::DxeCore* core = &core_; core->IsHandle(Handle())) {
        core->UninstallProtocol(Handle(), gEfiDriverBindingProtocolGuid, &table_.protocol);
    }
}

} // namespace simvm::devices
