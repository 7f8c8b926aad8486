// Builds device paths node by node for the tests.
#pragma once

#include "Protocol/DevicePath.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace simvm::devpath::testing {

// Collects nodes in one byte vector through chained calls. The bytes are packed without padding,
// so a node with an odd data size leaves the next one unaligned.
class PathBuilder {
public:
    PathBuilder& Node(std::uint8_t type, std::uint8_t sub_type, std::vector<std::uint8_t> data = {}) {
        // The length covers the 4-byte header, so two data bytes give 6. Data beyond 65531 bytes
        // does not fit the 16-bit field.
        auto length = static_cast<std::uint16_t>(4 + data.size());
        bytes_.insert(bytes_.end(), {type, sub_type, static_cast<std::uint8_t>(length),
                                     static_cast<std::uint8_t>(length >> 8)});
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    PathBuilder& EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }
    // The finished path, ended by the end-of-path node.
    std::vector<std::uint8_t> End() const {
        // Working on a copy keeps the builder open: End can be called again or more nodes added.
        auto bytes = bytes_;
        bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
        return bytes;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Low byte first: Le(0x0A03, 4) gives 03 0A 00 00. At most 8 bytes, since a shift by 64 is
// undefined.
inline std::vector<std::uint8_t> Le(std::uint64_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Widens ASCII to 16-bit units and adds the terminator: "ab" becomes 6 bytes.
inline std::vector<std::uint8_t> Wide(const char* text) {
    std::vector<std::uint8_t> out;
    for (; *text; ++text) {
        out.insert(out.end(), {static_cast<std::uint8_t>(*text), 0});
    }
    out.insert(out.end(), {0, 0});
    return out;
}

inline std::vector<std::uint8_t> GuidBytes(std::uint8_t first) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 16; ++i) {
        out.push_back(static_cast<std::uint8_t>(first + i));
    }
    return out;
}

// Only a view: the vector must outlive the pointer and must not grow meanwhile.
inline const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

} // namespace simvm::devpath::testing
