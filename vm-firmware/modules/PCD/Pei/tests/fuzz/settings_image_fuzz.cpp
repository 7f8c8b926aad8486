// The build-setting image and its SKU delta records from the fuzzer: the input is EarlySettingStore's raw
// section. The module takes it (or refuses it), then every setting is read, a SKU is chosen, and the
// default-store identifier is set (which walks the default-store buffer).
//
// Input: one byte, the SKU to choose, then the raw section.
#include "PhaseOneKernel.h"

#include "Guid/BuildSettingDatabase.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/Pcd.h"

#include "guest_memory.h"
#include "machine.h"
#include "manifest.h"
#include "volume_builder.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" EFI_STATUS EFIAPI EarlySettingStoreEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                    IN CONST EFI_PEI_SERVICES** PeiServices);

namespace {
constexpr std::uint64_t kIdtBase = 0x880100;
constexpr std::uint64_t kHeap = 0x900000;
constexpr std::uint64_t kVolume = 0x01000000;
constexpr std::size_t kMaxSection = 0x4000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        const IA32_DESCRIPTOR idt{0x1FF, kIdtBase};
        CpuWriteIdtr(&idt);
        return true;
    }();
    (void)ready;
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

    static CoreInstance instance;
    static EFI_SEC_PEI_HAND_OFF sec;
    std::memset(&instance, 0, sizeof(instance));
    sec = EFI_SEC_PEI_HAND_OFF{sizeof(sec),   simvm::GuestMemory::pointer(kVolume),
                               volume.size(), simvm::GuestMemory::pointer(kHeap),
                               0x40000,       simvm::GuestMemory::pointer(kHeap),
                               0x30000,       simvm::GuestMemory::pointer(kHeap + 0x30000),
                               0x10000};
    CoreInstanceStart(&instance);
    HandOffHobCreate(&instance, &sec);
    BootFvInstall(&instance, &sec);
    auto** services = const_cast<CONST EFI_PEI_SERVICES**>(&instance.ServicesPointer);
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
