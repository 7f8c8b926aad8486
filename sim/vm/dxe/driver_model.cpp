// The UEFI driver model of the DXE core stand-in: ConnectController starts the drivers (driver binding
// protocols) that support a controller, DisconnectController stops them with their children, and the DXE
// services' Dispatch starts drivers found since the last dispatch. Which driver manages a controller and
// which handles are its children is read from the open records: a driver opens the controller's protocols
// BY_DRIVER, and for each child it creates it opens them BY_CHILD_CONTROLLER with the child as controller.
#include "dxe/dxe_core.h"

#include "Protocol/DriverBinding.h"

#include <algorithm>

namespace simvm::dxe {

namespace {

// Deep enough for every bus in the simulated machine; a driver that creates children of its own children
// without end is stopped here instead of exhausting the stack.
constexpr unsigned kMaxConnectDepth = 32;

void AddOnce(std::vector<EFI_HANDLE>& handles, EFI_HANDLE handle) {
    if (std::find(handles.begin(), handles.end(), handle) == handles.end()) {
        handles.push_back(handle);
    }
}

} // namespace

std::vector<EFI_HANDLE> DxeCore::ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent) const {
    std::vector<EFI_HANDLE> children;
    for (const EFI_GUID& guid : ProtocolsOn(controller)) {
        for (const OpenRecord& open : OpenRecords(controller, guid)) {
            if ((open.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
                (agent == nullptr || open.agent == agent) && IsHandle(open.controller)) {
                AddOnce(children, open.controller);
            }
        }
    }
    return children;
}

void DxeCore::FailDisconnect(EFI_HANDLE controller, bool fail) {
    std::erase(failing_disconnects_, controller);
    if (fail) {
        failing_disconnects_.push_back(controller);
    }
}

EFI_STATUS DxeCore::ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                      EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive) {
    if (!IsHandle(controller)) {
        driver_model_calls_.push_back({"Connect", controller, recursive, EFI_INVALID_PARAMETER});
        return EFI_INVALID_PARAMETER;
    }
    if (connect_depth_ >= kMaxConnectDepth) {
        return EFI_NOT_FOUND;
    }
    ++connect_depth_;
    // The drivers to try, in order: those the caller names, then every driver binding by descending version
    // (the order of installation among equal versions).
    std::vector<EFI_HANDLE> bindings;
    for (EFI_HANDLE* named = drivers; named != nullptr && *named != nullptr; ++named) {
        if (IsHandle(*named)) {
            AddOnce(bindings, *named);
        }
    }
    std::vector<std::pair<UINT32, EFI_HANDLE>> by_version;
    for (EFI_HANDLE handle : HandlesWith(gEfiDriverBindingProtocolGuid)) {
        void* interface = nullptr;
        HandleProtocol(handle, gEfiDriverBindingProtocolGuid, &interface);
        by_version.emplace_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface)->Version, handle);
    }
    std::stable_sort(by_version.begin(), by_version.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [version, handle] : by_version) {
        AddOnce(bindings, handle);
    }

    // Start supporting drivers until a whole pass starts none (a started driver may make others supported).
    std::vector<EFI_HANDLE> started;
    for (bool again = true; again;) {
        again = false;
        for (EFI_HANDLE handle : bindings) {
            void* interface = nullptr;
            if (std::find(started.begin(), started.end(), handle) != started.end() || !IsHandle(controller) ||
                HandleProtocol(handle, gEfiDriverBindingProtocolGuid, &interface) != EFI_SUCCESS) {
                continue;
            }
            auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
            if (binding->Supported(binding, controller, remaining) != EFI_SUCCESS) {
                continue;
            }
            if (binding->Start(binding, controller, remaining) == EFI_SUCCESS) {
                started.push_back(handle);
                again = true;
                break;
            }
        }
    }
    EFI_STATUS status = started.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
    if (recursive && IsHandle(controller)) {
        for (EFI_HANDLE child : ChildrenOf(controller)) {
            ConnectController(child, nullptr, nullptr, true);
        }
    }
    --connect_depth_;
    driver_model_calls_.push_back({"Connect", controller, recursive, status});
    return status;
}

EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    if (!IsHandle(controller) || (driver != nullptr && !IsHandle(driver)) ||
        (child != nullptr && !IsHandle(child))) {
        driver_model_calls_.push_back({"Disconnect", controller, false, EFI_INVALID_PARAMETER});
        return EFI_INVALID_PARAMETER;
    }
    if (std::find(failing_disconnects_.begin(), failing_disconnects_.end(), controller) !=
        failing_disconnects_.end()) {
        driver_model_calls_.push_back({"Disconnect", controller, false, EFI_DEVICE_ERROR});
        return EFI_DEVICE_ERROR;
    }
    // The drivers managing the controller: agents holding one of its protocols BY_DRIVER that are drivers.
    std::vector<EFI_HANDLE> managers;
    for (const EFI_GUID& guid : ProtocolsOn(controller)) {
        for (const OpenRecord& open : OpenRecords(controller, guid)) {
            void* binding = nullptr;
            if ((open.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
                (driver == nullptr || open.agent == driver) &&
                HandleProtocol(open.agent, gEfiDriverBindingProtocolGuid, &binding) == EFI_SUCCESS) {
                AddOnce(managers, open.agent);
            }
        }
    }
    EFI_STATUS status = EFI_SUCCESS;
    for (EFI_HANDLE manager : managers) {
        void* interface = nullptr;
        if (!IsHandle(controller) ||
            HandleProtocol(manager, gEfiDriverBindingProtocolGuid, &interface) != EFI_SUCCESS) {
            continue;
        }
        auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
        std::vector<EFI_HANDLE> children = ChildrenOf(controller, manager);
        const std::size_t all_children = children.size();
        if (child != nullptr) {
            children.erase(
                std::remove_if(children.begin(), children.end(), [&](EFI_HANDLE c) { return c != child; }),
                children.end());
        }
        // The children's own drivers stop first, so that the bus driver can take its children away.
        for (EFI_HANDLE c : children) {
            if (IsHandle(c)) {
                DisconnectController(c, nullptr, nullptr);
            }
        }
        if (!children.empty()) {
            const EFI_STATUS stop = binding->Stop(binding, controller, children.size(), children.data());
            if (stop != EFI_SUCCESS) {
                status = stop;
                continue;
            }
        }
        if (child == nullptr || children.size() == all_children) {
            const EFI_STATUS stop = binding->Stop(binding, controller, 0, nullptr);
            if (stop != EFI_SUCCESS) {
                status = stop;
            }
        }
    }
    driver_model_calls_.push_back({"Disconnect", controller, false, status});
    return status;
}

EFI_STATUS DxeCore::Dispatch() {
    ++dispatch_calls_;
    if (in_dispatch_) {
        return EFI_ALREADY_STARTED;
    }
    if (queued_drivers_.empty()) {
        return EFI_NOT_FOUND;
    }
    in_dispatch_ = true;
    while (!queued_drivers_.empty()) {
        auto start = std::move(queued_drivers_.front());
        queued_drivers_.pop_front();
        start();
    }
    in_dispatch_ = false;
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
