#include "frontpage/frontpage_machine.h"

#include "chipset_devices.h"
#include "devices/console_devices.h"
#include "devices/device_path_nodes.h"
#include "devices/disk.h"
#include "devices/firmware_volume.h"
#include "devices/folder_volume.h"
#include "devices/network_card.h"
#include "devices/platform_services.h"
#include "devices/ram_disk.h"
#include "devices/smbios_tables.h"
#include "devices/storage_drivers.h"
#include "devices/vlan_config.h"
#include "devices/tcg2_protocol.h"
#include "devices/variable_lock.h"
#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/pe_image.h"
#include "host_file.h"
#include "machine.h"
#include "ppi_area.h"
#include "tpm_device.h"
#include "tpm_interface_id.h"

#include "TpmSetupFormBuild.h"

#include "Library/UefiBootManagerLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace simvm::frontpage {

namespace dev = simvm::devices;

namespace {

// The volume FrontMenu's file lives in.
constexpr EFI_GUID kFirmwareVolumeGuid = {
    0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
// The platform's own handle: the parent image of what it loads.
constexpr EFI_GUID kPlatformGuid = {
    0x4E1D53A7, 0x0C55, 0x4B6E, {0x9F, 0x41, 0x2B, 0x7C, 0x60, 0x8D, 0x13, 0x95}};
// The configuration drivers' files, and the subsystem of boot-service drivers.
constexpr EFI_GUID kMemoryVolumeFileGuid = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};
constexpr EFI_GUID kDisplayModeFormFileGuid = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};
constexpr EFI_GUID kTpmSetupFormFileGuid = {
    0x6339D487, 0x26BA, 0x424B, {0x9A, 0x5D, 0x68, 0x7E, 0x25, 0xD7, 0x40, 0xBC}};
constexpr std::uint16_t kBootServiceDriver = 11;
// The TPM 2.0 instance the platform's detection sets, and the hash algorithms the firmware supports.
constexpr std::uint8_t kTpm20Instance[16] = {0x5A, 0xF2, 0x6B, 0x28, 0xC3, 0xC2, 0x8C, 0x40,
                                             0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17};
constexpr std::uint32_t kFirmwareHashAlgorithms = 0x1F;
// The display the machine starts in, and the setup resolution the builds read.
constexpr UINT32 kHorizontal = 800;
constexpr UINT32 kVertical = 600;

// Thrown by the dead-loop handler to unwind out of a module that will never return. StartDriver
// and Run catch it and turn it into a BootEnd of kind Stopped.
struct ModuleStopped {
    std::string module;
};

// Both "plain" and "plain-tdx" run as a plain guest; the name "plain-tdx" does not select a TDX
// guest.
GuestKind GuestOf(const std::string& build) {
    if (build == "sev") {
        return GuestKind::Sev;
    }
    if (build == "tdx") {
        return GuestKind::Tdx;
    }
    return GuestKind::Plain;
}

// The assertion a module printed last, or its last line.
std::string StopText(const std::string& module) {
    const std::string output = machine().debug_console().output(module);
    // Without an assertion the last line is taken. The search starts two characters before the end
    // to step over a final newline: in "a\nbc\n" (5 characters) it starts at index 3, finds the
    // newline at 1, and the line is "bc". Empty output gives an empty line and so the fixed text
    // below.
    std::size_t at = output.rfind("ASSERT ");
    if (at == std::string::npos) {
        at = output.rfind('\n', output.size() > 1 ? output.size() - 2 : 0);
        at = at == std::string::npos ? 0 : at + 1;
    }
    std::string line = output.substr(at, output.find('\n', at) - at);
    return line.empty() ? "stopped in a dead loop" : line;
}

} // namespace

// The result points at a static table, so it outlives the Machine that keeps it. An unknown name
// gives nullptr, which the constructor replaces with the plain-tdx table.
const FRONT_MENU_BUILD* BuildNamed(const std::string& name) {
    static const FRONT_MENU_BUILD* const kBuilds[] = {&kFrontMenuPlainTdxBuild, &kFrontMenuPlainBuild,
                                                      &kFrontMenuSevBuild, &kFrontMenuTdxBuild};
    for (const FRONT_MENU_BUILD* build : kBuilds) {
        if (name == build->Name) {
            return build;
        }
    }
    return nullptr;
}

