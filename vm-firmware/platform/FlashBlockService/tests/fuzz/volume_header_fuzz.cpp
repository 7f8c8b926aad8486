// The first block of the flash's variable volume as the driver finds it at start-up: FlashBlockService
// reads the volume header (its length, checksum, block map, extended header) from flash, keeps or makes it
// again, and installs the SMM block device, whose block size and count come from the header it kept.
// One machine serves every input and the driver's entry runs again for each (a module unloaded between
// inputs would take its coverage counters with it). After each run the device it installed is removed and
// the SMRAM pool it left is freed: a driver that runs once per boot never frees them, and kept over many
// inputs they ran SMRAM out, so that a later input failed an allocation assertion that no input replays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Protocol/DevicePath.h"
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
    static simvm::smm::SmmServicesMachine* machine = [] {
        auto* m = new simvm::smm::SmmServicesMachine(simvm::smm::SmmServicesOptions{});
        EFI_HANDLE dispatch = nullptr;
        if (EFI_ERROR(m->Boot()) || EFI_ERROR(m->Smm().RegisterRootHandler(ReadTheLastBlocks, &dispatch))) {
            __builtin_trap();
        }
        return m;
    }();
    simvm::smm::SmmServicesMachine& m = *machine;
    // Whatever this run installs or allocates is undone when it returns (the machine has no other block
    // device).
    struct Undo {
        simvm::smm::SmmServicesMachine& M;
        std::vector<void*> Before;
        ~Undo() {
            std::vector<EFI_HANDLE> devices(8);
            UINTN size = devices.size() * sizeof(EFI_HANDLE);
            if (M.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size,
                                     devices.data()) != EFI_SUCCESS) {
                size = 0;
            }
            for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); ++i) {
                for (const EFI_GUID* guid :
                     {&gEfiSmmFirmwareVolumeBlockProtocolGuid, &gEfiDevicePathProtocolGuid}) {
                    void* interface = nullptr;
                    if (M.Smm().HandleProtocol(devices[i], *guid, &interface) == EFI_SUCCESS) {
                        (void)M.Smm().UninstallProtocol(devices[i], *guid, interface);
                    }
                }
            }
            for (void* block : M.Smm().PoolBlocks()) {
                if (!std::binary_search(Before.begin(), Before.end(), block)) {
                    (void)M.Smm().FreePool(block);
                }
            }
        }
    } undo{m, m.Smm().PoolBlocks()};
    const std::vector<std::uint8_t> erased(0x1000, 0xFF);
    m.Flash().load(0, erased);
    m.Flash().load(0, std::span<const std::uint8_t>(data, std::min<std::size_t>(size, erased.size())));
    if (EFI_ERROR(m.Load("FlashBlockService"))) {
        return 0;
    }
    std::vector<EFI_HANDLE> handles(1);
    UINTN handles_size = sizeof(EFI_HANDLE);
    EFI_STATUS status = m.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid,
                                             &handles_size, handles.data());
    if (status == EFI_BUFFER_TOO_SMALL) {
        handles.resize(handles_size / sizeof(EFI_HANDLE));
        status = m.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &handles_size,
                                      handles.data());
    }
    if (status != EFI_SUCCESS || handles_size < sizeof(EFI_HANDLE)) {
        return 0;
    }
    const EFI_HANDLE newest = handles[handles_size / sizeof(EFI_HANDLE) - 1];
    g_device = &newest;
    g_machine = &m;
    m.Machine().Smi();
    g_device = nullptr;
    g_machine = nullptr;
    return 0;
}
