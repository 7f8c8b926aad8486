/*
 * Queues sleep-state events and delivers them inside an SMI. Drivers register handlers through the
 * dispatch protocol installed by the constructor, a test signals events at any time, and
 * RunPending, called from the machine's root handler, matches the two by type and phase.
 */
#include "smm/sleep_events.h"

#include <memory>

namespace simvm::smm {

// The protocol functions are lambdas without captures, so they reach the registrations through
// this pointer, which the newest instance takes over.
SleepEvents* SleepEvents::Current = nullptr;

SleepEvents::SleepEvents(SmmCore& core) : Core(core) {
    Current = this;
    Protocol.Register = [](const EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_SMM_HANDLER_ENTRY_POINT2 function,
                           const EFI_SMM_SX_REGISTER_CONTEXT* context, EFI_HANDLE* handle)
                            EFIAPI -> EFI_STATUS {
        if (function == nullptr || context == nullptr || handle == nullptr ||
            context->Type >= EfiMaximumSleepType || context->Phase >= EfiMaximumPhase) {
            return EFI_INVALID_PARAMETER;
        }
        // Each handler has its own heap allocation, so the address handed out as its handle stays
        // valid when the vector grows.
        Current->Handlers.push_back(std::make_unique<Handler>(Handler{function, *context}));
        *handle = Current->Handlers.back().get();
        return EFI_SUCCESS;
    };
    Protocol.UnRegister = [](const EFI_SMM_SX_DISPATCH2_PROTOCOL*, EFI_HANDLE handle) EFIAPI -> EFI_STATUS {
        auto& handlers = Current->Handlers;
        for (auto it = handlers.begin(); it != handlers.end(); ++it) {
            if (it->get() == handle) {
                handlers.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_INVALID_PARAMETER;
    };
    EFI_HANDLE handle = nullptr;
    Core.InstallProtocol(&handle, gEfiSmmSxDispatch2ProtocolGuid, &Protocol);
}

void SleepEvents::RunPending() {
    std::vector<EFI_SMM_SX_REGISTER_CONTEXT> events;
    // The queue is emptied before any handler runs, so an event signalled by a handler waits for
    // the next SMI.
    events.swap(Pending);
    for (const EFI_SMM_SX_REGISTER_CONTEXT& event : events) {
        // Matches are collected first, so a handler may register another without disturbing the
        // walk; the new one is not called for this event.
        std::vector<Handler*> matching;
        for (const auto& handler : Handlers) {
            if (handler->Context.Type == event.Type && handler->Context.Phase == event.Phase) {
                matching.push_back(handler.get());
            }
        }
        for (Handler* handler : matching) {
            UINTN size = 0;
            handler->Function(handler, &handler->Context, nullptr, &size);
        }
    }
    if (PendingEndOfS3) {
        // Cleared before the install, which runs the protocol's notifications at once.
        PendingEndOfS3 = false;
        // A null handle asks for a new one each time. A second resume can therefore announce
        // itself again, where reusing a handle would be refused for a duplicate GUID.
        EFI_HANDLE handle = nullptr;
        Core.InstallProtocol(&handle, gEndOfS3ResumeGuid, nullptr);
    }
}

} // namespace simvm::smm