// A name other than the three tested gives the plain-tdx module, the same fallback the constructor
// uses for the settings table. The two must stay in step, or FrontMenu would run with another
// build's settings.
std::filesystem::path FrontMenuModule(const std::string& build) {
    if (build == "plain") {
        return FRONT_MENU_MODULE_PLAIN;
    }
    if (build == "sev") {
        return FRONT_MENU_MODULE_SEV;
    }
    if (build == "tdx") {
        return FRONT_MENU_MODULE_TDX;
    }
    return FRONT_MENU_MODULE_PLAIN_TDX;
}

std::filesystem::path MemoryVolumeModule(const std::string& build) {
    if (build == "plain") {
        return MEMORY_VOLUME_MODULE_PLAIN;
    }
    if (build == "sev") {
        return MEMORY_VOLUME_MODULE_SEV;
    }
    if (build == "tdx") {
        return MEMORY_VOLUME_MODULE_TDX;
    }
    return MEMORY_VOLUME_MODULE_PLAIN_TDX;
}

std::filesystem::path DisplayModeFormModule(const std::string& build) {
    if (build == "plain") {
        return DISPLAY_MODE_FORM_MODULE_PLAIN;
    }
    if (build == "sev") {
        return DISPLAY_MODE_FORM_MODULE_SEV;
    }
    if (build == "tdx") {
        return DISPLAY_MODE_FORM_MODULE_TDX;
    }
    return DISPLAY_MODE_FORM_MODULE_PLAIN_TDX;
}

// Unlike the other modules, this one has no file for "tdx" and gives an empty path.
// AddStandardDevices asks TpmSetupFormBuildNamed first, so that path is not used to make a stub.
std::filesystem::path TpmSetupFormModule(const std::string& build) {
    if (build == "plain") {
        return TPM_SETUP_FORM_MODULE_PLAIN;
    }
    if (build == "sev") {
        return TPM_SETUP_FORM_MODULE_SEV;
    }
    if (build == "tdx") {
        return {};
    }
    return TPM_SETUP_FORM_MODULE_PLAIN_TDX;
}

// The nullptr for a build without a table is what keeps AddStandardDevices from adding a TPM to
// it.
const TPM_SETUP_FORM_BUILD* TpmSetupFormBuildNamed(const std::string& build) {
    for (const TPM_SETUP_FORM_BUILD* table :
         {&kTpmSetupFormPlainTdxBuild, &kTpmSetupFormPlainBuild, &kTpmSetupFormSevBuild}) {
        if (build == table->Name) {
            return table;
        }
    }
    return nullptr;
}

// One loader file serves twice: as BOOTX64.EFI in the built-in volume and as the image each
// network card offers for booting.
std::filesystem::path LoaderImage() {
    return VM_LOADER_IMAGE;
}

