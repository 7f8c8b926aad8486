// gBS->LoadImage of the DXE core stand-in: where the image comes from (the caller's buffer, or the device its
// path names: a firmware volume file, a file of a simple file system, a load file) and what it is (one of our
// modules as a shared object, a PE32+ image, or a PE32+ stub naming one of our modules).
#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"
#include "host_file.h"
#include "dxe/image_record.h"
#include "dxe/locate_device_path.h"
#include "dxe/pe_image.h"

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/SimpleFileSystem.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <elf.h>

namespace simvm::dxe {

namespace {

// Subsystem values of the PE optional header. LoadPeImage refuses every other value and picks the
// memory type of the image's code by them.
constexpr std::uint16_t kSubsystemApplication = 10;
constexpr std::uint16_t kSubsystemBootDriver = 11;
constexpr std::uint16_t kSubsystemRuntimeDriver = 12;

// Copies the path, end node included, so that callers can keep it and move through it. The result
// is empty when no size can be found for the path, which LoadImage takes as an invalid parameter.
std::vector<std::uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
    const auto size = BoundedDevicePathSize(bytes);
    return size ? std::vector<std::uint8_t>(bytes, bytes + *size) : std::vector<std::uint8_t>{};
}

// The handle LocateDevicePath finds for `protocol` on `path`, and the rest of the path.
EFI_HANDLE Locate(const EFI_GUID& protocol, std::vector<std::uint8_t>& path,
                  std::vector<std::uint8_t>* rest) {
    // The service moves cursor along inside path's own bytes, to the first node the found handle
    // does not cover; rest gets a copy from there. On failure rest is left as it was.
    auto* cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    EFI_HANDLE handle = nullptr;
    if (LocateDevicePathService(const_cast<EFI_GUID*>(&protocol), &cursor, &handle) != EFI_SUCCESS) {
        return nullptr;
    }
    *rest = PathBytes(cursor);
    return handle;
}

std::size_t NodeLength(const std::uint8_t* node) {
    // The length is stored low byte first and includes the 4-byte node header: bytes 0x14 0x00
    // give 20.
    return node[2] | (std::size_t{node[3]} << 8);
}

EFI_STATUS ReadFromFirmwareVolume(DxeCore& core, EFI_HANDLE volume, const std::vector<std::uint8_t>& rest,
                                  std::vector<std::uint8_t>* out) {
    // 24 bytes are the smallest usable rest: a file node of 20 (4 of header, 16 of GUID) and an
    // end node of 4. The size test comes first because the others index into rest.
    if (rest.size() < 24 || rest[0] != MEDIA_DEVICE_PATH || rest[1] != MEDIA_PIWG_FW_FILE_DP ||
        NodeLength(&rest[0]) < 20) {
        return EFI_NOT_FOUND;
    }
    void* interface = nullptr;
    core.HandleProtocol(volume, gEfiFirmwareVolume2ProtocolGuid, &interface);
    auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
    EFI_GUID name;
    std::memcpy(&name, &rest[4], sizeof name);
    void* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    // A null buffer asks ReadSection to allocate the section from pool, hence the FreePool below
    // once the bytes are copied. A failure of any kind is reported as EFI_NOT_FOUND.
    const EFI_STATUS status =
        fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buffer, &size, &authentication);
    if (status != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    out->assign(bytes, bytes + size);
    core.FreePool(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS ReadFromFileSystem(DxeCore& core, EFI_HANDLE volume, const std::vector<std::uint8_t>& rest,
                              std::vector<std::uint8_t>* out) {
    void* interface = nullptr;
    core.HandleProtocol(volume, gEfiSimpleFileSystemProtocolGuid, &interface);
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    EFI_FILE_PROTOCOL* file = nullptr;
    if (fs->OpenVolume(fs, &file) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
    }
    // Every remaining node must be a file path; each opens relative to the one before.
    bool any = false;
    // Walks the nodes up to the end node; at + 4 keeps the header inside rest. Length 6 is a
    // header and one CHAR16, and refusing less also means that each round moves forward.
    for (std::size_t at = 0; at + 4 <= rest.size() && rest[at] != END_DEVICE_PATH_TYPE;) {
        const std::size_t length = NodeLength(&rest[at]);
        if (rest[at] != MEDIA_DEVICE_PATH || rest[at + 1] != MEDIA_FILEPATH_DP || length < 6) {
            file->Close(file);
            return EFI_NOT_FOUND;
        }
        // The name need not fill its node, so it is cut at the first NUL: a node of length 14
        // holds 5 characters, and "boot" with its NUL becomes a name of 4.
        std::u16string name((length - 4) / 2, u'\0');
        std::memcpy(name.data(), &rest[at + 4], name.size() * 2);
        name.resize(std::char_traits<char16_t>::length(name.c_str()));
        EFI_FILE_PROTOCOL* next = nullptr;
        const EFI_STATUS status = file->Open(file, &next, name.data(), EFI_FILE_MODE_READ, 0);
        // The parent is closed before the status is looked at, so a failed Open leaves no file
        // open and a good one leaves only next.
        file->Close(file);
        if (status != EFI_SUCCESS) {
            return EFI_NOT_FOUND;
        }
        file = next;
        any = true;
        at += length;
    }
    // The buffer has room for the fixed part of EFI_FILE_INFO and a file name. If the information
    // needs more than 1024 bytes, GetInfo fails and the file counts as not found.
    std::vector<std::uint8_t> info(1024);
    UINTN info_size = info.size();
    // Without a single file node, file is still the volume's root, which is no image; a directory
    // reached by name is refused as well.
    if (!any ||
        file->GetInfo(file, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &info_size, info.data()) !=
            EFI_SUCCESS ||
        (reinterpret_cast<EFI_FILE_INFO*>(info.data())->Attribute & EFI_FILE_DIRECTORY)) {
        file->Close(file);
        return EFI_NOT_FOUND;
    }
    // FileSize sets the room for the read, and the size that Read gives back then trims the result
    // to the bytes really delivered.
    out->resize(reinterpret_cast<EFI_FILE_INFO*>(info.data())->FileSize);
    UINTN size = out->size();
    const EFI_STATUS status = file->Read(file, &size, out->data());
    file->Close(file);
    if (status != EFI_SUCCESS) {
        return EFI_DEVICE_ERROR;
    }
    out->resize(size);
    return EFI_SUCCESS;
}

EFI_STATUS ReadFromLoadFile(DxeCore& core, EFI_HANDLE device, std::vector<std::uint8_t>& rest,
                            bool boot_policy, std::vector<std::uint8_t>* out) {
    void* interface = nullptr;
    core.HandleProtocol(device, gEfiLoadFileProtocolGuid, &interface);
    auto* load_file = static_cast<EFI_LOAD_FILE_PROTOCOL*>(interface);
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest.data());
    UINTN size = 0;
    // First of two calls: without a buffer, EFI_BUFFER_TOO_SMALL is the one useful answer, as it
    // brings the size needed. Success here delivers no data and so becomes EFI_NOT_FOUND; other
    // errors go back to the caller unchanged.
    EFI_STATUS status = load_file->LoadFile(load_file, path, boot_policy ? TRUE : FALSE, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
    }
    out->resize(size);
    status = load_file->LoadFile(load_file, path, boot_policy ? TRUE : FALSE, &size, out->data());
    if (status != EFI_SUCCESS) {
        return status;
    }
    out->resize(size);
    return EFI_SUCCESS;
}

} // namespace

// Finds the device and the bytes first, then lets the leading signature choose between
// LoadElfImage and LoadPeImage. A caller's buffer wins over the path, which then serves only to
// fill in the loaded image's device and file path.
EFI_STATUS DxeCore::LoadImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path,
                              const void* source, UINTN source_size, EFI_HANDLE* image, bool boot_policy) {
    // Every return goes through finish, so load_image_calls_ has an entry for refused calls too.
    auto finish = [&](EFI_STATUS status, const std::vector<std::uint8_t>& path) {
        load_image_calls_.push_back({path, source != nullptr, status});
        return status;
    };
    if (image == nullptr || !IsHandle(parent)) {
        return finish(EFI_INVALID_PARAMETER, {});
    }
    *image = nullptr;
    std::vector<std::uint8_t> path;
    if (file_path != nullptr) {
        path = PathBytes(file_path);
        if (path.empty()) {
            return finish(EFI_INVALID_PARAMETER, {});
        }
    }
    // The device the path reaches and the rest of the path: the loaded image's device handle and file path.
    std::vector<std::uint8_t> rest = path;
    // Without a device on the path, the image keeps a null device handle and the whole path as its
    // file path.
    EFI_HANDLE device = path.empty() ? nullptr : Locate(gEfiDevicePathProtocolGuid, path, &rest);
    if (device == nullptr) {
        rest = path;
    }
    std::vector<std::uint8_t> read;
    if (source == nullptr) {
        if (path.empty()) {
            return finish(EFI_NOT_FOUND, path);
        }
        // The protocols are tried in a fixed order, and the first one found on the path decides:
        // if its read fails, the next is not tried. With none of them on the path the status stays
        // EFI_NOT_FOUND.
        EFI_STATUS status = EFI_NOT_FOUND;
        std::vector<std::uint8_t> after;
        if (EFI_HANDLE fv = Locate(gEfiFirmwareVolume2ProtocolGuid, path, &after)) {
            status = ReadFromFirmwareVolume(*this, fv, after, &read);
            device = fv;
        } else if (EFI_HANDLE volume = Locate(gEfiSimpleFileSystemProtocolGuid, path, &after)) {
            status = ReadFromFileSystem(*this, volume, after, &read);
            device = volume;
        } else if (EFI_HANDLE loader = Locate(gEfiLoadFileProtocolGuid, path, &after)) {
            status = ReadFromLoadFile(*this, loader, after, boot_policy, &read);
            device = loader;
        }
        if (status != EFI_SUCCESS) {
            return finish(status, path);
        }
        // Device and file path must belong together, so rest now counts from the handle that
        // supplied the file, not from the one found above.
        rest = after;
        source = read.data();
        source_size = read.size();
    }
    // Stays EFI_LOAD_ERROR when the bytes begin with neither signature. The size tests come first,
    // so a very short source is not read past its end.
    EFI_STATUS status = EFI_LOAD_ERROR;
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    if (source_size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0) {
        status = LoadElfImage(
            parent, rest.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest.data()), source,
            source_size, image);
    } else if (source_size >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
        status = LoadPeImage(
            parent, rest.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(rest.data()), source,
            source_size, image);
    }
    if (status != EFI_SUCCESS) {
        return finish(status, path);
    }
    // The loaders are not told the device, so it is filled in here, once the image has a handle.
    if (Image* img = FindImage(*image)) {
        img->loaded.DeviceHandle = device;
    }
    // Asked only after the load, so *image stays set and the caller holds a valid handle along
    // with the error.
    if (security_violation_ && security_violation_(path)) {
        return finish(EFI_SECURITY_VIOLATION, path); // loaded, but not to be started
    }
    return finish(EFI_SUCCESS, path);
}

