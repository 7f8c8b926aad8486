/*
 * Finds the handle whose device path is the longest prefix of a given path. The searched path and
 * the candidates' own paths are first measured up to their first end node, then compared at node
 * boundaries, and on success the caller's path pointer is moved past the matched part.
 * InstallLocateDevicePath has to run after DxeCore::BuildTables, which writes its own entry to the
 * same slot.
 */
#include "dxe/locate_device_path.h"

#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"

#include <cstring>
#include <optional>

namespace simvm::dxe {
namespace {

// The length is little-endian and includes the 4-byte node header: bytes 0x0C 0x01 give 0x10C, or
// 268.
std::size_t NodeLength(const std::uint8_t* node) {
    return node[2] | (std::size_t{node[3]} << 8);
}

bool IsEnd(const std::uint8_t* node) {
    return node[0] == END_DEVICE_PATH_TYPE;
}

// The bytes before the first end node (of the whole path or of its first instance), or nothing when a node is
// malformed or the path runs past the limit.
std::optional<std::size_t> FirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
    std::size_t at = 0;
    while (at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathBytes) {
        const std::size_t length = NodeLength(bytes + at);
        // A length of zero would also keep the loop from advancing.
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return std::nullopt;
        }
        if (IsEnd(bytes + at)) {
            return at;
        }
        at += length;
    }
    return std::nullopt;
}

} // namespace

EFI_STATUS EFIAPI LocateDevicePathService(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                          EFI_HANDLE* device) {
    if (protocol == nullptr || device_path == nullptr || *device_path == nullptr || device == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const auto wanted = FirstInstanceSize(*device_path);
    if (!wanted) {
        return EFI_INVALID_PARAMETER;
    }
    DxeCore& core = DxeCore::Current();
    const auto* target = reinterpret_cast<const std::uint8_t*>(*device_path);
    EFI_HANDLE best = nullptr;
    std::size_t best_size = 0;
    for (EFI_HANDLE handle : core.HandlesWith(*protocol)) {
        void* interface = nullptr;
        if (core.HandleProtocol(handle, gEfiDevicePathProtocolGuid, &interface) != EFI_SUCCESS ||
            interface == nullptr) {
            continue;
        }
        const auto size = FirstInstanceSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface));
        // On equal sizes the first handle found stays. While best is null a size of zero is
        // accepted too, so a handle with an empty path serves as the last resort.
        if (!size || *size > *wanted || (best != nullptr && *size <= best_size)) {
            continue;
        }
        // A prefix only counts at a node boundary of the searched path.
        std::size_t at = 0;
        // These lengths were checked when wanted was measured, and *size does not exceed it, so
        // the walk advances and ends.
        while (at < *size) {
            at += NodeLength(target + at);
        }
        if (at == *size && std::memcmp(interface, target, *size) == 0) {
            best = handle;
            best_size = *size;
        }
    }
    if (best == nullptr) {
        return EFI_NOT_FOUND;
    }
    *device = best;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<std::uint8_t*>(target) + best_size);
    return EFI_SUCCESS;
}

void InstallLocateDevicePath(DxeCore& core) {
    core.BootServices()->LocateDevicePath = LocateDevicePathService;
}

} // namespace simvm::dxe