Machine::Machine(const MachineConfig& config,
                 const std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>,
                                dxe::VariableStore::Variable>* variables)
    : build_(BuildNamed(config.build)), build_name_(config.build) {
    // The name is replaced together with the table, because the guest kind and the module paths
    // below are chosen by name.
    if (build_ == nullptr) {
        build_ = &kFrontMenuPlainTdxBuild;
        build_name_ = build_->Name;
    }
    machine().reset(GuestConfig::of(GuestOf(build_name_)));
    // The handler leaves by exception and never returns its bool, so the stopped module's code is
    // not resumed.
    machine().set_dead_loop_handler(
        [](const DeadLoopStop& stop) -> bool { throw ModuleStopped{stop.Module}; });
    dxe::DxeCoreOptions options;
    options.nv_store_path = config.nv;
    options.reset_ends_boot = true;
    core_ = std::make_unique<dxe::DxeCore>(options);
    // With a store file the variables come from that file, so the ones handed over from the
    // previous boot are ignored. Each key holds the GUID as 16 raw bytes, which are copied into an
    // EFI_GUID before the call.
    if (variables != nullptr && config.nv.empty()) {
        for (const auto& [key, variable] : *variables) {
            EFI_GUID guid;
            std::memcpy(&guid, key.second.data(), sizeof(guid));
            core_->Variables().SetUnlogged(key.first.c_str(), &guid, variable.attributes,
                                           variable.data.size(), variable.data.data());
        }
    }
    // The handle starts null and the same variable is passed to all three calls, so the device
    // path protocols join the platform's own GUID on one handle. LoadImage later gets that handle
    // as the parent image, so this has to come before any driver starts.
    core_->InstallProtocol(&platform_, kPlatformGuid, nullptr);
    core_->InstallProtocol(&platform_, gEfiDevicePathUtilitiesProtocolGuid, devpath::DevicePathUtilities());
    core_->InstallProtocol(&platform_, gEfiDevicePathToTextProtocolGuid, devpath::DevicePathToText());
    hii::HiiStandInOptions hii_options;
    hii_options.with_form_browser = config.form_browser;
    hii_ = std::make_unique<hii::HiiStandIns>(*core_, hii_options);
    AddStandardDevices(config);
    // The configuration drivers have already run by now, so a device added here was not there when
    // they started.
    if (config.devices) {
        config.devices(*this);
    }
}

Machine::~Machine() {
    // The save functions hold references to the disks' block devices, which devices_ owns, so they
    // must run before the list is emptied.
    for (const auto& save : disk_saves_) {
        save();
    }
    while (!devices_.empty()) {
        devices_.pop_back(); // the last made first: children before their parents
    }
    hii_.reset();
    core_.reset();
    machine().set_dead_loop_handler({});
}

