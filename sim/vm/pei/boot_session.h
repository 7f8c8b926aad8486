// The child-process side of a PEI boot: the machine, the chipset and the stand-ins set up from the boot's
// configuration, and everything they see streamed to the runner. One session per boot process.
#pragma once

#include "boot_channel.h"
#include "chipset_devices.h"
#include "machine.h"
#include "module_loader.h"
#include "pei_runner.h"
#include "platform_devices.h"
#include "sev_hypervisor.h"

#include "Pi/PiHob.h"
#include "Pi/PiPeiCis.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace simvm::pei {

class BootSession {
public:
    BootSession(const BootConfig& config, int report_fd);
    BootSession(const BootSession&) = delete;
    BootSession& operator=(const BootSession&) = delete;

    // The session of this process; aborts when there is none.
    static BootSession& Current();

    // Sets up the machine and enters the core through SEC; never returns.
    [[noreturn]] void Run();

    const BootConfig& Config() const { return config_; }
    EventWriter& Events() { return events_; }

    // The PEI services pointer below the IDT (what a platform PPI without a PeiServices argument uses).
    CONST EFI_PEI_SERVICES** Services() const;

    // What the stand-ins report.
    void Call(const std::string& ppi, std::vector<std::uint64_t> arguments);
    void StatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                    const GUID* caller, const EFI_STATUS_CODE_DATA* data);
    void ModuleLoaded(EFI_PEI_FILE_HANDLE file, std::uint64_t image, std::uint64_t entry);
    // A file's UI name, or its GUID when it has none.
    std::string FileDisplayName(EFI_PEI_FILE_HANDLE file) const {
        GUID guid{};
        std::uint8_t type = 0;
        return FileName(file, &guid, &type);
    }
    // Keeps a module copy loaded for the rest of the boot.
    LoadedModule* KeepModule(std::unique_ptr<LoadedModule> module);

    // Ends the boot: sends the HOB list (when the core has one) and the end, then leaves the process.
    [[noreturn]] void End(BootResult result, const std::string& reason, const std::string& module,
                          const void* hob_list = nullptr);

private:
    void ConsoleByte(char byte);
    void ConsoleLine(const std::string& line);
    bool DeadLoop(const DeadLoopStop& stop);
    std::string WhereOf(std::uint64_t entry) const;
    std::string FileName(EFI_PEI_FILE_HANDLE file, GUID* guid, std::uint8_t* type) const;
    void LoadSeen(EFI_PEI_FILE_HANDLE file, const GUID& guid, std::uint64_t image, std::uint64_t entry);

    const BootConfig& config_;
    EventWriter events_;
    std::unique_ptr<ChipsetDevices> chipset_;
    std::unique_ptr<PlatformDevices> platform_;
    std::unique_ptr<SevHypervisor> hypervisor_; // SEV-ES and SEV-SNP guests
    std::vector<std::unique_ptr<LoadedModule>> modules_;
    std::string line_;
    std::size_t assertions_seen_ = 0;
    std::size_t assertions_released_ = 0;
    // The last load of each file (image, entry), and the files whose dispatch has been seen.
    struct Load {
        std::uint64_t image;
        std::uint64_t entry;
    };
    std::map<std::string, Load> loads_;
    std::map<std::string, EFI_PEI_FILE_HANDLE> dispatched_; // by GUID: the file's handle
    std::set<std::string> entered_;      // by GUID: PEIMs that ran (their end code came unrefused)
    std::uint64_t security_refused_ = 0; // the handle the security stand-in last refused
    std::string loading_;                // the GUID of the PEIM the core is loading, from its console line
    unsigned order_ = 0;
    bool after_memory_ = false;
    bool ending_ = false;
};

} // namespace simvm::pei
