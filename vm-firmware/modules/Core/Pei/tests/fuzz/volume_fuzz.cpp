// A firmware volume from outside the boot volume, as a PEIM announces it with an FV info PPI: the core
// checks it and records it, then every file of it is walked through the services (file search, file
// information, sections of each type) and volume image files inside it are processed in turn.
#include "core_harness.h"

#include "Ppi/FirmwareVolume.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t kVolumeAddress = 0x01100000;
constexpr std::size_t kMaxVolume = 0x100000;
constexpr int kMaxFiles = 512;

// The smallest boot volume: an FFS2 header without files.
std::vector<std::uint8_t> EmptyBootVolume() {
    std::vector<std::uint8_t> bytes(0x1000, 0xFF);
    EFI_FIRMWARE_VOLUME_HEADER header{};
    header.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
    header.FvLength = bytes.size();
    header.Signature = EFI_FVH_SIGNATURE;
    header.Attributes = 0x0004FEFF;
    header.HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
    header.Revision = EFI_FVH_REVISION;
    header.BlockMap[0] = {1, 0x1000};
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memset(bytes.data() + sizeof(header), 0, sizeof(EFI_FV_BLOCK_MAP_ENTRY));
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < header.HeaderLength; i += 2) {
        sum = static_cast<std::uint16_t>(sum + (bytes[i] | (bytes[i + 1] << 8)));
    }
    const std::uint16_t checksum = static_cast<std::uint16_t>(0x10000 - sum);
    std::memcpy(bytes.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &checksum, sizeof(checksum));
    return bytes;
}

void Walk(core_test::CoreHarness& core, UINTN VolumeIndex, VOID* Volume, int& budget) {
    static const EFI_SECTION_TYPE kTypes[] = {EFI_SECTION_PE32,
                                              EFI_SECTION_TE,
                                              EFI_SECTION_RAW,
                                              EFI_SECTION_PEI_DEPEX,
                                              EFI_SECTION_USER_INTERFACE,
                                              EFI_SECTION_FIRMWARE_VOLUME_IMAGE,
                                              EFI_SECTION_FREEFORM_SUBTYPE_GUID};
    EFI_PEI_FILE_HANDLE File = nullptr;
    while (budget-- > 0 &&
           core.Table().FfsFindNextFile(core.Services(), EFI_FV_FILETYPE_ALL, Volume, &File) == EFI_SUCCESS) {
        EFI_FV_FILE_INFO2 Info{};
        if (core.Table().FfsGetFileInfo2(File, &Info) != EFI_SUCCESS) {
            continue;
        }
        for (const EFI_SECTION_TYPE Type : kTypes) {
            for (UINTN Instance = 0; Instance < 2; ++Instance) {
                VOID* Data = nullptr;
                UINT32 Authentication = 0;
                core.Table().FindSectionData3(core.Services(), Type, Instance, File, &Data, &Authentication);
            }
        }
        if (Info.FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
            ProcessFvFile(&core.instance_, VolumeIndex, File);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxVolume) {
        return 0;
    }
    static core_test::CoreHarness core;
    static const std::vector<std::uint8_t> boot = EmptyBootVolume();
    core.Start();
    core.BootVolumeBytes(boot);
    core.StoredDecompressionInstall();
    std::memcpy(core_test::CoreHarness::Pointer(kVolumeAddress), data, size);

    // Announced in the format its header names (FFS2 when it names none the core knows).
    static EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info;
    static EFI_PEI_PPI_DESCRIPTOR Descriptor = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
        const_cast<EFI_GUID*>(&gEfiPeiFirmwareVolumeInfoPpiGuid), &Info};
    Info = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI{};
    Info.FvFormat = gEfiFirmwareFileSystem2Guid;
    if (size >= 32 && std::memcmp(data + 16, &gEfiFirmwareFileSystem3Guid, sizeof(EFI_GUID)) == 0) {
        Info.FvFormat = gEfiFirmwareFileSystem3Guid;
    }
    Info.FvInfo = core_test::CoreHarness::Pointer(kVolumeAddress);
    Info.FvInfoSize = static_cast<UINT32>(size);
    core.Table().InstallPpi(core.Services(), &Descriptor);

    // Every volume the core now knows (the announced one, and those its image files hold).
    int budget = kMaxFiles;
    for (UINTN Index = 1; Index < core.instance_.FvCount && budget > 0; ++Index) {
        Walk(core, Index, core.instance_.Fv[Index].FvHandle, budget);
    }
    core.Stop();
    return 0;
}
