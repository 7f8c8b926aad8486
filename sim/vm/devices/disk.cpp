/*
 * Builds the identification data that disks on different buses report, and publishes disks and an
 * NVMe controller to the DXE core as handles carrying protocols. Disk serves the bytes of its
 * DiskInfoData through Inquiry and Identify, while NvmeController forms its identify answer on
 * request in PassThru. Both hand out protocol tables whose functions find the object through a
 * self pointer stored behind the protocol. A device path is installed before the block device,
 * which goes on the handle that install creates, and teardown runs the other way.
 */
#include "devices/disk.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

namespace {

// Cuts or fills with spaces to exactly size characters, so the fixed-length copies below stay
// inside the text: "DISK" at size 8 becomes "DISK" and four spaces.
std::string Padded(const std::string& text, std::size_t size) {
    std::string out = text.substr(0, size);
    out.resize(size, ' ');
    return out;
}

} // namespace

std::vector<std::uint8_t> AtaIdentifyData(const std::string& model, const std::string& serial) {
    std::vector<std::uint8_t> data(512, 0);
    auto put = [&](std::size_t at, const std::string& text) {
        // Padded gives an even length (20 or 40), so text[i + 1] exists for each pair. Swapping
        // the pair puts the first character in the high byte of a little-endian word: "AB" is
        // stored as 'B', 'A'.
        for (std::size_t i = 0; i + 1 < text.size() + 1 && i < text.size(); i += 2) {
            data[at + i] = static_cast<std::uint8_t>(text[i + 1]);
            data[at + i + 1] = static_cast<std::uint8_t>(text[i]);
        }
    };
    // Byte 20 is word 10 and byte 54 is word 27, where ATA keeps the serial number and the model.
    put(20, Padded(serial, 20));
    put(54, Padded(model, 40));
    return data;
}

std::vector<std::uint8_t> ScsiInquiryData(const std::string& vendor, const std::string& product) {
    std::vector<std::uint8_t> data(96, 0);
    // Counts the bytes after this one: 96 - 5 = 91.
    data[4] = 91; // additional length
    const std::string v = Padded(vendor, 8);
    const std::string p = Padded(product, 16);
    std::memcpy(&data[8], v.data(), 8);
    std::memcpy(&data[16], p.data(), 16);
    return data;
}

