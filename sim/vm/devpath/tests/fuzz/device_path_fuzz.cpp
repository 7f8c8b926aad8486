// Device paths from outside (load options, variables, firmware volumes) through the device path library,
// the utilities protocol and the text protocol: sizes, copies, joins, the instance walk, node and path to
// text, and the file-path node made from text.
//
// Input: the path's bytes, framed as fuzz_framing.h says, an end node after them.
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

#include "devpath/device_path_bytes.h"
#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "fuzz_framing.h"
#include "machine.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxInstances = 64;

struct Firmware {
    Firmware() {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        gST = core.SystemTable();
        gBS = core.BootServices();
        EFI_HANDLE utilities = nullptr;
        core.InstallProtocol(&utilities, gEfiDevicePathUtilitiesProtocolGuid,
                             simvm::devpath::DevicePathUtilities());
        EFI_HANDLE text = nullptr;
        core.InstallProtocol(&text, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
        DevicePathLibConstructor(nullptr, gST);
    }
    simvm::dxe::DxeCore core;
};

void Free(void* memory) {
    if (memory != nullptr) {
        PoolFree(memory);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Firmware firmware;
    const std::size_t pool_before = firmware.core.LivePoolAllocations();

    Bytes bytes = fuzzframing::FrameRecords(data, size, sizeof(EFI_DEVICE_PATH_PROTOCOL),
                                            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
    (void)DevicePathGetSize(path);
    Free(DevicePathDuplicate(path));
    Free(DevicePathAppend(path, path));
    Free(DevicePathAppendNode(path, path));
    Free(DevicePathAppendInstance(path, path));
    Free(DevicePathToTextString(path));
    (void)simvm::devpath::NodeToText(path);

    EFI_DEVICE_PATH_PROTOCOL* rest = path;
    UINTN instance_size = 0;
    for (std::size_t instances = 0; rest != nullptr && instances < kMaxInstances; ++instances) {
        EFI_DEVICE_PATH_PROTOCOL* instance = DevicePathNextInstance(&rest, &instance_size);
        if (instance == nullptr) {
            break;
        }
        Free(instance);
    }

    // The same bytes as a file name (16-bit text, terminated).
    std::vector<CHAR16> name(size / 2 + 1, 0);
    for (std::size_t i = 0; i < size / 2; ++i) {
        name[i] = static_cast<CHAR16>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    Free(FilePathDevicePath(nullptr, name.data()));

    if (firmware.core.LivePoolAllocations() != pool_before) {
        std::abort(); // a result the library or a protocol did not hand back to be freed
    }
    return 0;
}
