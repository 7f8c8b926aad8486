// A firmware volume of the simulated machine: the firmware volume 2 protocol on a handle with a volume node
// as device path, serving its files by name: the PE32 section of each (the image) and the whole file.
// FrontMenu's own file lives in such a volume as a PE32+ stub that names the FrontMenu module. A file may
// carry further sections (raw sections of a driver's data, in the order given); every section read is logged,
// and reads can be made to fail.
#pragma once

#include "devices/device_path_nodes.h"
#include "dxe/dxe_core.h"

#include "Protocol/FirmwareVolume2.h"

#include <map>
#include <vector>

namespace simvm::devices {

struct FirmwareVolumeSection {
    EFI_SECTION_TYPE type = EFI_SECTION_RAW;
    std::vector<std::uint8_t> data;
};

struct FirmwareVolumeFile {
    EFI_GUID name{};
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
    std::vector<std::uint8_t> pe32; // the PE32 section's data
    std::vector<FirmwareVolumeSection> sections{};
};

struct SectionRead {
    EFI_GUID file{};
    EFI_SECTION_TYPE type = 0;
    UINTN instance = 0;
    EFI_STATUS status = EFI_SUCCESS;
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
    const std::vector<SectionRead>& SectionReadLog() const { return section_log_; }
    // Fault injection: every section read of a file's further sections answers this status (EFI_SUCCESS
    // again to stop).
    void FailSectionReads(EFI_STATUS status) { section_failure_ = status; }

private:
    struct Table {
        EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
        FirmwareVolume* self;
    };
    static FirmwareVolume& Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);
    const FirmwareVolumeFile* Find(const EFI_GUID* name) const;
    EFI_STATUS ReadSection(const EFI_GUID* name, EFI_SECTION_TYPE section, UINTN instance, VOID** buffer,
                           UINTN* size, UINT32* authentication) const;
    EFI_STATUS Hand(const std::vector<std::uint8_t>& data, VOID** buffer, UINTN* size) const;

    dxe::DxeCore& core_;
    Bytes path_;
    std::vector<FirmwareVolumeFile> files_;
    EFI_HANDLE handle_ = nullptr;
    Table table_{};
    unsigned section_reads_ = 0;
    std::vector<SectionRead> section_log_;
    EFI_STATUS section_failure_ = EFI_SUCCESS;
};

} // namespace simvm::devices
