// The machine of the SMM services: the SMM processor driver's machine (smm_machine.h) with the devices
// and stand-ins the service drivers need, and the drivers themselves loaded into the SMM core stand-in by
// name. The flash device (parallel_flash.h) keeps the variable volume in a file, so that a machine made
// again with the same options over the same file is the same platform started again: restart is tearing
// one machine down and making the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cpu_hotplug.h"
#include "parallel_flash.h"
#include "smm/sleep_events.h"
#include "smm/smm_communication.h"
#include "smm/smm_machine.h"
#include "smm/smm_variables.h"
#include "smm/swap_address_range.h"

namespace simvm::smm {

// Where the variable store, the fault-tolerant-write work space and its spare area lie in flash, as the
// variable flash information HOB tells (written by the platform before the firmware runs).
struct NvFlashLayout {
    std::uint64_t VariableBase = 0xFFC00000;
    std::uint64_t VariableLength = 0x40000;
    std::uint64_t SpareBase = 0xFFC42000;
    std::uint64_t SpareLength = 0x42000;
    std::uint64_t WorkBase = 0xFFC41000;
    std::uint64_t WorkLength = 0x1000;
};

struct SmmServicesOptions {
    SmmMachineOptions Machine = SmmMachineOptions::WithCpus(1);
    // The flash device at 0xFFC00000 and how it answers the probe.
    bool Flash = true;
    std::filesystem::path FlashFile; // empty: the volume lives in memory and is gone at the next machine
    FlashProbeMode FlashMode = FlashProbeMode::Writable;
    // The chipset's boot-block swap in front of the flash and the platform driver's SMM
    // swap-address-range protocol over it; none by default. The same object across a restart is the
    // swap state surviving the power cut.
    std::shared_ptr<BootBlockSwap> BootSwap;
    // Variable flash information HOBs; none: the drivers use their build settings.
    std::vector<NvFlashLayout> FlashInfoHobs;
    // The NV variables' file, read at the start and rewritten at every change; empty: in memory only.
    std::filesystem::path VariableFile;
    // The hypervisor's processor hot-plug register block, with a slot for every processor the machine
    // may hold (Machine.Cpus + Machine.ExtraSlots), and the hot-plug build setting on.
    bool CpuHotplug = false;
};

class SmmServicesMachine {
public:
    explicit SmmServicesMachine(SmmServicesOptions options = {});
    ~SmmServicesMachine();
    SmmServicesMachine(const SmmServicesMachine&) = delete;
    SmmServicesMachine& operator=(const SmmServicesMachine&) = delete;

    // Loads SecureModeCores; its status.
    EFI_STATUS Boot();
    // Loads one service driver of this build by its name (FlashBlockService, SafeFlashWriter,
    // SealedBoxService, PortAccessService, CoreArrivalHandler, MemoryClearLock); its entry's status.
    EFI_STATUS Load(const std::string& driver);
    // Every service driver this build made, by name.
    static std::vector<std::string> Drivers();
    // The file of a service driver of this build (for tests that load a copy of it).
    static std::string DriverPath(const std::string& driver);

    SmmMachine& Machine() { return *Base; }
    SmmCore& Smm() { return Base->Smm(); }
    dxe::DxeCore& Dxe() { return Base->Dxe(); }
    ParallelFlash& Flash() { return *FlashDevice; }
    // After Boot: the sleep-state events of the SMM side, and DXE's SMM communication.
    SleepEvents& Sleep() { return *Sleep_; }
    SmmCommunication& Communication() { return *Communication_; }
    // The SMM variable driver's protocols over the DXE core's variable store.
    SmmVariables& Variables() { return *Variables_; }
    // Sends the communication buffer at Header (guest memory) through DXE's SMM communication protocol.
    EFI_STATUS Communicate(void* header);
    bool HasFlash() const { return FlashDevice != nullptr; }
    // The processor hot-plug register block (with CpuHotplug).
    CpuHotplugBlock& Hotplug() { return *Hotplug_; }
    const SmmServicesOptions& Options() const { return Opts; }
    std::string DebugOutput() const { return Base->DebugOutput(); }

private:
    void SetBuildSettings();

    SmmServicesOptions Opts;
    std::unique_ptr<SmmMachine> Base;
    std::unique_ptr<ParallelFlash> FlashDevice;
    std::unique_ptr<CpuHotplugBlock> Hotplug_;
    std::unique_ptr<SleepEvents> Sleep_;
    std::unique_ptr<SmmCommunication> Communication_;
    std::unique_ptr<SmmVariables> Variables_;
    std::unique_ptr<SmmSwapAddressRange> SwapAddressRange_;
};

} // namespace simvm::smm
