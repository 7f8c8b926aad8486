// BuildSettingStore's inputs from the fuzzer: the DXE image of its raw section (with its SKU delta records)
// and the PEI database of the PCD database HOB. The service takes them (or refuses them), then every
// setting of both halves is read, a SKU is chosen, and the tokens and token spaces are walked.
//
// Input: one byte, the SKU to choose; two bytes (little-endian), the raw section's length; the raw section;
// the rest, when any, the PEI database.
#include "devices/firmware_volume.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Guid/BuildSettingDatabase.h"
#include "Protocol/DxePcd.h"
#include "Protocol/LoadedImage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

extern "C" EFI_STATUS EFIAPI BuildSettingStoreEntry(IN EFI_HANDLE ImageHandle,
                                                    IN EFI_SYSTEM_TABLE* SystemTable);

namespace {

constexpr EFI_GUID kFileGuid = {0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};
constexpr EFI_GUID kVolumeGuid = {
    0x5E1F0C11, 0x2B44, 0x4C7D, {0x9A, 0x10, 0x33, 0x21, 0x7E, 0x0B, 0x44, 0x01}};
constexpr std::size_t kMaxHobData = 0xFFFF - 24 - 8;
constexpr std::uint64_t kMaxDatabase = 0x100000;

// One DXE core for the whole run: the module's copy of the HOB library keeps the HOB list it found first, so
// the list stays where it is (its storage is reserved once) and only its contents change.
struct Harness {
    Harness() {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        simvm::dxe::DxeCoreOptions options;
        options.with_pcd_protocol = false;
        core = std::make_unique<simvm::dxe::DxeCore>(options);
        core->Hobs().AddGuidHob(gBuildSettingDatabaseHobGuid, std::vector<std::uint8_t>(kMaxHobData, 0));
        core->Hobs().Clear();
    }
    // Takes the service's protocols away again, so that the next run installs its own.
    void Uninstall(const EFI_GUID& guid) {
        for (EFI_HANDLE handle : core->HandlesWith(guid)) {
            void* interface = nullptr;
            if (core->HandleProtocol(handle, guid, &interface) == EFI_SUCCESS) {
                core->UninstallProtocol(handle, guid, interface);
            }
        }
    }
    std::unique_ptr<simvm::dxe::DxeCore> core;
};

// The settings the service then holds: every plain and Ex token read, the SKU chosen, and read again.
void Exercise(PCD_PROTOCOL* pcd, UINTN sku) {
    UINTN token = 0;
    for (unsigned steps = 0; steps < 256 && pcd->GetNextToken(nullptr, &token) == EFI_SUCCESS; ++steps) {
        (void)pcd->GetSize(token);
        (void)pcd->GetPtr(token);
    }
    const EFI_GUID* space = nullptr;
    for (unsigned spaces = 0; spaces < 64 && pcd->GetNextTokenSpace(&space) == EFI_SUCCESS; ++spaces) {
        UINTN ex = 0;
        for (unsigned steps = 0; steps < 256 && pcd->GetNextToken(space, &ex) == EFI_SUCCESS; ++steps) {
            (void)pcd->GetSizeEx(space, ex);
        }
    }
    pcd->SetSku(sku);
    token = 0;
    for (unsigned steps = 0; steps < 256 && pcd->GetNextToken(nullptr, &token) == EFI_SUCCESS; ++steps) {
        (void)pcd->GetPtr(token);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (size < 3) {
        return 0;
    }
    const std::size_t section_size = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::vector<std::uint8_t> section(data + 3, data + 3 + section_size);
    const std::vector<std::uint8_t> pei(data + 3 + section_size, data + size);
    PcdImageHeader header{};
    if (!section.empty()) {
        std::memcpy(&header, section.data(), std::min(section.size(), sizeof(header)));
    }
    // The database the service places in pool is the image and its zero-filled tail: kept small here.
    if (pei.size() > kMaxHobData || std::uint64_t{header.Length} + header.UninitDataBaseSize > kMaxDatabase) {
        return 0;
    }
    simvm::dxe::DxeCore& core = *harness.core;
    core.Hobs().Clear();
    if (!pei.empty()) {
        core.Hobs().AddGuidHob(gBuildSettingDatabaseHobGuid, pei);
    }
    simvm::devices::FirmwareVolumeFile file;
    file.name = kFileGuid;
    file.type = EFI_FV_FILETYPE_DRIVER;
    file.sections = {{EFI_SECTION_RAW, section}};
    simvm::devices::FirmwareVolume volume(core, kVolumeGuid, {file});
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    loaded.DeviceHandle = volume.Handle();
    loaded.SystemTable = core.SystemTable();
    EFI_HANDLE image = nullptr;
    core.InstallProtocol(&image, gEfiLoadedImageProtocolGuid, &loaded);
    if (BuildSettingStoreEntry(image, core.SystemTable()) == EFI_SUCCESS) {
        void* found = nullptr;
        if (core.LocateProtocol(gPcdProtocolGuid, nullptr, &found) == EFI_SUCCESS) {
            Exercise(static_cast<PCD_PROTOCOL*>(found), data[0]);
        }
    }
    for (const EFI_GUID* guid :
         {&gPcdProtocolGuid, &gEfiPcdProtocolGuid, &gPcdInfoProtocolGuid, &gEfiGetPcdInfoProtocolGuid}) {
        harness.Uninstall(*guid);
    }
    core.UninstallProtocol(image, gEfiLoadedImageProtocolGuid, &loaded);
    return 0;
}
