// The machine FrontMenu runs in for `vm-sim frontpage` and the suites: the DXE core and HII stand-ins with
// the form browser, consoles, storage drivers, SMBIOS tables, boot logo and variable policy, a firmware
// volume holding FrontMenu's file (a stub naming the FrontMenu module of the chosen build), and the volumes,
// disks and network cards the user asks for. One Machine is one boot: it ends when FrontMenu returns, the
// firmware resets or stops, or the one driving it interrupts it.
#pragma once

#include "chipset_devices.h"
#include "devices/console_devices.h"
#include "devices/firmware_volume.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"

#include "FrontMenuBuild.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TPM_SETUP_FORM_BUILD;

namespace simvm {
class PpiArea;
class TpmInterfaceIdRegister;
namespace devices {
class Tcg2ProtocolStandIn;
class VariableLockStandIn;
} // namespace devices
} // namespace simvm

namespace simvm::frontpage {

struct DiskConfig {
    std::filesystem::path image; // written back when the boot ends if the firmware wrote to the disk
    bool removable = false;
};

struct NicConfig {
    std::array<std::uint8_t, 6> mac{};
    bool http = false;       // false: PXE on IPv4; true: HTTP on IPv6
    bool vlan_config = true; // the network stack's VLAN configuration protocol on the card
};

// The TPM 2.0 of the machine, as TpmSetupForm meets it: the TCG2 protocol (its commands executed by the
// backend, swtpm in the suites and in vm-sim), the interface identifier register of the TPM window, the
// physical-presence area that "etc/tpm/config" in fw_cfg names, and the platform's TPM build settings.
struct TpmConfig {
    enum class Interface { Tis, Fifo, Crb };
    Interface interface = Interface::Crb;
    bool present = true; // false: the TPM instance setting stays all zero ("Not Found")
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> backend;
    bool selector_locked = false;
    // The content of "etc/tpm/config"; nothing: the area at kPpiAreaBase for a TPM 2.0.
    std::optional<std::vector<std::uint8_t>> config_file;
};
inline constexpr std::uint64_t kPpiAreaBase = 0xFED45000;

class Machine;

struct MachineConfig {
    std::string build = "plain-tdx"; // plain-tdx, plain, sev or tdx
    std::filesystem::path nv;        // the variable store file; empty: variables live in this process only
    std::vector<std::filesystem::path> volumes;
    std::vector<DiskConfig> disks;
    std::vector<NicConfig> nics;
    // The volume in memory holding the test loader as \EFI\BOOT\BOOTX64.EFI; on by default when no volume,
    // disk or network card is given.
    std::optional<bool> builtin_volume;
    bool smbios = true;
    bool form_browser = true;
    // The system's DXE configuration drivers of the chosen build (DisplayModeForm, the RAM disk driver
    // MemoryVolume, the TLS CA form CertTrustForm, the VLAN form VirtualLanForm and the driver health form
    // HealthRepairForm), started before FrontMenu; without them (or without the form browser their forms
    // need) a RAM disk protocol stand-in serves network boots.
    bool configuration_drivers = true;
    // Files of the hypervisor's fw_cfg device (for example "etc/mervo/https/cacerts"); without any the
    // machine has no fw_cfg device.
    std::map<std::string, std::vector<std::uint8_t>> fw_cfg_files;
    // A TPM 2.0 for TpmSetupForm, started with the other configuration drivers (not in the tdx build).
    std::optional<TpmConfig> tpm;
    devices::ConsoleOptions console; // the consoles: graphics output, its modes, text modes
    // Runs after the standard devices exist and before FrontMenu starts (the suites add theirs here).
    std::function<void(Machine&)> devices;
};

// How a boot ended.
struct BootEnd {
    enum class Kind { Returned, Reset, Stopped, Interrupted };
    Kind kind = Kind::Returned;
    EFI_STATUS status = EFI_SUCCESS;     // Returned
    EFI_RESET_TYPE reset = EfiResetCold; // Reset
    std::string module;                  // Stopped
    std::string text;                    // Stopped: the assertion line
};

// Thrown by the one driving the machine (from the idle hook) to end a boot.
struct BootInterrupt {
    std::string reason;
};

// The settings table and module of a build; nothing for an unknown name.
const FRONT_MENU_BUILD* BuildNamed(const std::string& name);
std::filesystem::path FrontMenuModule(const std::string& build);
std::filesystem::path MemoryVolumeModule(const std::string& build);
std::filesystem::path DisplayModeFormModule(const std::string& build);
std::filesystem::path CertTrustFormModule();
std::filesystem::path VirtualLanFormModule(const std::string& build);
std::filesystem::path HealthRepairFormModule(const std::string& build);
// TpmSetupForm's module and settings table of a build; nothing for the tdx build, which has none.
std::filesystem::path TpmSetupFormModule(const std::string& build);
const TPM_SETUP_FORM_BUILD* TpmSetupFormBuildNamed(const std::string& build);
std::filesystem::path LoaderImage();

class Machine {
public:
    // `variables`: the non-volatile variables a previous boot left (used when the config has no store file).
    Machine(const MachineConfig& config,
            const std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>,
                           dxe::VariableStore::Variable>* variables);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    dxe::DxeCore& Core() { return *core_; }
    // The TPM's devices and stand-ins, when the machine has a TPM.
    struct TpmParts {
        PpiArea* ppi_area = nullptr;
        TpmInterfaceIdRegister* interface_id = nullptr;
        devices::Tcg2ProtocolStandIn* tcg2 = nullptr;
        devices::VariableLockStandIn* variable_lock = nullptr;
    };
    const TpmParts& Tpm() const { return tpm_; }
    hii::HiiStandIns& Hii() { return *hii_; }
    const FRONT_MENU_BUILD& Build() const { return *build_; }
    // The fw_cfg device (nullptr when the config named no fw_cfg file).
    ChipsetDevices* Chipset() { return chipset_.get(); }

