// The HII helpers of the firmware over the HII stand-ins (database, strings, configuration routing), set up
// once for every input of a fuzz target: a DXE core, the device path library, and a driver that owns one
// buffer store ("Cfg", 16 bytes) behind its device path and config access protocol. Assertions are
// released at once so that the code after them runs, as it does in a build without them.
#pragma once

#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "hii/tests/hii_test_support.h"
#include "machine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hiifuzz {

inline const EFI_GUID kStoreGuid = {
    0x642237C7, 0x35D4, 0x472D, {0x83, 0x65, 0x12, 0xE0, 0xCC, 0xF2, 0x7A, 0x22}};
inline const EFI_GUID kListGuid = {
    0x3C1D0E2F, 0x4A5B, 0x6C7D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
inline const std::vector<std::uint8_t> kDriverPath = {0x01, 0x01, 6, 0, 0, 3, 0x7F, 0xFF, 4, 0};

struct HiiFirmware {
    HiiFirmware() {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        gST = core.SystemTable();
        gBS = core.BootServices();
        gRT = core.RuntimeServices();
        EFI_HANDLE utilities = nullptr;
        core.InstallProtocol(&utilities, gEfiDevicePathUtilitiesProtocolGuid,
                             simvm::devpath::DevicePathUtilities());
        DevicePathLibConstructor(nullptr, gST);
        hii = std::make_unique<simvm::hii::HiiStandIns>(core, simvm::hii::HiiStandInOptions{false});
        HiiServicesLibConstructor(nullptr, gST);
        driver = std::make_unique<simvm::hii::testing::BufferStoreDriver>(
            core, hii->Routing().Protocol(), kStoreGuid, u"Cfg", kDriverPath, 16);
    }

    std::u16string Header() const { return driver->Header(); }

    // Registers a package list of the given packages (each with its header) for the driver; null when the
    // database refuses it.
    EFI_HII_HANDLE Register(const std::vector<std::vector<std::uint8_t>>& packages) {
        const auto list = simvm::hii::testing::PackageList(kListGuid, packages);
        EFI_HII_HANDLE handle = nullptr;
        if (hii->Database().NewPackageList(simvm::hii::testing::AsList(list), driver->handle, &handle) !=
            EFI_SUCCESS) {
            return nullptr;
        }
        return handle;
    }
    void Remove(EFI_HII_HANDLE handle) {
        if (handle != nullptr) {
            hii->Database().RemovePackageList(handle);
        }
    }

    simvm::dxe::DxeCore core;
    std::unique_ptr<simvm::hii::HiiStandIns> hii;
    std::unique_ptr<simvm::hii::testing::BufferStoreDriver> driver;
};

// Frees what a helper returned in pool memory (null is fine).
inline void Free(void* memory) {
    if (memory != nullptr) {
        PoolFree(memory);
    }
}

// The input's bytes as 16-bit text, terminated.
inline std::u16string Text16(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

// Stops the run when pool memory was left behind by a helper or a stand-in.
class PoolBalance {
public:
    explicit PoolBalance(const simvm::dxe::DxeCore& core)
        : core_(core), before_(core.LivePoolAllocations()) {}
    ~PoolBalance() {
        if (core_.LivePoolAllocations() != before_) {
            std::abort();
        }
    }

private:
    const simvm::dxe::DxeCore& core_;
    std::size_t before_;
};

} // namespace hiifuzz
