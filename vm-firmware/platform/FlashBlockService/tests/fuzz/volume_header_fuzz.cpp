// The first block of the flash's variable volume as the driver finds it at start-up: FlashBlockService
// reads the volume header (its length, checksum, block map, extended header) from flash, keeps or makes it
// again, and installs the SMM block device, whose block size and count come from the header it kept.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Protocol/FirmwareVolumeBlock.h"
#include "smm/services_machine.h"

namespace {

// The device lives in SMRAM: its services are called on an SMI.
const EFI_HANDLE* g_device = nullptr;
simvm::smm::SmmServicesMachine* g_machine = nullptr;

EFI_STATUS EFIAPI ReadTheLastBlocks(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    void* interface = nullptr;
    if (g_device == nullptr ||
        g_machine->Smm().HandleProtocol(*g_device, gEfiSmmFirmwareVolumeBlockProtocolGuid, &interface) !=
            EFI_SUCCESS) {
        return EFI_SUCCESS;
    }
    // The device's limits come from the header it kept: the last block reads, the one past it does not.
    auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);
    UINTN block_size = 0, blocks = 0;
    if (fvb->GetBlockSize(fvb, 0, &block_size, &blocks) == EFI_SUCCESS && blocks > 0 && block_size >= 16) {
        std::uint8_t buffer[16];
        UINTN length = sizeof(buffer);
        (void)fvb->Read(fvb, blocks - 1, block_size - length, &length, buffer);
        length = sizeof(buffer);
        (void)fvb->Read(fvb, blocks, 0, &length, buffer);
    }
    return EFI_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    simvm::smm::SmmServicesOptions options;
    simvm::smm::SmmServicesMachine m(options);
    m.Flash().load(0, std::span<const std::uint8_t>(data, size < 0x1000 ? size : 0x1000));
    if (EFI_ERROR(m.Boot()) || EFI_ERROR(m.Load("FlashBlockService"))) {
        return 0;
    }
    EFI_HANDLE handle = nullptr;
    UINTN handle_size = sizeof(handle);
    if (m.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &handle_size, &handle) !=
        EFI_SUCCESS) {
        return 0;
    }
    EFI_HANDLE dispatch = nullptr;
    m.Smm().RegisterRootHandler(ReadTheLastBlocks, &dispatch);
    g_device = &handle;
    g_machine = &m;
    m.Machine().Smi();
    g_device = nullptr;
    g_machine = nullptr;
    return 0;
}