namespace {

// product_first and serial_first are the lowest byte of each field. For SD, "ABCDE" with first
// byte 8 and length 5 puts 'A' in byte 12 and 'E' in byte 8. Bytes outside the three fields stay
// zero.
std::vector<std::uint8_t> Cid(std::uint8_t manufacturer, const std::string& product,
                              std::size_t product_first, std::size_t product_length, std::uint32_t serial,
                              std::size_t serial_first) {
    std::vector<std::uint8_t> cid(16, 0);
    cid[15] = manufacturer;
    const std::string name = Padded(product, product_length);
    // The register is least significant byte first, so the name's first character is at the highest byte.
    for (std::size_t i = 0; i < product_length; ++i) {
        cid[product_first + product_length - 1 - i] = static_cast<std::uint8_t>(name[i]);
    }
    for (int i = 0; i < 4; ++i) {
        cid[serial_first + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    }
    return cid;
}

} // namespace

std::vector<std::uint8_t> SdCidData(std::uint8_t manufacturer, const std::string& product,
                                    std::uint32_t serial) {
    return Cid(manufacturer, product, 8, 5, serial, 3);
}

std::vector<std::uint8_t> EmmcCidData(std::uint8_t manufacturer, const std::string& product,
                                      std::uint32_t serial) {
    return Cid(manufacturer, product, 7, 6, serial, 2);
}

Disk& Disk::Of(EFI_DISK_INFO_PROTOCOL* protocol) {
    // The cast holds because protocol is the first member of InfoTable, so both share one address.
    return *reinterpret_cast<InfoTable*>(protocol)->self;
}

Disk::Disk(dxe::DxeCore& core, Bytes path, BlockMedia media, std::vector<std::uint8_t> image,
           std::optional<DiskInfoData> info)
    : core_(core), path_(std::move(path)), info_(std::move(info)) {
    // handle_ starts null, so this install creates the handle that the block device and disk
    // information then join. The destructor passes the same path_.data() pointer, so path_ must
    // not change in between.
    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    block_ = std::make_unique<BlockDevice>(core_, handle_, media, std::move(image));
    if (info_) {
        info_table_.self = this;
        info_table_.protocol.Interface = info_->interface;
        auto copy = [](const std::vector<std::uint8_t>& data, bool fails, VOID* out,
                       UINT32* size) -> EFI_STATUS {
            if (size == nullptr) {
                return EFI_INVALID_PARAMETER;
            }
            // Missing data wins over fails: an empty vector gives EFI_NOT_FOUND even when fails is
            // set.
            if (fails || data.empty()) {
                return data.empty() ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
            }
            // A short buffer is left untouched and the size tells the caller what to bring: 100
            // offered for 512 bytes of identify data comes back as 512.
            if (*size < data.size()) {
                *size = static_cast<UINT32>(data.size());
                return EFI_BUFFER_TOO_SMALL;
            }
            std::memcpy(out, data.data(), data.size());
            *size = static_cast<UINT32>(data.size());
            return EFI_SUCCESS;
        };
        // The protocol entries must be plain function pointers, so their lambdas can't capture
        // copy. A static is reachable without a capture, and as copy holds no state, one instance
        // serves all disks.
        static decltype(copy) shared_copy = copy;
        info_table_.protocol.Inquiry = [](EFI_DISK_INFO_PROTOCOL* This, VOID* out, UINT32* size) EFIAPI {
            const DiskInfoData& data = *Of(This).info_;
            return shared_copy(data.inquiry, data.fails, out, size);
        };
        info_table_.protocol.Identify = [](EFI_DISK_INFO_PROTOCOL* This, VOID* out, UINT32* size) EFIAPI {
            const DiskInfoData& data = *Of(This).info_;
            return shared_copy(data.identify, data.fails, out, size);
        };
        info_table_.protocol.SenseData = [](EFI_DISK_INFO_PROTOCOL*, VOID*, UINT32*, UINT8*)
                                             EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
        info_table_.protocol.WhichIde = [](EFI_DISK_INFO_PROTOCOL*, UINT32*, UINT32*)
                                            EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
        MustInstall(core_, &handle_, gEfiDiskInfoProtocolGuid, &info_table_.protocol);
    }
}

Disk::~Disk() {
    if (!core_.IsHandle(handle_)) {
        return;
    }
    if (info_) {
        core_.UninstallProtocol(handle_, gEfiDiskInfoProtocolGuid, &info_table_.protocol);
    }
    block_.reset();
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

NvmeController& NvmeController::Of(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

NvmeController::NvmeController(dxe::DxeCore& core, std::uint8_t pci_device, std::string model,
                               std::string serial, std::vector<NvmeNamespaceConfig> namespaces)
    : core_(core), model_(std::move(model)), serial_(std::move(serial)) {
    pci_ = std::make_unique<PciFunction>(core_, Path({PciRootNode(), PciNode(pci_device)}), 0x1B36, 0x0010,
                                         0x010802);
    table_.self = this;
    table_.protocol.Mode = &mode_;
    table_.protocol.PassThru = [](EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 nsid,
                                  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* packet, EFI_EVENT)
                                   EFIAPI { return Of(This).PassThru(nsid, packet); };
    table_.protocol.GetNextNamespace = [](EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32*)
                                           EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    table_.protocol.BuildDevicePath =
        [](EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32, EFI_DEVICE_PATH_PROTOCOL**)
            EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.GetNamespace = [](EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT32*)
                                       EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    EFI_HANDLE controller = pci_->Handle();
    MustInstall(core_, &controller, gEfiNvmExpressPassThruProtocolGuid, &table_.protocol);
    for (auto& config : namespaces) {
        auto ns = std::make_unique<NamespaceRecord>();
        // The id also sets the second identifier apart: id 1 gets 0x0102030405060709, id 2 gets
        // 0x010203040506070A.
        ns->path = Append(pci_->DevicePath(), {NvmeNode(config.id, 0x0102030405060708ull + config.id)});
        MustInstall(core_, &ns->handle, gEfiDevicePathProtocolGuid, ns->path.data());
        ns->block = std::make_unique<BlockDevice>(core_, ns->handle, BlockMedia{}, std::move(config.image));
        namespaces_.push_back(std::move(ns));
    }
}

NvmeController::~NvmeController() {
    // Namespaces go before the controller whose device path theirs extend, and each block device
    // before the path on the same handle.
    for (auto& ns : namespaces_) {
        ns->block.reset();
        if (core_.IsHandle(ns->handle)) {
            core_.UninstallProtocol(ns->handle, gEfiDevicePathProtocolGuid, ns->path.data());
        }
    }
    if (core_.IsHandle(pci_->Handle())) {
        core_.UninstallProtocol(pci_->Handle(), gEfiNvmExpressPassThruProtocolGuid, &table_.protocol);
    }
    pci_.reset();
}

EFI_STATUS NvmeController::PassThru(UINT32 nsid, EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* packet) {
    if (packet == nullptr || packet->NvmeCmd == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const EFI_NVM_EXPRESS_COMMAND& command = *packet->NvmeCmd;
    // Recorded before the checks below, so refused commands show up in Commands() too; a null
    // packet or null command leaves no entry.
    commands_.push_back({static_cast<std::uint8_t>(command.Cdw0.Opcode), nsid, command.Cdw10,
                         packet->CommandTimeout, packet->TransferLength, command.Flags});
    // Only an admin identify for the controller structure is answered, and Cdw10 counts only when
    // its valid flag is set. nsid plays no part.
    if (packet->QueueType != NVME_ADMIN_QUEUE || command.Cdw0.Opcode != NVME_ADMIN_IDENTIFY_CMD ||
        !(command.Flags & CDW10_VALID) || command.Cdw10 != NVME_IDENTIFY_CONTROLLER_STRUCT) {
        return EFI_UNSUPPORTED;
    }
    if (fail_identify_) {
        return EFI_DEVICE_ERROR;
    }
    if (packet->TransferBuffer == nullptr || packet->TransferLength < 4096) {
        return EFI_BAD_BUFFER_SIZE;
    }
    auto* data = static_cast<std::uint8_t*>(packet->TransferBuffer);
    std::memset(data, 0, 4096);
    // Serial number in bytes 4-23 and model in 24-63, in reading order, without the byte swap of
    // AtaIdentifyData.
    const std::string serial = Padded(serial_, 20);
    const std::string model = Padded(model_, 40);
    std::memcpy(data + 4, serial.data(), 20);
    std::memcpy(data + 24, model.data(), 40);
    return EFI_SUCCESS;
}

} // namespace simvm::devices
