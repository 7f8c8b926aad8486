// The fw_cfg file directory as the hypervisor returns it, walked by the fw_cfg library's file look-up over
// the port or the DMA interface of the simulated chipset.
//
// Input: a byte whose low bit chooses the DMA interface, then the directory item's bytes as the device
// returns them (a big-endian count and 64-byte entries; nothing beyond them reads as zeros).
#include "Library/QemuFwCfgLib.h"
#include "Library/UefiServiceTables.h"

#include "chipset_devices.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The identity a module's build gives it; the library names its caller in its messages.
extern "C" const CHAR8* const gEfiCallerBaseName = "FwCfgDirectoryFuzz";

namespace {

constexpr std::uint32_t kRevisionPort = 1;
constexpr std::uint32_t kRevisionDma = 3;
constexpr std::size_t kEntryBytes = 64;
constexpr std::size_t kNameAt = 8;

struct Platform {
    Platform() {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        gST = core.SystemTable();
        gBS = core.BootServices();
        chipset = std::make_unique<simvm::ChipsetDevices>(simvm::HostBridge::Q35, simvm::machine().ports(),
                                                          simvm::machine().mmio());
    }
    simvm::dxe::DxeCore core;
    std::unique_ptr<simvm::ChipsetDevices> chipset;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Platform platform;
    if (size == 0) {
        return 0;
    }
    const std::vector<std::uint8_t> directory(data + 1, data + size);
    simvm::FwCfgDevice& device = platform.chipset->FwCfg();
    device.SetRevision((data[0] & 1) != 0 ? kRevisionDma : kRevisionPort);
    device.SetRawDirectory(directory);
    // Both traces would otherwise grow with every port access of every input.
    device.ClearTrace();
    simvm::machine().trace().clear();
    QemuFwCfgInitialize();

    UINT16 item = 0;
    UINTN file_size = 0;
    (void)FwCfgFileFind("etc/tpm/config", &item, &file_size);
    // The name of the first entry, so that a match is walked too.
    if (directory.size() >= 4 + kNameAt + 1) {
        const std::size_t end = std::min(directory.size(), 4 + kEntryBytes);
        const std::string name(directory.begin() + 4 + kNameAt,
                               directory.begin() + static_cast<std::ptrdiff_t>(end));
        (void)FwCfgFileFind(name.c_str(), &item, &file_size);
    }
    return 0;
}
