/*
 * Provides the DXE communication call by queueing the caller's buffer with the SMM core and
 * raising a software SMI that dispatches it.
 */
#include "smm/smm_communication.h"

namespace simvm::smm {

SmmCommunication* SmmCommunication::Current = nullptr;

SmmCommunication::SmmCommunication(SmmMachine& machine) : Machine(machine) {
    Current = this;
    Interface.Communicate = [](const EFI_SMM_COMMUNICATION_PROTOCOL*, VOID* buffer, UINTN* size)
                                EFIAPI -> EFI_STATUS {
        if (buffer == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
        // A buffer anywhere, SMRAM included: what the SMM side makes of it is its own check.
        UINTN length = 0;
        // The header is read under host_access because the buffer may lie where ordinary access is
        // not allowed.
        Current->Machine.Platform().host_access([&] { length = header->MessageLength; });
        if (size != nullptr && *size < SMM_COMMUNICATE_HEADER_SIZE + length) {
            return EFI_BAD_BUFFER_SIZE;
        }
        // Queued before the SMI is raised, since the core takes its queue during that SMI.
        Current->Machine.Smm().CommunicateInPlace(header);
        Current->Machine.Smi(kApmValue);
        if (size != nullptr) {
            // Read again because the core has stored the handlers' resulting size in the header.
            Current->Machine.Platform().host_access([&] { length = header->MessageLength; });
            *size = SMM_COMMUNICATE_HEADER_SIZE + length;
        }
        return EFI_SUCCESS;
    };
    EFI_HANDLE handle = nullptr;
    Machine.Dxe().InstallProtocol(&handle, gEfiSmmCommunicationProtocolGuid, &Interface);
}

} // namespace simvm::smm
