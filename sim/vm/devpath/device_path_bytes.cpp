/*
 * Measures a device path by walking its nodes, and copies bytes into pool memory.
 */
#include "devpath/device_path_bytes.h"

#include "dxe/dxe_core.h"

#include <cstring>

namespace simvm::devpath {

std::optional<std::size_t> PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
    std::size_t size = 0;
    for (const auto* node = path;; node = NextNode(node)) {
        unsigned length = NodeLength(node);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return std::nullopt;
        }
        // The end node counts too: a 12-byte ACPI node and the 4-byte end give 16.
        size += length;
        if (IsEndEntire(node)) {
            return size;
        }
    }
}

void* PoolCopy(std::span<const std::uint8_t> bytes) {
    void* buffer = nullptr;
    if (dxe::DxeCore::Current().AllocatePool(EfiBootServicesData, bytes.size(), &buffer) != EFI_SUCCESS) {
        return nullptr;
    }
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size());
    }
    return buffer;
}

} // namespace simvm::devpath