// Everything a driver may read when it starts has to be in place before the StartDriver calls: the
// settings, the volume with the files, and the TPM's devices.
void Machine::AddStandardDevices(const MachineConfig& config) {
    dxe::PcdStandIn& pcd = core_->Pcd();
    pcd.Set(build_->SetupHorizontalResolutionToken, kHorizontal);
    pcd.Set(build_->SetupVerticalResolutionToken, kVertical);
    pcd.Set(build_->HorizontalResolutionToken, kHorizontal);
    pcd.Set(build_->VerticalResolutionToken, kVertical);
    pcd.Set(build_->TextColumnsToken, 80);
    pcd.Set(build_->TextRowsToken, 25);
    pcd.Set(build_->TestKeyToken, 0);
    pcd.SetPtr(build_->DriverHealthFormSetToken, std::vector<std::uint8_t>(16, 0));

    // These drivers publish forms, so asking for them without the form browser leaves them out,
    // and the TPM with them.
    const bool configuration_drivers = config.configuration_drivers && config.form_browser;
    std::vector<dev::FirmwareVolumeFile> files{{gBootManagerMenuFileGuid, EFI_FV_FILETYPE_APPLICATION,
                                                dxe::ModuleStubImage(FrontMenuModule(build_name_).string())}};
    if (configuration_drivers) {
        files.push_back(
            {kDisplayModeFormFileGuid, EFI_FV_FILETYPE_DRIVER,
             dxe::ModuleStubImage(DisplayModeFormModule(build_name_).string(), kBootServiceDriver)});
        // This file also carries the SSDT, an ACPI table, as a raw section beside the driver's
        // image.
        files.push_back({kMemoryVolumeFileGuid,
                         EFI_FV_FILETYPE_DRIVER,
                         dxe::ModuleStubImage(MemoryVolumeModule(build_name_).string(), kBootServiceDriver),
                         {{EFI_SECTION_RAW, ReadHostFile(MEMORY_VOLUME_SSDT)}}});
        AddNetworkDrivers(config, files);
    }
    // AddTpm dereferences the settings table without testing it, so the lookup here is its
    // precondition.
    const bool tpm = configuration_drivers && config.tpm && TpmSetupFormBuildNamed(build_name_) != nullptr;
    if (tpm) {
        AddTpm(*config.tpm, &files);
    }
    // The list is moved into the volume, so files that the network drivers or AddTpm contribute
    // have to be added before this point.
    auto& volume = Add<dev::FirmwareVolume>(*core_, kFirmwareVolumeGuid, std::move(files));
    front_menu_path_ = volume.FilePath(gBootManagerMenuFileGuid);
    if (configuration_drivers) {
        // The drivers start before the consoles, as the platform dispatches them before it connects the
        // graphics console: the graphics driver then starts in the resolution the settings name.
        StartDriver(volume.FilePath(kDisplayModeFormFileGuid));
        StartDriver(volume.FilePath(kMemoryVolumeFileGuid));
        StartNetworkDrivers(volume);
        if (tpm) {
            StartDriver(volume.FilePath(kTpmSetupFormFileGuid));
        }
    }

    // The resolution settings are read back here, after the drivers had their chance to change
    // them; made any earlier, the consoles would keep the starting mode.
    Add<dev::ConsoleDevices>(*core_, ConsoleForResolution(config.console));
    Add<dev::StorageDrivers>(*core_);
    if (!configuration_drivers) {
        Add<dev::RamDiskStandIn>(*core_);
    }
    Add<dev::BootLogoStandIn>(*core_);
    Add<dev::VariablePolicyStandIn>(*core_);
    // The default script checks what the front page makes of these records: 2400 as "2.40 GHz",
    // and the range 0 to 0x7FFFFFFF, which is 0x80000000 bytes, as "2048 MB RAM". Change the two
    // together.
    if (config.smbios) {
        Add<dev::SmbiosStandIn>(
            *core_, std::vector<dev::SmbiosRecord>{
                        dev::SmbiosFirmwareRecord("Simulated Firmware", "1.0", "01/01/2025"),
                        dev::SmbiosSystemRecord("Simulated", "Simulated Virtual Machine"),
                        dev::SmbiosProcessorRecord("CPU 0", "Simulated x86-64 Processor", 2400, true),
                        dev::SmbiosMemoryRangeRecord(0, 0x7FFFFFFF)});
    }
    const std::vector<std::uint8_t> loader = ReadHostFile(LoaderImage());
    // An explicit setting wins either way. Left open, a configuration with just one network card
    // gets no built-in volume, so the card is what there is to boot from.
    const bool builtin =
        config.builtin_volume.value_or(config.volumes.empty() && config.disks.empty() && config.nics.empty());
    // The built-in volume takes index 0 when it exists and the user's folders follow from 1;
    // otherwise the folders start at 0.
    std::uint32_t index = 0;
    if (builtin) {
        Add<dev::FolderVolume>(
            *core_, std::map<std::string, std::vector<std::uint8_t>>{{"EFI/BOOT/BOOTX64.EFI", loader}},
            index++);
    }
    for (const auto& folder : config.volumes) {
        Add<dev::FolderVolume>(*core_, folder, index++);
    }
    // All disks sit on the same PCI function and differ only in their SATA port: the first gets
    // port 0, the second port 1. Reordering the configured disks therefore changes their device
    // paths.
    std::uint16_t port = 0;
    for (const auto& disk : config.disks) {
        auto& added = Add<dev::Disk>(
            *core_, dev::Path({dev::PciRootNode(), dev::PciNode(0x1F, 2), dev::SataNode(port++)}),
            dev::BlockMedia{512, disk.removable}, ReadHostFile(disk.image));
        // The disk is the image's: what the firmware wrote (files and folders made) stays after the boot.
        disk_saves_.push_back([&block = added.Block(), file = disk.image] {
            // A disk the firmware did not write leaves its file untouched. One write is enough to
            // replace the whole file with the image in memory.
            if (block.Writes() != 0) {
                const auto& image = block.Image();
                std::ofstream(file, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(image.data()),
                           static_cast<std::streamsize>(image.size()));
            }
        });
    }
    // Cards get consecutive PCI device numbers in the order configured, so the first is device 3
    // and the second device 4.
    std::uint8_t pci_device = 3;
    for (const auto& nic : config.nics) {
        dev::NetworkCardConfig card;
        std::copy(nic.mac.begin(), nic.mac.end(), card.mac);
        card.pci_device = pci_device++;
        dev::NetworkBootConfig boot;
        boot.http = nic.http;
        boot.ipv6 = nic.http;
        boot.image = loader;
        card.boots = {boot};
        auto& added = Add<dev::NetworkCard>(*core_, card);
        if (nic.vlan_config) {
            Add<dev::VlanConfigStandIn>(*core_, added.Mac(), added.MacPath(), card.mac);
        }
    }
}

