// The platform around the PEI modules in a boot: the virtual flash with its NV image, the Q35 SMRAM controls
// and CMOS, the TPM at 0xFED40000 (served by swtpm or the built-in responder), identity page tables (with the
// encryption mask on an SEV guest), and the HOBs the platform leaves before the PEI modules run: the variable
// flash information, the SMRAM description, trigger HOBs and variable HOB stores.
#pragma once

#include "cmos.h"
#include "flash_device.h"
#include "pci_config_space.h"
#include "q35_smram.h"
#include "tpm_device.h"

#include "Base.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::pei {

// Where the platform's things lie in guest memory (clear of the runner's own areas).
inline constexpr std::uint64_t kFlashBase = 0x70000000;
inline constexpr std::uint64_t kPageTablesBase = 0x00700000;

struct PlatformConfig {
    std::optional<std::vector<std::uint8_t>> flash; // an NV image fv-build made
    std::uint64_t flash_base = kFlashBase;
    bool flash_info_hob = true; // name the usual layout (store 0x40000, work space +0x41000, spare +0x42000)
    std::optional<TpmInterface> tpm;
    std::string swtpm_host = "127.0.0.1";
    std::uint16_t swtpm_port = 0; // 0: the built-in responder
    TpmFaults tpm_faults;
    std::uint64_t low_memory_top = 0x08000000; // what CMOS reports
    std::uint16_t tseg_mb = 8;                 // the SMRAM description HOB's region below it
    std::vector<GUID> trigger_hobs;
    std::vector<std::vector<std::uint8_t>> variable_hob_stores; // each a whole store, named by its signature
};

// The HOBs the platform leaves for the PEI modules, as raw HOB bytes.
std::vector<std::uint8_t> PlatformHobs(const PlatformConfig& config);

// The devices of one boot process.
class PlatformDevices {
public:
    PlatformDevices(const PlatformConfig& config, PciConfigSpace& pci);
    PlatformDevices(const PlatformDevices&) = delete;
    PlatformDevices& operator=(const PlatformDevices&) = delete;

    FlashDevice* Flash() { return flash_.get(); }
    TpmDevice* Tpm() { return tpm_.get(); }
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    Cmos cmos_;
    Q35Smram smram_;
    std::unique_ptr<FlashDevice> flash_;
    std::unique_ptr<TpmDevice> tpm_;
    std::string error_;
};

} // namespace simvm::pei
