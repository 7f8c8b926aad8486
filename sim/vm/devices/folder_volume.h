// A volume without block I/O: a host folder, or files given in memory, served as a simple file system on a
// handle of its own with a vendor hardware device path. The firmware describes such a volume as a
// non-block boot device.
#pragma once

#include "devices/device_path_nodes.h"
#include "devices/simple_file_system.h"
#include "dxe/dxe_core.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simvm::devices {

class FolderVolume {
public:
    // The files of a host folder, read when the firmware reads them.
    FolderVolume(dxe::DxeCore& core, std::filesystem::path folder, std::uint32_t index);
    // Files in memory, by path with '/' separators ("EFI/BOOT/BOOTX64.EFI").
    FolderVolume(dxe::DxeCore& core, std::map<std::string, std::vector<std::uint8_t>> files,
                 std::uint32_t index);
    ~FolderVolume();
    FolderVolume(const FolderVolume&) = delete;
    FolderVolume& operator=(const FolderVolume&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    const Bytes& DevicePath() const { return path_; }
    SimpleFileSystem& FileSystem() { return *file_system_; }

    // The vendor GUID of the volumes' hardware nodes (the index follows it as vendor data).
    static const EFI_GUID kVendorGuid;

private:
    void Install(std::unique_ptr<VolumeSource> source, std::uint32_t index);

    dxe::DxeCore& core_;
    Bytes path_;
    EFI_HANDLE handle_ = nullptr;
    std::unique_ptr<SimpleFileSystem> file_system_;
};

} // namespace simvm::devices
