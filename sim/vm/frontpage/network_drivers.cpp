// The configuration drivers of the machine that are not tied to a display or a disk: the TLS CA form (with
// the fw_cfg files it copies and the HII pop-up its errors use), the VLAN form of every card with the VLAN
// configuration protocol, and the driver health manager form.
#include "frontpage/frontpage_machine.h"

#include "dxe/pe_image.h"
#include "hii/hii_popup.h"
#include "machine.h"

namespace simvm::frontpage {

namespace {

constexpr EFI_GUID kCertTrustFormFileGuid = {
    0x3AF3A5F3, 0x8F2D, 0x4E6B, {0x9C, 0x3B, 0x5B, 0x0E, 0x1C, 0x6D, 0x7A, 0x21}};
constexpr EFI_GUID kVirtualLanFormFileGuid = {
    0x6B5C3F14, 0x7E0A, 0x4D8E, {0x9A, 0x1B, 0x3C, 0x2D, 0x4E, 0x5F, 0x60, 0x71}};
constexpr EFI_GUID kHealthRepairFormFileGuid = {
    0x7F2A6C91, 0x0B3D, 0x4E5F, {0x8A, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}};
constexpr std::uint16_t kBootServiceDriver = 11;

} // namespace

std::filesystem::path CertTrustFormModule() {
    return CERT_TRUST_FORM_MODULE;
}

std::filesystem::path VirtualLanFormModule(const std::string& build) {
    // Built plain only, with and without the TDX I/O path.
    return build == "plain" || build == "sev" ? VIRTUAL_LAN_FORM_MODULE_PLAIN
                                              : VIRTUAL_LAN_FORM_MODULE_PLAIN_TDX;
}

std::filesystem::path HealthRepairFormModule(const std::string& build) {
    if (build == "plain") {
        return HEALTH_REPAIR_FORM_MODULE_PLAIN;
    }
    if (build == "sev") {
        return HEALTH_REPAIR_FORM_MODULE_SEV;
    }
    if (build == "tdx") {
        return HEALTH_REPAIR_FORM_MODULE_TDX;
    }
    return HEALTH_REPAIR_FORM_MODULE_PLAIN_TDX;
}

void Machine::AddNetworkDrivers(const MachineConfig& config,
                                std::vector<devices::FirmwareVolumeFile>& files) {
    if (!config.fw_cfg_files.empty()) {
        chipset_ = std::make_unique<ChipsetDevices>(HostBridge::Q35, machine().ports(), machine().mmio());
        for (const auto& [name, data] : config.fw_cfg_files) {
            chipset_->FwCfg().AddFile(name, data);
        }
    }
    Add<hii::HiiPopup>(*core_, hii_->Database());
    files.push_back({kCertTrustFormFileGuid, EFI_FV_FILETYPE_DRIVER,
                     dxe::ModuleStubImage(CertTrustFormModule().string(), kBootServiceDriver)});
    files.push_back({kVirtualLanFormFileGuid, EFI_FV_FILETYPE_DRIVER,
                     dxe::ModuleStubImage(VirtualLanFormModule(build_name_).string(), kBootServiceDriver)});
    files.push_back({kHealthRepairFormFileGuid, EFI_FV_FILETYPE_DRIVER,
                     dxe::ModuleStubImage(HealthRepairFormModule(build_name_).string(), kBootServiceDriver)});
}

void Machine::StartNetworkDrivers(const devices::FirmwareVolume& volume) {
    StartDriver(volume.FilePath(kCertTrustFormFileGuid));
    StartDriver(volume.FilePath(kVirtualLanFormFileGuid));
    StartDriver(volume.FilePath(kHealthRepairFormFileGuid));
}

} // namespace simvm::frontpage
