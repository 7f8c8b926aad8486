// The TPM modules in the test process: the platform's settings image (through EarlySettingStore), the TPM
// model at 0xFED40000 in the personality a test asks for, and the ACPI timer moving on by a step at every
// read.
#pragma once

#include "pei_module_fixture.h"

#include "PlatformBuildSettings.h"
#include "Ppi/Pcd.h"

#include "tpm_device.h"

#include <fstream>
#include <iterator>

namespace tpm_test {

class TpmModuleFixture : public pei_module_test::PeiModuleFixture {
protected:
    void TearDown() override {
        tpm_.reset();
        PeiModuleFixture::TearDown();
    }
    // The platform's settings image with the TPM settings preset (0xFF: undetermined).
    static std::vector<std::uint8_t> SettingsImage(std::uint8_t type = 0xFF,
                                                   std::uint8_t idle_bypass = 0xFF) {
        std::ifstream in(PEI_SETTINGS_IMAGE, std::ios::binary);
        std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        auto record = [&](std::size_t token) {
            std::uint32_t table = 0, word = 0;
            std::memcpy(&table, image.data() + 40, 4);
            std::memcpy(&word, image.data() + table + (token - 1) * 4, 4);
            return word & 0x20EFFFFF;
        };
        image[record(PCD_TOKEN_PcdTpmInterfaceType)] = type;
        image[record(PCD_TOKEN_PcdTpmCrbIdleBypass)] = idle_bypass;
        return image;
    }
    // Runs EarlySettingStore from a volume holding the image.
    void Settings(const std::vector<std::uint8_t>& image) {
        ASSERT_EQ(RunModule(MODULE_EarlySettingStore, "EarlySettingStore", "EarlySettingStoreEntry",
                            SettingsFile(image)),
                  EFI_SUCCESS);
        pcd_ = static_cast<FullPcdPpi*>(Ppi(gFullPcdPpiGuid));
    }
    void Tpm(simvm::TpmInterface interface, simvm::TpmBackend backend = {}, simvm::TpmFaults faults = {}) {
        tpm_ = std::make_unique<simvm::TpmDevice>(simvm::machine().mmio(), interface, std::move(backend),
                                                  faults);
    }
    // Each read of the ACPI timer moves virtual time on this far.
    void TimerStep(std::uint64_t nanoseconds) { chipset_->SetTimerReadStepNs(nanoseconds); }
    std::uint64_t VirtualNs() { return chipset_->ClockNs(); }
    // MMIO accesses of a module at an address.
    static std::size_t MmioCount(const std::string& module, simvm::AccessKind kind, std::uint64_t address) {
        std::size_t count = 0;
        for (const simvm::Access& access : simvm::machine().trace().all()) {
            count += access.Module == module && access.Kind == kind && access.Target == address ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<simvm::TpmDevice> tpm_;
    FullPcdPpi* pcd_ = nullptr;
};

} // namespace tpm_test
