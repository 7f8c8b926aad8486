// The build-setting image and its SKU delta records from the fuzzer: the input is EarlySettingStore's raw
// section. The module takes it (or refuses it), then every setting is read, a SKU is chosen, and the
// default-store identifier is set (which walks the default-store buffer).
//
// Input: one byte, the SKU to choose, then the raw section.
#include "pei_core_harness.h"

#include "Guid/BuildSettingDatabase.h"
#include "Ppi/Pcd.h"
#include "manifest.h"
#include "volume_builder.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" EFI_STATUS EFIAPI EarlySettingStoreEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                    IN CONST EFI_PEI_SERVICES** PeiServices);

namespace {
constexpr std::uint64_t kVolume = 0x01000000;
constexpr std::size_t kMaxSection = 0x4000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static pei_harness::PeiCoreHarness harness;
    if (size < 1 || size - 1 > kMaxSection) {
        return 0;
    }
    std::string hex;
    char byte[3];
    for (std::size_t i = 1; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02X", data[i]);
        hex += byte;
    }
    const std::string manifest =
        "volume boot ffs2 size=64K\nfile 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 peim\n" +
        (hex.empty() ? std::string() : "  raw " + hex + "\n");
    std::vector<std::uint8_t> volume;
    try {
        volume = fvbuild::BuildVolume(fvbuild::ParseManifest(manifest, "fuzz", "."), "", kVolume).bytes;
    } catch (const std::exception&) {
        return 0;
    }
    std::memcpy(simvm::GuestMemory::pointer(kVolume), volume.data(), volume.size());

    CONST EFI_PEI_SERVICES** services = harness.Start(simvm::GuestMemory::pointer(kVolume), volume.size());
    EFI_PEI_FV_HANDLE fv = nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    const EFI_GUID name = gEarlySettingStoreFileGuid;
    if ((*services)->FfsFindNextVolume(services, 0, &fv) != EFI_SUCCESS ||
        (*services)->FfsFindFileByName(&name, fv, &file) != EFI_SUCCESS) {
        return 0;
    }
    (void)EarlySettingStoreEntry(file, services);
    FullPcdPpi* pcd = nullptr;
    if ((*services)->LocatePpi(services, &gFullPcdPpiGuid, 0, nullptr, reinterpret_cast<VOID**>(&pcd)) !=
        EFI_SUCCESS) {
        return 0;
    }
    for (UINTN token = 0; pcd->GetNextToken(nullptr, &token) == EFI_SUCCESS && token < 64;) {
        (void)pcd->GetSize(token);
        (void)pcd->GetPtr(token);
    }
    pcd->SetSku(data[0]);
    (void)pcd->Set16Ex(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_DEFAULT_STORE_ID, 1);
    return 0;
}
