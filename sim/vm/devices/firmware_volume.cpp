/*
 * Publishes a set of files held in memory as an EFI firmware volume 2 protocol, beside a device
 * path on the same handle. The protocol's functions are lambdas without captures that get back to
 * their object through the pointer stored next to the protocol table. Whole-file and section reads
 * both look the file up by GUID and end in the same copy step. The object has to outlive the
 * installation, because the installed pointers lead into its own members.
 */
#include "devices/firmware_volume.h"

#include "devices/driver_binding.h"

#include <cstring>

namespace simvm::devices {

// The cast works because the protocol is the first member of Table, so both share one address. It
// holds only for the installed table, not for a copy of the protocol structure.
FirmwareVolume& FirmwareVolume::Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol) {
    return *reinterpret_cast<const Table*>(protocol)->self;
}

FirmwareVolume::FirmwareVolume(dxe::DxeCore& core, const EFI_GUID& volume,
                               std::vector<FirmwareVolumeFile> files)
    : core_(core), path_(Path({FvNode(volume)})), files_(std::move(files)) {
    table_.self = this;
    auto unsupported_attributes = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*)
                                      EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.GetVolumeAttributes = unsupported_attributes;
    table_.protocol.SetVolumeAttributes = unsupported_attributes;
    table_.protocol.ReadFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                  VOID** buffer, UINTN* size, EFI_FV_FILETYPE* type,
                                  EFI_FV_FILE_ATTRIBUTES* attributes, UINT32* authentication)
                                   EFIAPI -> EFI_STATUS {
        const FirmwareVolume& self = Of(This);
        const FirmwareVolumeFile* file = self.Find(name);
        // Find also returns nothing for a null name, and that answer wins: EFI_NOT_FOUND comes
        // back even if other arguments are null as well.
        if (file == nullptr || size == nullptr || type == nullptr || attributes == nullptr ||
            authentication == nullptr) {
            return file == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
        }
        *type = file->type;
        *attributes = 0;
        *authentication = 0;
        // A null buffer asks for the size alone, while a buffer that points to a null pointer
        // makes Hand allocate.
        if (buffer == nullptr) {
            *size = file->pe32.size();
            return EFI_SUCCESS;
        }
        return self.Hand(file->pe32, buffer, size);
    };
    table_.protocol.ReadSection = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* name,
                                     EFI_SECTION_TYPE section, UINTN instance, VOID** buffer, UINTN* size,
                                     UINT32* authentication) EFIAPI -> EFI_STATUS {
        FirmwareVolume& self = const_cast<FirmwareVolume&>(Of(This));
        ++self.section_reads_;
        const EFI_STATUS status = self.ReadSection(name, section, instance, buffer, size, authentication);
        // Logged after the read so that the entry carries its status; failed reads are logged too.
        self.section_log_.push_back({name != nullptr ? *name : EFI_GUID{}, section, instance, status});
        return status;
    };
    table_.protocol.WriteFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, UINT32, VOID*)
                                    EFIAPI -> EFI_STATUS { return EFI_WRITE_PROTECTED; };
    // Enumeration ends at once, so files can be reached only by a name the caller already knows.
    table_.protocol.GetNextFile = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                                     EFI_FV_FILE_ATTRIBUTES*, UINTN*)
                                      EFIAPI -> EFI_STATUS { return EFI_NOT_FOUND; };
    table_.protocol.GetInfo = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    table_.protocol.SetInfo = [](const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    // handle_ is still null here; the first install fills it in and the second adds its protocol
    // to the same handle.
    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    MustInstall(core_, &handle_, gEfiFirmwareVolume2ProtocolGuid, &table_.protocol);
}

FirmwareVolume::~FirmwareVolume() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiFirmwareVolume2ProtocolGuid, &table_.protocol);
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

const FirmwareVolumeFile* FirmwareVolume::Find(const EFI_GUID* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto& file : files_) {
        if (std::memcmp(&file.name, name, sizeof(EFI_GUID)) == 0) {
            return &file;
        }
    }
    return nullptr;
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* name, EFI_SECTION_TYPE section, UINTN instance,
                                       VOID** buffer, UINTN* size, UINT32* authentication) const {
    const FirmwareVolumeFile* file = Find(name);
    if (file == nullptr) {
        return EFI_NOT_FOUND;
    }
    const std::vector<std::uint8_t>* data = nullptr;
    // The image is served ahead of the failure check, so injected failures do not touch it. An
    // empty image falls through to the further sections.
    if (section == EFI_SECTION_PE32 && instance == 0 && !file->pe32.empty()) {
        data = &file->pe32;
    } else {
        if (section_failure_ != EFI_SUCCESS) {
            return section_failure_;
        }
        UINTN seen = 0;
        for (const auto& candidate : file->sections) {
            // seen advances only on sections of the wanted type. With RAW, PE32, RAW and instance
            // 1, the first RAW raises seen to 1, the PE32 is passed over and the last RAW matches.
            if (candidate.type == section && seen++ == instance) {
                data = &candidate.data;
                break;
            }
        }
    }
    if (data == nullptr) {
        return EFI_NOT_FOUND;
    }
    if (buffer == nullptr || size == nullptr || authentication == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    *authentication = 0;
    return Hand(*data, buffer, size);
}

// The data into the caller's buffer (*size bytes), or into new pool memory when *buffer is NULL.
EFI_STATUS FirmwareVolume::Hand(const std::vector<std::uint8_t>& data, VOID** buffer, UINTN* size) const {
    // *size is not read in this case, and the allocated pool memory is the caller's to free.
    if (*buffer == nullptr) {
        if (core_.AllocatePool(EfiBootServicesData, data.size(), buffer) != EFI_SUCCESS) {
            return EFI_OUT_OF_RESOURCES;
        }
    } else if (*size < data.size()) {
        // The buffer is filled as far as it goes: with 100 bytes of data and room for 40, the
        // first 40 are copied, *size becomes 100 and the caller gets a warning status.
        std::memcpy(*buffer, data.data(), *size);
        *size = data.size();
        return EFI_WARN_BUFFER_TOO_SMALL;
    }
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) {
        std::memcpy(*buffer, data.data(), data.size());
    }
    *size = data.size();
    return EFI_SUCCESS;
}

} // namespace simvm::devices
