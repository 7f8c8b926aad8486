// EarlySettingStore in the test process: a database image that pcd-db's library makes from a manifest, put
// into the module's raw section of a volume that fv-build's library makes, and the module entered with its
// file handle.
#pragma once

#include "pcd_image.h"
#include "pei_module_fixture.h"

#include "Guid/BuildSettingDatabase.h"
#include "Ppi/Pcd.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace setting_test {

inline constexpr const char* kSpace = "6E1B4B2C-3F5A-4D8E-9C07-1A2B3C4D5E6F";
inline constexpr EFI_GUID kSpaceGuid = {
    0x6E1B4B2C, 0x3F5A, 0x4D8E, {0x9C, 0x07, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
inline constexpr const char* kControl = "A1AFF049-FDEB-442A-B320-13AB4CB72BBC";

class SettingStoreFixture : public pei_module_test::PeiModuleFixture {
protected:
    // The image of a manifest, then changed by `edit` (a damaged image) before it goes into the volume.
    std::vector<std::uint8_t> Image(const std::string& manifest,
                                    const std::function<void(std::vector<std::uint8_t>&)>& edit = {}) {
        std::vector<std::uint8_t> bytes =
            pcddb::BuildPcdImage(pcddb::ParsePcdManifest(manifest, "test.pcd")).bytes;
        if (edit) {
            edit(bytes);
        }
        return bytes;
    }
    // Places the volume with the module's file (its raw section the image) and runs the module from it.
    EFI_STATUS Start(const std::vector<std::uint8_t>& image, const char* module = MODULE_EarlySettingStore) {
        file_ = SettingsFile(image);
        const EFI_STATUS status = RunModule(module, "EarlySettingStore", "EarlySettingStoreEntry", file_);
        pcd_ = static_cast<FullPcdPpi*>(Ppi(gFullPcdPpiGuid));
        return status;
    }
    // The live database.
    PcdImageHeader* Database() {
        const auto data = GuidHobData(gBuildSettingDatabaseHobGuid);
        return data.empty() ? nullptr : reinterpret_cast<PcdImageHeader*>(data[0]);
    }
    EFI_PEI_FILE_HANDLE file_ = nullptr;
    FullPcdPpi* pcd_ = nullptr;
};

} // namespace setting_test
