// The SMM side of the sleep states, as the SMM core and the chipset's sleep trap would give it: the SMM
// sleep-state dispatch protocol (handlers for the entry into or exit from a sleep state), and the end of an
// S3 resume, which the SMM core announces by installing its protocol. A test or vm-sim asks for an event;
// it happens inside the next SMI.
#pragma once

#include <vector>

#include "Protocol/SmmSxDispatch2.h"
#include "smm/smm_core.h"

namespace simvm::smm {

class SleepEvents {
public:
    // Installs the dispatch protocol in the SMM protocol database.
    explicit SleepEvents(SmmCore& core);
    SleepEvents(const SleepEvents&) = delete;
    SleepEvents& operator=(const SleepEvents&) = delete;

    // Run inside the next SMI: the handlers of (type, phase), or the end-of-S3-resume protocol.
    void Signal(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) { Pending.push_back({type, phase}); }
    void SignalEndOfS3Resume() { PendingEndOfS3 = true; }
    // Called by the machine's root handler in every SMI.
    void RunPending();

    [[nodiscard]] std::size_t Registrations() const { return Handlers.size(); }

private:
    struct Handler {
        EFI_SMM_HANDLER_ENTRY_POINT2 Function;
        EFI_SMM_SX_REGISTER_CONTEXT Context;
    };
    static SleepEvents* Current;

    SmmCore& Core;
    EFI_SMM_SX_DISPATCH2_PROTOCOL Protocol{};
    std::vector<std::unique_ptr<Handler>> Handlers;
    std::vector<EFI_SMM_SX_REGISTER_CONTEXT> Pending;
    bool PendingEndOfS3 = false;
};

} // namespace simvm::smm
