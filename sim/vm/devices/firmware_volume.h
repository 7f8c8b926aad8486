// A firmware volume of the simulated machine: the firmware volume 2 protocol on a handle with a volume node
// as device path, serving its files by name: the PE32 section of each (the image) and the whole file.
// FrontMenu's own file lives in such a volume as a PE32+ stub that names the FrontMenu module.
#pragma once

#include "devices/device_path_nodes.h"
#include "dxe/dxe_core.h"

#include "Protocol/FirmwareVolume2.h"

#include <map>
#include <vector>

namespace simvm::devices {

struct FirmwareVolumeFile {
    EFI_GUID name{};
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
    std::vector<std::uint8_t> pe32; // the PE32 section's data
};

class FirmwareVolume {
public:
    FirmwareVolume(dxe::DxeCore& core, const EFI_GUID& volume, std::vector<FirmwareVolumeFile> files);
    ~FirmwareVolume();
    FirmwareVolume(const FirmwareVolume&) = delete;
    FirmwareVolume& operator=(const FirmwareVolume&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    const Bytes& DevicePath() const { return path_; }
    // The path of one of its files: the volume node, then the file node.
    Bytes FilePath(const EFI_GUID& file) const { return Append(path_, {FvFileNode(file)}); }
    unsigned SectionReads() const { return section_reads_; }

private:
    struct Table {
        EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
        FirmwareVolume* self;
    };
    static FirmwareVolume& Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);
    const FirmwareVolumeFile* Find(const EFI_GUID* name) const;
    EFI_STATUS Hand(const std::vector<std::uint8_t>& data, VOID** buffer, UINTN* size) const;

    dxe::DxeCore& core_;
    Bytes path_;
    std::vector<FirmwareVolumeFile> files_;
    EFI_HANDLE handle_ = nullptr;
    Table table_{};
    unsigned section_reads_ = 0;
};

} // namespace simvm::devices