    template <typename T, typename... Args> T& Add(Args&&... args) {
        auto device = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *device;
        devices_.push_back(std::move(device));
        return ref;
    }

    // Loads FrontMenu from its firmware volume file and starts it, as the platform boots the boot manager
    // menu; the idle hook runs whenever the firmware waits for a key.
    BootEnd Run(std::function<void()> idle);

    // The non-volatile variables now.
    std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, dxe::VariableStore::Variable>
    NonVolatileVariables() const;
    // The path of FrontMenu's file in the firmware volume (the path a boot manager menu option names).
    const std::vector<std::uint8_t>& FrontMenuPath() const { return front_menu_path_; }

private:
    void AddStandardDevices(const MachineConfig& config);
    void StartDriver(const std::vector<std::uint8_t>& path);
    // The TPM's devices, stand-ins and settings; its form's file in files.
    void AddTpm(const TpmConfig& tpm, std::vector<devices::FirmwareVolumeFile>* files);
    // The consoles, with the graphics mode the resolution settings name when a driver changed them.
    devices::ConsoleOptions ConsoleForResolution(devices::ConsoleOptions console) const;

    void AddNetworkDrivers(const MachineConfig& config, std::vector<devices::FirmwareVolumeFile>& files);
    void StartNetworkDrivers(const devices::FirmwareVolume& volume);

    const FRONT_MENU_BUILD* build_;
    std::unique_ptr<ChipsetDevices> chipset_;
    std::string build_name_;
    std::unique_ptr<dxe::DxeCore> core_;
    std::unique_ptr<hii::HiiStandIns> hii_;
    std::vector<std::shared_ptr<void>> devices_;
    std::vector<std::function<void()>> disk_saves_; // each disk's image back to its file, when written
    EFI_HANDLE platform_ = nullptr;
    std::vector<std::uint8_t> front_menu_path_;
    std::optional<BootEnd> stopped_at_start_; // a driver started with the machine stopped
    TpmParts tpm_;
};

} // namespace simvm::frontpage