// Called before the volume is made, because it appends the form driver's file to the list, and
// before the drivers start, because that driver reads these settings and devices. The build must
// have a settings table.
void Machine::AddTpm(const TpmConfig& tpm, std::vector<dev::FirmwareVolumeFile>* files) {
    const TPM_SETUP_FORM_BUILD& settings = *TpmSetupFormBuildNamed(build_name_);
    dxe::PcdStandIn& pcd = core_->Pcd();
    // An absent TPM changes only this setting: the registers, the presence area and the protocols
    // below are added all the same.
    pcd.SetPtr(settings.TpmInstanceToken,
               tpm.present ? std::vector<std::uint8_t>(std::begin(kTpm20Instance), std::end(kTpm20Instance))
                           : std::vector<std::uint8_t>(16, 0));
    // The register value and the interface setting below come from the same enum and have to
    // agree: Tis pairs with 0, Fifo with 1 and Crb with 2.
    const std::uint32_t interface_id =
        tpm.interface == TpmConfig::Interface::Tis    ? TpmInterfaceIdRegister::kTis
        : tpm.interface == TpmConfig::Interface::Fifo ? TpmInterfaceIdRegister::kPtpFifo
                                                      : TpmInterfaceIdRegister::kPtpCrb;
    pcd.Set(settings.InterfaceTypeToken, tpm.interface == TpmConfig::Interface::Tis    ? 0
                                         : tpm.interface == TpmConfig::Interface::Fifo ? 1
                                                                                       : 2);
    pcd.Set(settings.HashAlgorithmBitmapToken, kFirmwareHashAlgorithms);
    pcd.SetPtr(settings.PpiVersionToken, {'1', '.', '3', 0, 0, 0, 0, 0});
    pcd.Set(settings.Tpm2AcpiTableRevToken, 4);

    auto& chipset = Add<ChipsetDevices>(HostBridge::Q35, machine().ports(), machine().mmio());
    // The area's 32-bit address (little-endian), TPM version 2, a byte not read.
    const std::vector<std::uint8_t> config_file = tpm.config_file.value_or(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(kPpiAreaBase), static_cast<std::uint8_t>(kPpiAreaBase >> 8),
        static_cast<std::uint8_t>(kPpiAreaBase >> 16), static_cast<std::uint8_t>(kPpiAreaBase >> 24), 2, 0});
    // With the base 0xFED45000 the default file holds the bytes 00 50 D4 FE 02 00.
    chipset.FwCfg().AddFile("etc/tpm/config", config_file);
    tpm_.ppi_area = &Add<PpiArea>(machine().mmio(), kPpiAreaBase);
    // Enters the area's 4 KB page into the core's memory map as memory-mapped I/O. This is done
    // for kPpiAreaBase even when the caller's own config file names another address.
    core_->DeclareMemorySpace(kPpiAreaBase, 0x1000, EfiGcdMemoryTypeMemoryMappedIo);
    tpm_.interface_id = &Add<TpmInterfaceIdRegister>(machine().mmio(), interface_id);
    if (tpm.selector_locked) {
        tpm_.interface_id->Lock();
    }
    // Commands go to the caller's backend if there is one, else to the built-in responses, so a
    // TPM needs no outside program.
    tpm_.tcg2 = &Add<dev::Tcg2ProtocolStandIn>(*core_, tpm.backend ? tpm.backend : TpmBuiltInResponse);
    tpm_.variable_lock = &Add<dev::VariableLockStandIn>(*core_);
    files->push_back({kTpmSetupFormFileGuid, EFI_FV_FILETYPE_DRIVER,
                      dxe::ModuleStubImage(TpmSetupFormModule(build_name_).string(), kBootServiceDriver)});
}

