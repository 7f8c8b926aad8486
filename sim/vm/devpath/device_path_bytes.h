// Reading device paths as bytes, for the device-path stand-ins. A path is valid when every node up to the end
// of the whole path has a length of at least the 4-byte header; a malformed path is treated as no path at
// all.
#pragma once

#include "Protocol/DevicePath.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace simvm::devpath {

inline unsigned NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return static_cast<unsigned>(node->Length[0]) | (static_cast<unsigned>(node->Length[1]) << 8);
}

inline const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const std::uint8_t*>(node) +
                                                             NodeLength(node));
}

inline bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Bytes of the whole path including its end node, or nothing when a node is shorter than its header (a
// zero-length node would otherwise never let the walk advance).
std::optional<std::size_t> PathSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// Pool memory of the current DXE core (the caller frees it with FreePool), holding a copy of the bytes.
void* PoolCopy(std::span<const std::uint8_t> bytes);

} // namespace simvm::devpath
