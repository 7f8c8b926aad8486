// Disks of the simulated machine: a handle with the disk's device path, block I/O over its image and, when
// the bus reports one, disk information (ATA identify data, SCSI inquiry data or the SD/eMMC card
// identification register). An NVMe controller carries the NVMe pass-through protocol and one child per
// namespace.
#pragma once

#include "devices/block_device.h"
#include "devices/device_path_nodes.h"
#include "devices/pci_function.h"

#include "Protocol/DiskInfo.h"
#include "Protocol/NvmExpressPassthru.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

struct DiskInfoData {
    EFI_GUID interface {};
    std::vector<std::uint8_t> inquiry;
    std::vector<std::uint8_t> identify;
    bool fails = false; // Inquiry and Identify answer EFI_DEVICE_ERROR
};

// 512 bytes of ATA identify data with the model (40 characters) and serial number (20), each 16-bit word
// holding two characters high byte first, as ATA stores strings.
std::vector<std::uint8_t> AtaIdentifyData(const std::string& model, const std::string& serial);
// 96 bytes of SCSI standard inquiry data with vendor (8 characters) and product (16).
std::vector<std::uint8_t> ScsiInquiryData(const std::string& vendor, const std::string& product);
// The 16-byte card identification register, least significant byte first: the manufacturer ID in byte 15,
// the product name and serial number where SD (product bytes 8-12, serial 3-6) or eMMC (product bytes 7-12,
// serial 2-5) keep them; the product name is given in reading order.
std::vector<std::uint8_t> SdCidData(std::uint8_t manufacturer, const std::string& product,
                                    std::uint32_t serial);
std::vector<std::uint8_t> EmmcCidData(std::uint8_t manufacturer, const std::string& product,
                                      std::uint32_t serial);

class Disk {
public:
    Disk(dxe::DxeCore& core, Bytes path, BlockMedia media, std::vector<std::uint8_t> image,
         std::optional<DiskInfoData> info = std::nullopt);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    const Bytes& DevicePath() const { return path_; }
    BlockDevice& Block() { return *block_; }

private:
    struct InfoTable {
        EFI_DISK_INFO_PROTOCOL protocol;
        Disk* self;
    };
    static Disk& Of(EFI_DISK_INFO_PROTOCOL* protocol);

    dxe::DxeCore& core_;
    Bytes path_;
    EFI_HANDLE handle_ = nullptr;
    std::unique_ptr<BlockDevice> block_;
    std::optional<DiskInfoData> info_;
    InfoTable info_table_{};
};

struct NvmeNamespaceConfig {
    std::uint32_t id = 1;
    std::vector<std::uint8_t> image;
};

class NvmeController {
public:
    NvmeController(dxe::DxeCore& core, std::uint8_t pci_device, std::string model, std::string serial,
                   std::vector<NvmeNamespaceConfig> namespaces);
    ~NvmeController();
    NvmeController(const NvmeController&) = delete;
    NvmeController& operator=(const NvmeController&) = delete;

    EFI_HANDLE Controller() const { return pci_->Handle(); }
    EFI_HANDLE Namespace(std::size_t index) const { return namespaces_[index]->handle; }
    const Bytes& NamespacePath(std::size_t index) const { return namespaces_[index]->path; }
    void FailIdentify(bool fail) { fail_identify_ = fail; }
    // The commands passed through, in order (opcode, namespace, command dword 10).
    struct Command {
        std::uint8_t opcode;
        std::uint32_t nsid;
        std::uint32_t cdw10;
        std::uint64_t timeout;
        std::uint32_t transfer_length;
        std::uint8_t flags;
    };
    const std::vector<Command>& Commands() const { return commands_; }

private:
    struct NamespaceRecord {
        Bytes path;
        EFI_HANDLE handle = nullptr;
        std::unique_ptr<BlockDevice> block;
    };
    struct Table {
        EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL protocol;
        NvmeController* self;
    };
    static NvmeController& Of(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* protocol);
    EFI_STATUS PassThru(UINT32 nsid, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* packet);

    dxe::DxeCore& core_;
    std::unique_ptr<PciFunction> pci_;
    std::string model_;
    std::string serial_;
    std::vector<std::unique_ptr<NamespaceRecord>> namespaces_;
    EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
    Table table_{};
    bool fail_identify_ = false;
    std::vector<Command> commands_;
};

} // namespace simvm::devices
