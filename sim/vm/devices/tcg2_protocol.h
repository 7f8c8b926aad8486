// A TCG2 protocol stand-in on a handle of its own: SubmitCommand hands the command to a TPM backend (swtpm
// over its socket, or canned answers) and copies the response back; GetCapability and GetActivePcrBanks
// read the TPM's PCR allocation and manufacturer through the same backend. Every call is logged, and any
// service can be made to answer an error.
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/Tcg2Protocol.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace simvm::devices {

class Tcg2ProtocolStandIn {
public:
    using Backend = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& command)>;

    Tcg2ProtocolStandIn(dxe::DxeCore& core, Backend backend);
    ~Tcg2ProtocolStandIn();
    Tcg2ProtocolStandIn(const Tcg2ProtocolStandIn&) = delete;
    Tcg2ProtocolStandIn& operator=(const Tcg2ProtocolStandIn&) = delete;

    EFI_TCG2_PROTOCOL* Protocol() { return &table_.protocol; }
    // Fault injection: the service ("GetCapability", "SubmitCommand", "GetActivePcrBanks") answers status.
    void Fail(const std::string& service, EFI_STATUS status) { failures_[service] = status; }
    // The calls, as "SubmitCommand 0x0000017A" (the command code) or the service name.
    const std::vector<std::string>& Calls() const { return calls_; }
    // The commands submitted, whole.
    const std::vector<std::vector<std::uint8_t>>& Commands() const { return commands_; }

private:
    struct Table {
        EFI_TCG2_PROTOCOL protocol;
        Tcg2ProtocolStandIn* self;
    };
    static Tcg2ProtocolStandIn& Self(EFI_TCG2_PROTOCOL* protocol);
    bool Failing(const std::string& service, EFI_STATUS* status) const;
    // The hash algorithm bitmap of the TPM's banks: all of them, or only those with PCRs selected.
    bool PcrBanks(UINT32* supported, UINT32* active, UINT32* count);

    dxe::DxeCore& core_;
    Backend backend_;
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    std::map<std::string, EFI_STATUS> failures_;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::uint8_t>> commands_;
};

} // namespace simvm::devices