EFI_STATUS DxeCore::LoadPeImage(EFI_HANDLE parent, const EFI_DEVICE_PATH_PROTOCOL* file_path,
                                const void* source, UINTN source_size, EFI_HANDLE* image) {
    const std::span<const std::uint8_t> file(static_cast<const std::uint8_t*>(source), source_size);
    const auto info = ParsePeImage(file);
    if (!info) {
        return EFI_LOAD_ERROR;
    }
    if (info->machine != kPeMachineX64 || info->magic != kPe32PlusMagic) {
        return EFI_UNSUPPORTED; // an image for another processor or for 32-bit firmware
    }
    if (info->subsystem != kSubsystemApplication && info->subsystem != kSubsystemBootDriver &&
        info->subsystem != kSubsystemRuntimeDriver) {
        return EFI_UNSUPPORTED;
    }
    // A stub has to pass the machine and subsystem checks above like any other image. The shared
    // object it names is then loaded in its place, with the stub's parent and path.
    if (const auto module = PeStubModule(file, *info)) {
        const auto object = ReadHostFile(*module);
        if (object.empty()) {
            return EFI_NOT_FOUND;
        }
        // The module is known by its file's name up to the first dot ("FrontMenu" for FrontMenu.so).
        std::string name = module->substr(module->find_last_of('/') + 1);
        // Without a slash in the path, npos + 1 wraps to 0 and the whole string is kept; without a
        // dot, substr takes everything to the end.
        name = name.substr(0, name.find('.'));
        return LoadElfImage(parent, file_path, object.data(), object.size(), image, name);
    }
    // Tested only after the stub case, so a stub may do without an entry point. For a real image,
    // offset 0 would be its own headers.
    if (info->entry == 0) {
        return EFI_LOAD_ERROR;
    }
    // Fresh anonymous pages read as zero. They are writable for laying out the image and
    // executable because it runs in place.
    void* memory = mmap(nullptr, info->size_of_image, PROT_READ | PROT_WRITE | PROT_EXEC,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return EFI_OUT_OF_RESOURCES;
    }
    // From here the record owns the mapping: if the layout fails below, its destructor unmaps the
    // pages.
    auto img = std::make_unique<Image>();
    img->pe_memory = memory;
    img->pe_size = info->size_of_image;
    const auto base = reinterpret_cast<std::uint64_t>(memory);
    if (!LayOutPeImage(file, *info,
                       std::span<std::uint8_t>(static_cast<std::uint8_t*>(memory), info->size_of_image),
                       base)) {
        return EFI_LOAD_ERROR;
    }
    // The entry in the header is an offset from the image base, so 0x1000 means 0x1000 bytes into
    // the mapping.
    img->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base + info->entry);
    // The last branch can only be a runtime driver, as other subsystems were refused above.
    const EFI_MEMORY_TYPE code_type = info->subsystem == kSubsystemApplication  ? EfiLoaderCode
                                      : info->subsystem == kSubsystemBootDriver ? EfiBootServicesCode
                                                                                : EfiRuntimeServicesCode;
    *image = AddImage(std::move(img), parent,
                      file_path != nullptr ? PathBytes(file_path) : std::vector<std::uint8_t>{}, memory,
                      info->size_of_image, code_type);
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
