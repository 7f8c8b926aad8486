// The size of a device path that the stand-ins read from callers and stores: the path is walked node by node
// within a byte limit, so that a malformed or unterminated path is refused instead of being read past.
#pragma once

#include "Protocol/DevicePath.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace simvm::dxe {

// The most bytes a device path handed to a stand-in may take.
inline constexpr std::size_t kMaxDevicePathBytes = 0x10000;

// The bytes of the path up to and including its end-of-entire-path node, reading at most `available` bytes;
// nothing when a node is shorter than its header or runs past `available`, or no end node comes before it.
inline std::optional<std::size_t> BoundedDevicePathSize(const std::uint8_t* path,
                                                        std::size_t available = kMaxDevicePathBytes) {
    std::size_t at = 0;
    while (at + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= available) {
        const std::size_t length = path[at + 2] | (std::size_t{path[at + 3]} << 8);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || length > available - at) {
            return std::nullopt;
        }
        const bool end = path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
        at += length;
        if (end) {
            return at;
        }
    }
    return std::nullopt;
}

} // namespace simvm::dxe
