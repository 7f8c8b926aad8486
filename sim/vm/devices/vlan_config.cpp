/*
 * Gives one network card handle its VLAN configuration, simple network and managed network service
 * interfaces, backed by plain member state. Firmware calls enter through captureless lambdas that
 * recover the object from the interface pointer and are logged in calls_. Set and Remove change
 * the map and the child handles first, then write the whole map to the variable, which the
 * constructor reads back on the next boot. The interfaces point into this object, so the
 * destructor takes them off their handles before the memory goes.
 */
#include "devices/vlan_config.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

const EFI_GUID VlanConfigStandIn::kVariableGuid = {
    0x3D5A9E2C, 0x6F41, 0x4B8A, {0x9C, 0x17, 0x5E, 0x2B, 0x80, 0x4D, 0x61, 0xA3}};

namespace {

constexpr UINT16 kMaxVlanId = 4094;
constexpr UINT8 kMaxPriority = 7;

// High nibble first, no separators: 0x5E becomes "5E", so six bytes give 12 characters. The result
// is the variable name, so a change of format would leave saved lists unfound.
std::u16string MacText(const std::uint8_t (&mac)[6]) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (std::uint8_t byte : mac) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

} // namespace

VlanConfigStandIn::VlanConfigStandIn(dxe::DxeCore& core, EFI_HANDLE controller, Bytes controller_path,
                                     const std::uint8_t (&mac)[6], VlanConfigOptions options)
    : core_(core), controller_(controller), controller_path_(std::move(controller_path)),
      variable_(MacText(mac)) {
    mode_.HwAddressSize = options.hw_address_size;
    mode_.MediaHeaderSize = 14;
    mode_.MaxPacketSize = 1500;
    mode_.IfType = 1;
    std::memcpy(mode_.CurrentAddress.Addr, mac, 6);
    std::memcpy(mode_.PermanentAddress.Addr, mac, 6);
    std::memset(mode_.BroadcastAddress.Addr, 0xFF, 6);

    // The protocol is the first member of VlanTable, so the interface pointer a caller passes is
    // also the table's address and leads to self. Moving it from first place would break the casts
    // below.
    vlan_table_.self = this;
    vlan_table_.protocol.Set = [](EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 id, UINT8 priority) EFIAPI {
        return reinterpret_cast<VlanTable*>(This)->self->Set(id, priority);
    };
    vlan_table_.protocol.Find =
        [](EFI_VLAN_CONFIG_PROTOCOL* This, UINT16* id, UINT16* count, EFI_VLAN_FIND_DATA** entries)
            EFIAPI { return reinterpret_cast<VlanTable*>(This)->self->Find(id, count, entries); };
    vlan_table_.protocol.Remove = [](EFI_VLAN_CONFIG_PROTOCOL* This, UINT16 id)
                                      EFIAPI { return reinterpret_cast<VlanTable*>(This)->self->Remove(id); };
    MustInstall(core_, &controller_, gEfiVlanConfigProtocolGuid, &vlan_table_.protocol);
    if (options.simple_network) {
        snp_.Revision = 0x00010000;
        snp_.Mode = &mode_;
        MustInstall(core_, &controller_, gEfiSimpleNetworkProtocolGuid, &snp_);
        snp_installed_ = true;
    }
    service_.self = this;
    service_.protocol.CreateChild = [](EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* child)
                                        EFIAPI -> EFI_STATUS {
        VlanConfigStandIn& self = *reinterpret_cast<ServiceTable*>(This)->self;
        self.calls_.push_back("CreateChild");
        if (child == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Each record has its own heap block, so the interface address handed to the core stays
        // valid when mnp_children_ grows.
        auto record = std::make_unique<MnpChild>();
        record->self = &self;
        record->handle = *child;
        record->protocol.GetModeData = [](EFI_MANAGED_NETWORK_PROTOCOL* mnp, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                          EFI_SIMPLE_NETWORK_MODE* mode) EFIAPI -> EFI_STATUS {
            VlanConfigStandIn& owner = *reinterpret_cast<MnpChild*>(mnp)->self;
            owner.calls_.push_back("GetModeData");
            if (mode != nullptr) {
                *mode = owner.mode_;
            }
            return EFI_NOT_STARTED; // not configured yet: the mode data is valid all the same
        };
        MustInstall(self.core_, &record->handle, gEfiManagedNetworkProtocolGuid, &record->protocol);
        *child = record->handle;
        self.mnp_children_.push_back(std::move(record));
        return EFI_SUCCESS;
    };
    service_.protocol.DestroyChild = [](EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE child)
                                         EFIAPI -> EFI_STATUS {
        VlanConfigStandIn& self = *reinterpret_cast<ServiceTable*>(This)->self;
        self.calls_.push_back("DestroyChild");
        for (auto it = self.mnp_children_.begin(); it != self.mnp_children_.end(); ++it) {
            if ((*it)->handle == child) {
                // Uninstalled before the erase, which frees the memory the interface lives in.
                self.core_.UninstallProtocol(child, gEfiManagedNetworkProtocolGuid, &(*it)->protocol);
                self.mnp_children_.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_INVALID_PARAMETER;
    };
    MustInstall(core_, &controller_, gEfiManagedNetworkServiceBindingProtocolGuid, &service_.protocol);

    // The list a previous boot left: records of {id, priority} in the variable.
    if (const auto* stored = core_.Variables().Find(variable_, kVariableGuid)) {
        // A trailing piece shorter than a record is ignored: with 4-byte records, 10 bytes give
        // entries at 0 and 4, and the last 2 bytes are skipped.
        for (std::size_t at = 0; at + sizeof(EFI_VLAN_FIND_DATA) <= stored->data.size();
             at += sizeof(EFI_VLAN_FIND_DATA)) {
            EFI_VLAN_FIND_DATA entry;
            std::memcpy(&entry, stored->data.data() + at, sizeof(entry));
            // Stored data meets the same limits as Set. Loading does not save, so a refused record
            // stays in the variable until a successful Set or Remove rewrites it.
            if (entry.VlanId <= kMaxVlanId && entry.Priority <= kMaxPriority) {
                AddChild(entry.VlanId, entry.Priority);
            }
        }
    }
}

VlanConfigStandIn::~VlanConfigStandIn() {
    // Children go first, then the controller's own interfaces in reverse order of installation. A
    // handle the core no longer knows is skipped. The variable is left alone, so the list outlives
    // the object.
    for (auto& [id, vlan] : vlans_) {
        if (core_.IsHandle(vlan.handle)) {
            core_.UninstallProtocol(vlan.handle, gEfiDevicePathProtocolGuid, vlan.path.data());
        }
    }
    for (auto& child : mnp_children_) {
        if (core_.IsHandle(child->handle)) {
            core_.UninstallProtocol(child->handle, gEfiManagedNetworkProtocolGuid, &child->protocol);
        }
    }
    if (core_.IsHandle(controller_)) {
        core_.UninstallProtocol(controller_, gEfiManagedNetworkServiceBindingProtocolGuid,
                                &service_.protocol);
        if (snp_installed_) {
            core_.UninstallProtocol(controller_, gEfiSimpleNetworkProtocolGuid, &snp_);
        }
        core_.UninstallProtocol(controller_, gEfiVlanConfigProtocolGuid, &vlan_table_.protocol);
    }
}

std::vector<EFI_VLAN_FIND_DATA> VlanConfigStandIn::Vlans() const {
    std::vector<EFI_VLAN_FIND_DATA> out;
    for (const auto& [id, vlan] : vlans_) {
        out.push_back({id, vlan.priority});
    }
    return out;
}

EFI_HANDLE VlanConfigStandIn::Child(std::uint16_t id) const {
    const auto found = vlans_.find(id);
    return found == vlans_.end() ? nullptr : found->second.handle;
}

void VlanConfigStandIn::AddChild(UINT16 id, UINT8 priority) {
    // Creates an empty record for a new id. For a known id the null-handle test below leaves the
    // child as it is, and just the priority changes.
    VlanRecord& vlan = vlans_[id];
    vlan.priority = priority;
    if (vlan.handle == nullptr) {
        vlan.path = Append(controller_path_, {VlanNode(id)});
        // The core is handed a pointer into vlan.path. Map nodes do not move when others come or
        // go, so the pointer holds as long as this record's path is left untouched.
        MustInstall(core_, &vlan.handle, gEfiDevicePathProtocolGuid, vlan.path.data());
    }
}

void VlanConfigStandIn::Save() {
    // Rewrites the list as a whole, in the record layout the constructor reads; with no VLANs left
    // the size passed is 0.
    Bytes data;
    for (const auto& entry : Vlans()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
        data.insert(data.end(), bytes, bytes + sizeof(entry));
    }
    core_.Variables().SetUnlogged(variable_.c_str(), &kVariableGuid,
                                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data.size(),
                                  data.data());
}

EFI_STATUS VlanConfigStandIn::Set(UINT16 id, UINT8 priority) {
    // Logged before the checks, so refused calls appear too: Set(4095, 0) adds "Set 4095 0" and
    // returns EFI_INVALID_PARAMETER.
    calls_.push_back("Set " + std::to_string(id) + " " + std::to_string(priority));
    if (id > kMaxVlanId || priority > kMaxPriority) {
        return EFI_INVALID_PARAMETER;
    }
    AddChild(id, priority);
    Save();
    return EFI_SUCCESS;
}

EFI_STATUS VlanConfigStandIn::Find(const UINT16* id, UINT16* count, EFI_VLAN_FIND_DATA** entries) {
    calls_.push_back("Find");
    if (count == nullptr || entries == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    if (find_failure_ != EFI_SUCCESS) {
        return find_failure_;
    }
    std::vector<EFI_VLAN_FIND_DATA> found;
    for (const auto& entry : Vlans()) {
        // A null id asks for the whole list; otherwise at most one entry matches, as map keys are
        // unique.
        if (id == nullptr || entry.VlanId == *id) {
            found.push_back(entry);
        }
    }
    *count = static_cast<UINT16>(found.size());
    *entries = nullptr;
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    void* buffer = nullptr;
    if (core_.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_VLAN_FIND_DATA), &buffer) !=
        EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(buffer, found.data(), found.size() * sizeof(EFI_VLAN_FIND_DATA));
    *entries = static_cast<EFI_VLAN_FIND_DATA*>(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS VlanConfigStandIn::Remove(UINT16 id) {
    calls_.push_back("Remove " + std::to_string(id));
    const auto found = vlans_.find(id);
    if (found == vlans_.end()) {
        return EFI_NOT_FOUND;
    }
    // The uninstall needs the path bytes, so the record is erased after it. An unknown id has
    // already returned above without rewriting the variable.
    if (core_.IsHandle(found->second.handle)) {
        core_.UninstallProtocol(found->second.handle, gEfiDevicePathProtocolGuid, found->second.path.data());
    }
    vlans_.erase(found);
    Save();
    return EFI_SUCCESS;
}

} // namespace simvm::devices
