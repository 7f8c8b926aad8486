// PEI modules in the test process: the PEI core's services (its parts, set up as its first entry does) and
// the module under test loaded as the deliverable it is, its own shared object with its own copy of the base
// library, entered with the services it would get from the core. Failed assertions are counted and released.
#pragma once

#include "core_fixture.h"
#include "module_loader.h"
#include "volume_builder.h"

#include "Guid/NvFlashInfo.h"

#include "Pi/PiHob.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pei_module_test {

class PeiModuleFixture : public core_test::CoreFixture {
protected:
    void TearDown() override {
        modules_.clear();
        CoreFixture::TearDown();
    }

    // Loads a fresh copy of the module (fresh globals) and calls its entry point.
    EFI_STATUS RunModule(const std::string& path, const std::string& name, const char* entry,
                         EFI_PEI_FILE_HANDLE file = nullptr) {
        modules_.push_back(std::make_unique<simvm::LoadedModule>(path, name));
        auto function = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(modules_.back()->symbol(entry));
        return function(file, Services());
    }
    // Loads a second copy of a module that is loaded already (its own globals, as the core's copy of a PEIM
    // in permanent memory has) and calls its entry point.
    EFI_STATUS RunModuleCopy(const std::string& path, const std::string& name, const char* entry,
                             EFI_PEI_FILE_HANDLE file = nullptr) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        modules_.push_back(simvm::LoadedModule::FromBytes(bytes, name));
        auto function = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(modules_.back()->symbol(entry));
        return function(file, Services());
    }
    // Unloads every module copy (a later RunModule starts from fresh globals).
    void UnloadModules() { modules_.clear(); }

    // A GUID HOB with the given data, appended to the HOB list.
    VOID* GuidHobAdd(const EFI_GUID& guid, const void* data, std::size_t size) {
        VOID* hob = nullptr;
        const auto length = static_cast<UINT16>((sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~std::size_t{7});
        if (Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, length, &hob) != EFI_SUCCESS) {
            return nullptr;
        }
        auto* header = static_cast<EFI_HOB_GUID_TYPE*>(hob);
        header->Name = guid;
        std::memcpy(header + 1, data, size);
        return header + 1;
    }
    // Every HOB of the list, in order.
    std::vector<EFI_HOB_GENERIC_HEADER*> Hobs() {
        std::vector<EFI_HOB_GENERIC_HEADER*> hobs;
        VOID* list = nullptr;
        Table().GetHobList(Services(), &list);
        for (auto* hob = static_cast<EFI_HOB_GENERIC_HEADER*>(list);
             hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
             hob =
                 reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(hob) + hob->HobLength)) {
            hobs.push_back(hob);
        }
        return hobs;
    }
    // The data of every GUID HOB named guid, in list order.
    std::vector<UINT8*> GuidHobData(const EFI_GUID& guid) {
        std::vector<UINT8*> found;
        for (EFI_HOB_GENERIC_HEADER* hob : Hobs()) {
            auto* guid_hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob);
            if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(&guid_hob->Name, &guid, 16) == 0) {
                found.push_back(reinterpret_cast<UINT8*>(guid_hob + 1));
            }
        }
        return found;
    }
    // The PPI installed under guid (instance 0), or nullptr.
    VOID* Ppi(const EFI_GUID& guid, EFI_PEI_PPI_DESCRIPTOR** descriptor = nullptr) {
        VOID* ppi = nullptr;
        if (Table().LocatePpi(Services(), &guid, 0, descriptor, &ppi) != EFI_SUCCESS) {
            return nullptr;
        }
        return ppi;
    }
    bool HasPpi(const EFI_GUID& guid) {
        EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
        VOID* ppi = nullptr;
        return Table().LocatePpi(Services(), &guid, 0, &descriptor, &ppi) == EFI_SUCCESS;
    }

    // An NV flash image that an fv-build manifest describes, placed at base in guest memory.
    static std::vector<std::uint8_t> FlashPlace(const std::string& manifest, std::uint64_t base) {
        const fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "flash.manifest", ".", {});
        fvbuild::BuiltFlash flash = fvbuild::BuildFlash(parsed);
        std::memcpy(Pointer(base), flash.bytes.data(), flash.bytes.size());
        return std::move(flash.bytes);
    }
    // The variable flash information HOB for the usual layout of an NV image at base: the variable store
    // (0x40000 bytes), the work space at +0x41000 (0x1000 bytes) and the spare area at +0x42000 (0x42000).
    VOID* FlashInfoHobAdd(std::uint64_t base) {
        const NvFlashInfo info{0, base, 0x40000, base + 0x42000, 0x42000, base + 0x41000, 0x1000};
        return GuidHobAdd(gNvFlashInfoHobGuid, &info, sizeof(info));
    }

    // A boot volume holding EarlySettingStore's file with the image as its raw section; its file handle.
    EFI_PEI_FILE_HANDLE SettingsFile(const std::vector<std::uint8_t>& image) {
        const std::string path = ::testing::TempDir() + "/settings-" + std::to_string(getpid()) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), image.size());
        BootVolume("volume boot ffs2 size=1M\nfile 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 peim\n  raw-file " +
                   path + "\n  ui EarlySettingStore\n");
        std::remove(path.c_str());
        EFI_PEI_FV_HANDLE volume = nullptr;
        EFI_PEI_FILE_HANDLE file = nullptr;
        const EFI_GUID name = {0x9B3ADA4F, 0xAE56, 0x4C24, {0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50}};
        EXPECT_EQ(Table().FfsFindNextVolume(Services(), 0, &volume), EFI_SUCCESS);
        EXPECT_EQ(Table().FfsFindFileByName(&name, volume, &file), EFI_SUCCESS);
        return file;
    }

    std::vector<std::unique_ptr<simvm::LoadedModule>> modules_;
};

} // namespace pei_module_test
