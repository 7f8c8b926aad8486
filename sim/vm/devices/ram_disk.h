// The RAM disk protocol stand-in: a disk image in memory registered under a parent device path becomes a
// block device whose path is the parent's with a RAM disk node after it; unregistering removes it again.
// (This system's own RAM disk driver is a deliverable of its own; boot tests use this stand-in.)
#pragma once

#include "devices/block_device.h"
#include "devices/device_path_nodes.h"
#include "dxe/dxe_core.h"

#include "Protocol/RamDisk.h"

#include <memory>
#include <vector>

namespace simvm::devices {

class RamDiskStandIn {
public:
    explicit RamDiskStandIn(dxe::DxeCore& core);
    ~RamDiskStandIn();
    RamDiskStandIn(const RamDiskStandIn&) = delete;
    RamDiskStandIn& operator=(const RamDiskStandIn&) = delete;

    struct Call {
        bool register_call;
        Bytes path;
        EFI_STATUS status;
    };
    const std::vector<Call>& Calls() const { return calls_; }
    std::size_t Disks() const { return disks_.size(); }

private:
    struct Disk {
        Bytes path;
        EFI_HANDLE handle = nullptr;
        std::unique_ptr<BlockDevice> block;
    };
    EFI_STATUS Register(UINT64 base, UINT64 size, const EFI_GUID* type,
                        const EFI_DEVICE_PATH_PROTOCOL* parent, EFI_DEVICE_PATH_PROTOCOL** path);
    EFI_STATUS Unregister(const EFI_DEVICE_PATH_PROTOCOL* path);
    void Remove(Disk& disk);

    dxe::DxeCore& core_;
    EFI_RAM_DISK_PROTOCOL protocol_{};
    EFI_HANDLE protocol_handle_ = nullptr;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::vector<Call> calls_;
    std::uint16_t next_instance_ = 0;
};

} // namespace simvm::devices
