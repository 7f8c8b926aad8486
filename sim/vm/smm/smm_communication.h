// DXE's SMM communication protocol, as the driver outside the system that provides it would: the caller's
// buffer (an EFI_SMM_COMMUNICATE_HEADER and its message, in guest memory) is handed to the SMM core to be
// dispatched in place, and a software SMI is raised through the APM control port; the call returns when
// every processor has left SMM again.
#pragma once

#include "Protocol/SmmCommunication.h"
#include "smm/smm_machine.h"

namespace simvm::smm {

class SmmCommunication {
public:
    // Installs the protocol in the machine's DXE core.
    explicit SmmCommunication(SmmMachine& machine);
    SmmCommunication(const SmmCommunication&) = delete;
    SmmCommunication& operator=(const SmmCommunication&) = delete;

    EFI_SMM_COMMUNICATION_PROTOCOL* Protocol() { return &Interface; }
    // The value written to the APM control port for a communication SMI.
    static constexpr std::uint8_t kApmValue = 0;

private:
    static SmmCommunication* Current;
    SmmMachine& Machine;
    EFI_SMM_COMMUNICATION_PROTOCOL Interface{};
};

} // namespace simvm::smm
