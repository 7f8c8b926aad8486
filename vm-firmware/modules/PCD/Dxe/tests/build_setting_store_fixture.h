// BuildSettingStore on the DXE core stand-in: the DXE image (made by pcd-db's library from a manifest) is the
// raw section of the module's file in a firmware volume, behind a section of another type; the PEI database
// (another image, as EarlySettingStore leaves it) is the PCD database HOB, the whole PEI section a second
// one. Assertions are counted and released, so that a test sees what follows them.
#pragma once

#include "devices/firmware_volume.h"
#include "devices/variable_lock.h"
#include "dxe/dxe_core.h"
#include "machine.h"
#include "pcd_image.h"

#include "Guid/BuildSettingDatabase.h"
#include "Protocol/DxePcd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dxe_setting_test {

inline constexpr EFI_GUID kFileGuid = {
    0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};
inline constexpr EFI_GUID kVolumeGuid = {
    0x5E1F0C11, 0x2B44, 0x4C7D, {0x9A, 0x10, 0x33, 0x21, 0x7E, 0x0B, 0x44, 0x01}};
inline constexpr const char* kSpace = "6E1B4B2C-3F5A-4D8E-9C07-1A2B3C4D5E6F";
inline constexpr EFI_GUID kSpaceGuid = {
    0x6E1B4B2C, 0x3F5A, 0x4D8E, {0x9C, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
inline constexpr const char* kControl = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";
inline constexpr const char* kSetupGuid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
inline constexpr EFI_GUID kSetupVendor = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

inline pcddb::BuiltImage BuildImage(const std::string& manifest) {
    return pcddb::BuildPcdImage(pcddb::ParsePcdManifest(manifest, "test.pcd"));
}

inline std::vector<std::uint8_t> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct StoreSetup {
    std::vector<std::uint8_t> dxe_section;
    std::optional<std::vector<std::uint8_t>> pei_database; // the first HOB's data
    std::optional<std::vector<std::uint8_t>> pei_section;  // the second HOB's data
    bool lock_before = false;                              // the variable-lock protocol is there first
};

class BuildSettingStoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset(simvm::GuestConfig::of(simvm::GuestKind::Tdx));
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            return true;
        });
        simvm::dxe::DxeCoreOptions options;
        options.with_pcd_protocol = false;
        core_ = std::make_unique<simvm::dxe::DxeCore>(options);
    }
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::printf("%s", simvm::machine().debug_console().output().c_str());
        }
        lock_.reset();
        volume_.reset();
        core_.reset();
    }

    // The PEI database as EarlySettingStore leaves it in the HOB: the image and its zero-filled tail.
    static std::vector<std::uint8_t> PeiDatabase(const pcddb::BuiltImage& image) {
        std::vector<std::uint8_t> data(image.bytes.begin(), image.bytes.begin() + image.length);
        data.resize(image.length + image.tail, 0);
        return data;
    }

    EFI_STATUS Start(const StoreSetup& setup, const char* module = MODULE_BuildSettingStore) {
        if (setup.pei_database) {
            core_->Hobs().AddGuidHob(gBuildSettingDatabaseHobGuid, *setup.pei_database);
        }
        if (setup.pei_section) {
            core_->Hobs().AddGuidHob(gBuildSettingDatabaseHobGuid, *setup.pei_section);
        }
        simvm::devices::FirmwareVolumeFile file;
        file.name = kFileGuid;
        file.type = EFI_FV_FILETYPE_DRIVER;
        file.sections = {{EFI_SECTION_USER_INTERFACE, {'B', 0, 0, 0}}, {EFI_SECTION_RAW, setup.dxe_section}};
        volume_ = std::make_unique<simvm::devices::FirmwareVolume>(*core_, kVolumeGuid, std::vector{file});
        if (setup.lock_before) {
            lock_ = std::make_unique<simvm::devices::VariableLockStandIn>(*core_);
        }
        const auto bytes = ReadFile(module);
        auto path = volume_->FilePath(kFileGuid);
        // The image that loads drivers on a real machine is the DXE core's own; any handle stands for it.
        EFI_HANDLE parent = nullptr;
        core_->InstallProtocol(&parent, kVolumeGuid, &parent_marker_);
        EFI_HANDLE image = nullptr;
        EFI_STATUS status = core_->BootServices()->LoadImage(
            FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
            const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &image);
        if (EFI_ERROR(status)) {
            return status;
        }
        status = core_->BootServices()->StartImage(image, nullptr, nullptr);
        void* found = nullptr;
        pcd_ = core_->LocateProtocol(gPcdProtocolGuid, nullptr, &found) == EFI_SUCCESS
                   ? static_cast<PCD_PROTOCOL*>(found)
                   : nullptr;
        pi_pcd_ = core_->LocateProtocol(gEfiPcdProtocolGuid, nullptr, &found) == EFI_SUCCESS
                      ? static_cast<EFI_PCD_PROTOCOL*>(found)
                      : nullptr;
        info_ = core_->LocateProtocol(gPcdInfoProtocolGuid, nullptr, &found) == EFI_SUCCESS
                    ? static_cast<PCD_INFO_PROTOCOL*>(found)
                    : nullptr;
        return status;
    }

    const simvm::dxe::VariableStore::Variable* Variable(const std::u16string& name) {
        return core_->Variables().Find(name, kSetupVendor);
    }

    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::devices::FirmwareVolume> volume_;
    std::unique_ptr<simvm::devices::VariableLockStandIn> lock_;
    PCD_PROTOCOL* pcd_ = nullptr;
    EFI_PCD_PROTOCOL* pi_pcd_ = nullptr;
    PCD_INFO_PROTOCOL* info_ = nullptr;
    unsigned assertions_ = 0;
    int parent_marker_ = 0;
};

} // namespace dxe_setting_test
