/*
 * Assembles the platform around the base SMM machine and drives it through boot, driver loading
 * and communication. The constructor makes what must exist before boot: the base machine, the
 * flash device and the HOBs. Boot then adds the parts that need a running SMM core, and last a
 * root handler that delivers sleep events in each SMI. Service drivers are found by name in the
 * build's path table and loaded afterwards, so Boot has to come before Load and Communicate.
 */
#include "smm/services_machine.h"

#include <cstdio>
#include <cstdlib>

#include "machine.h"
#include "smm_driver_paths.h"

namespace simvm::smm {

namespace {

constexpr EFI_GUID kNvFlashInfoHobGuid = {
    0x5D11C653, 0x8154, 0x4AC3, {0xA8, 0xC2, 0xFB, 0xA2, 0x89, 0x20, 0xFC, 0x90}};
// The confidential-guest attribute build setting (token 9) of each guest kind.
constexpr std::uint64_t kAttributeSevEs = 0x101;
constexpr std::uint64_t kAttributeSevSnp = 0x102;
// The processor hot-plug build setting (boolean).
constexpr UINTN kPcdCpuHotplugSupport = 0x1B;

// An empty name matches nothing, even if the table holds an entry whose name is empty; Drivers
// skips such entries too.
const SmmDriverPath* FindDriver(const std::string& name) {
    for (const SmmDriverPath& driver : kSmmDriverPaths) {
        if (!name.empty() && name == driver.Name) {
            return &driver;
        }
    }
    return nullptr;
}

// The root handler is a plain function without a pointer to its machine, so it finds the machine
// here. Boot sets it and the destructor clears it, which means the machine booted last receives
// the events.
SmmServicesMachine* g_current = nullptr;

// The platform's own SMI source: the sleep-state events asked for since the last SMI.
EFI_STATUS EFIAPI PlatformEvents(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (g_current != nullptr) {
        g_current->Sleep().RunPending();
    }
    // Reports the source as handled. SmiManage counts this value as success, and a root dispatch
    // goes on to the remaining handlers in any case.
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

} // namespace

SmmServicesMachine::SmmServicesMachine(SmmServicesOptions options) : Opts(std::move(options)) {
    Base = std::make_unique<SmmMachine>(Opts.Machine);
    if (Opts.Flash) {
        ParallelFlashOptions flash;
        flash.VariableFile = Opts.FlashFile;
        flash.Mode = Opts.FlashMode;
        flash.Swap = Opts.BootSwap;
        FlashDevice = std::make_unique<ParallelFlash>(machine().mmio(), flash);
        // Keeps accesses to the flash range out of the machine's MMIO trace.
        machine().trace().leave_out_mmio(flash.Base, flash.Size);
    }
    for (const NvFlashLayout& layout : Opts.FlashInfoHobs) {
        // The HOB body is seven 64-bit values, 56 bytes: a leading zero, then base and length of
        // the variable store, the spare area and the work space. The spare area precedes the work
        // space here although it lies above it in the default layout.
        const std::uint64_t data[7] = {0,
                                       layout.VariableBase,
                                       layout.VariableLength,
                                       layout.SpareBase,
                                       layout.SpareLength,
                                       layout.WorkBase,
                                       layout.WorkLength};
        Dxe().Hobs().AddGuidHob(kNvFlashInfoHobGuid,
                                std::span(reinterpret_cast<const std::uint8_t*>(data), sizeof(data)));
    }
}

SmmServicesMachine::~SmmServicesMachine() {
    // Cleared first, so that an SMI during the teardown below finds no machine and leaves the
    // sleep events alone.
    g_current = nullptr;
    // The processors stop (in the base machine's teardown) before the devices they may still reach go.
    Base.reset();
    FlashDevice.reset();
    Hotplug_.reset();
}

EFI_STATUS SmmServicesMachine::Boot() {
    // The status is kept for the caller, but the steps below run whatever it is.
    const EFI_STATUS status = Base->Boot();
    g_current = this;
    Sleep_ = std::make_unique<SleepEvents>(Smm());
    Communication_ = std::make_unique<SmmCommunication>(*Base);
    // The file is opened before the SMM variable protocols are put over the same store.
    if (!Opts.VariableFile.empty()) {
        Dxe().Variables().Open(Opts.VariableFile);
    }
    Variables_ = std::make_unique<SmmVariables>(Smm(), Dxe().Variables());
    // The protocol needs both the swap object and a flash device, whose base address it is given.
    if (Opts.BootSwap && FlashDevice) {
        SwapAddressRange_ =
            std::make_unique<SmmSwapAddressRange>(Smm(), Opts.BootSwap, FlashDevice->options().Base);
    }
    // One slot for every processor that may ever be present: 2 processors and 2 extra slots make a
    // block of 4.
    if (Opts.CpuHotplug) {
        Hotplug_ =
            std::make_unique<CpuHotplugBlock>(machine().ports(), Opts.Machine.Cpus + Opts.Machine.ExtraSlots);
    }
    // Registered only after Sleep_ exists, because the handler uses it in every SMI from then on.
    EFI_HANDLE dispatch = nullptr;
    Smm().RegisterRootHandler(PlatformEvents, &dispatch);
    // Set after the processor driver took its own view of the guest, which its tests fix.
    SetBuildSettings();
    return status;
}

void SmmServicesMachine::SetBuildSettings() {
    dxe::PcdStandIn& pcd = Dxe().Pcd();
    pcd.Set(kPcdCpuHotplugSupport, Opts.CpuHotplug ? 1 : 0);
    // Token 9 is written only for the two SEV kinds; for the others it keeps the value it already
    // has.
    switch (Opts.Machine.Guest) {
    case SmmGuest::SevEs:
        pcd.Set(9, kAttributeSevEs);
        break;
    case SmmGuest::SevSnp:
        pcd.Set(9, kAttributeSevSnp);
        break;
    case SmmGuest::Plain:
    case SmmGuest::Tdx:
        break;
    }
}

EFI_STATUS SmmServicesMachine::Load(const std::string& driver) {
    const SmmDriverPath* found = FindDriver(driver);
    // An unknown name stops the process instead of returning a status, so that it cannot be
    // mistaken for a driver whose entry failed. DriverPath returns an empty string for the same
    // case.
    if (found == nullptr) {
        std::fprintf(stderr, "sim/vm: this build made no SMM driver %s\n", driver.c_str());
        std::abort();
    }
    return Smm().LoadDriver(found->Path, found->Name, found->Entry);
}

EFI_STATUS SmmServicesMachine::Communicate(void* header) {
    // The null size skips the protocol's size check, leaving the header's MessageLength as the
    // only statement of the length.
    return Communication_->Protocol()->Communicate(Communication_->Protocol(), header, nullptr);
}

std::string SmmServicesMachine::DriverPath(const std::string& driver) {
    const SmmDriverPath* found = FindDriver(driver);
    return found == nullptr ? std::string() : std::string(found->Path);
}

std::vector<std::string> SmmServicesMachine::Drivers() {
    std::vector<std::string> names;
    for (const SmmDriverPath& driver : kSmmDriverPaths) {
        if (driver.Name[0] != '\0') {
            names.emplace_back(driver.Name);
        }
    }
    return names;
}

} // namespace simvm::smm
