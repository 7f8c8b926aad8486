// The network stand-ins below one card's MAC handle: the VLAN configuration protocol (UEFI specification:
// ids above 4094 and priorities above 7 refused, one child handle per VLAN whose path ends in a VLAN node,
// the list kept in a variable of its own so that it survives a reboot), the simple network protocol with its
// mode (the address size can be set, and the protocol can be left out), and the managed network service
// binding whose children read that mode. Every call is logged; Find can be made to fail.
#pragma once

#include "devices/device_path_nodes.h"
#include "dxe/dxe_core.h"

#include "Protocol/ManagedNetwork.h"
#include "Protocol/VlanConfig.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simvm::devices {

struct VlanConfigOptions {
    bool simple_network = true; // false: only the managed network service gives the mode
    UINT32 hw_address_size = 6;
};

class VlanConfigStandIn {
public:
    VlanConfigStandIn(dxe::DxeCore& core, EFI_HANDLE controller, Bytes controller_path,
                      const std::uint8_t (&mac)[6], VlanConfigOptions options = {});
    ~VlanConfigStandIn();
    VlanConfigStandIn(const VlanConfigStandIn&) = delete;
    VlanConfigStandIn& operator=(const VlanConfigStandIn&) = delete;

    // The VLANs in id order with their priorities.
    std::vector<EFI_VLAN_FIND_DATA> Vlans() const;
    // The child handle of a VLAN (nullptr when there is none).
    EFI_HANDLE Child(std::uint16_t id) const;
    // "Set <id> <priority>", "Find", "Remove <id>", "CreateChild", "DestroyChild", "GetModeData".
    const std::vector<std::string>& Calls() const { return calls_; }
    void FailFind(EFI_STATUS status) { find_failure_ = status; }
    // The variable that holds the list.
    const std::u16string& VariableName() const { return variable_; }
    static const EFI_GUID kVariableGuid;

private:
    struct VlanRecord {
        UINT8 priority = 0;
        Bytes path;
        EFI_HANDLE handle = nullptr;
    };
    EFI_STATUS Set(UINT16 id, UINT8 priority);
    EFI_STATUS Find(const UINT16* id, UINT16* count, EFI_VLAN_FIND_DATA** entries);
    EFI_STATUS Remove(UINT16 id);
    void AddChild(UINT16 id, UINT8 priority);
    void Save();

    dxe::DxeCore& core_;
    EFI_HANDLE controller_;
    Bytes controller_path_;
    std::u16string variable_;
    std::map<UINT16, VlanRecord> vlans_;
    std::vector<std::string> calls_;
    EFI_STATUS find_failure_ = EFI_SUCCESS;
    EFI_SIMPLE_NETWORK_MODE mode_{};
    struct VlanTable {
        EFI_VLAN_CONFIG_PROTOCOL protocol;
        VlanConfigStandIn* self;
    } vlan_table_{};
    EFI_SIMPLE_NETWORK_PROTOCOL snp_{};
    bool snp_installed_ = false;
    struct ServiceTable {
        EFI_SERVICE_BINDING_PROTOCOL protocol;
        VlanConfigStandIn* self;
    } service_{};
    struct MnpChild {
        EFI_MANAGED_NETWORK_PROTOCOL protocol;
        VlanConfigStandIn* self;
        EFI_HANDLE handle;
    };
    std::vector<std::unique_ptr<MnpChild>> mnp_children_;
};

} // namespace simvm::devices