// After one driver has stopped, the later ones are skipped, as the boot is over. A driver that
// fails to load, or returns an error, is passed over and the next one still starts.
void Machine::StartDriver(const std::vector<std::uint8_t>& path) {
    if (stopped_at_start_) {
        return;
    }
    try {
        EFI_HANDLE driver = nullptr;
        if (core_->LoadImage(platform_, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                             nullptr, 0, &driver) == EFI_SUCCESS) {
            core_->StartImage(driver, nullptr, nullptr);
        }
    } catch (const ModuleStopped& stopped) {
        // The ending is stored instead of thrown on, so the constructor completes and the caller
        // gets it from Run in the usual way.
        BootEnd end;
        end.kind = BootEnd::Kind::Stopped;
        end.module = stopped.module;
        end.text = StopText(stopped.module);
        stopped_at_start_ = end;
    }
}

// Picks the graphics mode whose size equals the resolution settings. If a driver set 1024 by 768
// and mode 2 has that size, the result is mode 2. Settings still at 800 by 600, or a size no mode
// has, leave the caller's choice alone, and of several equal modes the last wins.
dev::ConsoleOptions Machine::ConsoleForResolution(dev::ConsoleOptions console) const {
    const dxe::PcdStandIn& pcd = core_->Pcd();
    const auto horizontal = pcd.Get(build_->HorizontalResolutionToken);
    const auto vertical = pcd.Get(build_->VerticalResolutionToken);
    for (std::size_t mode = 0; mode < console.graphics_modes.size(); ++mode) {
        if (console.graphics_modes[mode].horizontal == horizontal &&
            console.graphics_modes[mode].vertical == vertical &&
            (horizontal != kHorizontal || vertical != kVertical)) {
            console.graphics_mode = static_cast<UINT32>(mode);
        }
    }
    return console;
}

// Exceptions carry the endings that do not come back through StartImage: a reset, a dead loop, or
// a BootInterrupt thrown by the idle hook from deep inside the firmware's wait for a key.
BootEnd Machine::Run(std::function<void()> idle) {
    if (stopped_at_start_) {
        return *stopped_at_start_;
    }
    core_->SetIdleHook(std::move(idle));
    BootEnd end;
    try {
        EFI_HANDLE image = nullptr;
        EFI_STATUS status = core_->LoadImage(
            platform_, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(front_menu_path_.data()), nullptr, 0,
            &image);
        if (status == EFI_SUCCESS) {
            UINTN exit_size = 0;
            CHAR16* exit_data = nullptr;
            status = core_->StartImage(image, &exit_size, &exit_data);
            if (exit_data != nullptr) {
                // UEFI leaves the exit data to the caller of StartImage, who must free it from
                // pool.
                core_->FreePool(exit_data);
            }
        }
        // A failed LoadImage ends up here too, so Returned with an error status can mean that
        // FrontMenu never started.
        end.kind = BootEnd::Kind::Returned;
        end.status = status;
    } catch (const dxe::SystemReset& reset) {
        end.kind = BootEnd::Kind::Reset;
        end.reset = reset.reset.type;
    } catch (const ModuleStopped& stopped) {
        end.kind = BootEnd::Kind::Stopped;
        end.module = stopped.module;
        end.text = StopText(stopped.module);
    } catch (const BootInterrupt& interrupt) {
        end.kind = BootEnd::Kind::Interrupted;
        // The script runner compares this text: exactly "reboot" is reported as a reboot, anything
        // else as "waiting".
        end.text = interrupt.reason;
    }
    // The hook may refer to the caller's locals, so it is dropped before they go out of scope.
    core_->SetIdleHook({});
    return end;
}

// Returns copies, so the map outlives this Machine and can be given to the constructor of the next
// one, which is how settings survive a reboot without a store file.
std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, dxe::VariableStore::Variable>
Machine::NonVolatileVariables() const {
    std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, dxe::VariableStore::Variable> out;
    for (const auto& [key, variable] : core_->Variables().All()) {
        if ((variable.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
            out.emplace(key, variable);
        }
    }
    return out;
}

} // namespace simvm::frontpage
