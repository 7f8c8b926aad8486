// The TPM's responses from the fuzzer: TpmPlatformStage changes the platform authorisation on an S3 resume
// with a trigger HOB, and every response it reads (the PCR allocation, random bytes, the change itself) comes
// from the input, through the TIS/FIFO or the CRB registers of the TPM model.
//
// Input: the interface (byte 0: 0 TIS, 1 FIFO, 2 CRB), then responses, each a 16-bit little-endian length and
// that many bytes; the TPM answers each command with the next one.
#include "pei_core_harness.h"

#include "PlatformBuildSettings.h"
#include "Ppi/Pcd.h"
#include "Ppi/PeiPhaseEvents.h"

#include "chipset_devices.h"
#include "guest_memory.h"
#include "machine.h"
#include "tpm_device.h"

#include <cstring>
#include <memory>

extern "C" EFI_STATUS EFIAPI TpmPlatformStageEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN CONST EFI_PEI_SERVICES** PeiServices);

namespace {

constexpr EFI_GUID kTrigger = {0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}};

UINT8 gInterface = 0;
UINT8 EFIAPI Get8(IN UINTN Token) {
    return Token == PCD_TOKEN_PcdTpmInterfaceType ? gInterface : 1;
}
EFI_STATUS EFIAPI Set8(IN UINTN, IN UINT8) {
    return EFI_SUCCESS;
}
FullPcdPpi gPcd = [] {
    FullPcdPpi ppi{};
    ppi.Get8 = Get8;
    ppi.Set8 = Set8;
    return ppi;
}();
EFI_PEI_PPI_DESCRIPTOR gPcdDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         const_cast<EFI_GUID*>(&gFullPcdPpiGuid), &gPcd};
EFI_PEI_PPI_DESCRIPTOR gEndOfPei = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pei_harness::PeiCoreHarness harness;
    static std::unique_ptr<simvm::ChipsetDevices> chipset = [] {
        auto devices = std::make_unique<simvm::ChipsetDevices>(
            simvm::HostBridge::Q35, simvm::machine().ports(), simvm::machine().mmio());
        devices->SetTimerReadStepNs(50000000); // long waits end after a few reads
        return devices;
    }();
    if (size < 1) {
        return 0;
    }
    simvm::machine().trace().clear();
    gInterface = data[0] % 3;
    std::vector<std::vector<std::uint8_t>> responses;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        const std::size_t take = std::min(length, size - at);
        responses.emplace_back(data + at, data + at + take);
        at += take;
    }
    std::size_t next = 0;
    simvm::TpmDevice tpm(simvm::machine().mmio(),
                         gInterface == 2   ? simvm::TpmInterface::Crb
                         : gInterface == 1 ? simvm::TpmInterface::Fifo
                                           : simvm::TpmInterface::Tis,
                         [&](const std::vector<std::uint8_t>&) {
                             return next < responses.size() ? responses[next++] : std::vector<std::uint8_t>{};
                         });
    CONST EFI_PEI_SERVICES** services = harness.Start();
    (*services)->InstallPpi(services, &gPcdDescriptor);
    (*services)->SetBootMode(services, BOOT_ON_S3_RESUME);
    const std::uint64_t nothing = 0;
    harness.GuidHobAdd(kTrigger, &nothing, sizeof(nothing));
    TpmPlatformStageEntry(nullptr, services);
    (*services)->InstallPpi(services, &gEndOfPei);
    return 0;
}
