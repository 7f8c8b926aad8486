// How the encoder units reach memory: through the buffer descriptors the firmware wrote, a window
// named by port, buffer, sub-field and mode (the control word: port bits 0-3, buffer 4-7, sub-field
// 8-11, mode 12-15). Port 0 is described in the reader group, port 1 in the stream group, ports 2 and
// above in the pixel group. A size of 0x10000000 or more is an unbounded window; base 0 with size 0 an
// empty one.
//
// Every access is checked: a descriptor that is missing, not 256-byte aligned, or an access past its
// limit or outside backed memory is a model error, recorded as a violation of the core and refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "buffer_windows.h"

namespace codecsim {

class CoreRegisterBlock;

struct BufferPort {
    uint32_t port;
    uint32_t buffer;
    uint32_t sub = 0;
    uint32_t mode = 0;
    uint32_t id() const { return (port & 0xF) | (buffer & 0xF) << 4 | (sub & 0xF) << 8 | (mode & 0xF) << 12; }
    std::string name() const;
};

inline constexpr uint32_t UNBOUNDED_WINDOW = 0x10000000u;

// The halves of a size or stride register (width | height << 16, luma | chroma << 16).
inline constexpr uint32_t Low16(uint32_t v) {
    return v & 0xFFFFu;
}
inline constexpr uint32_t High16(uint32_t v) {
    return v >> 16;
}

class EncoderMemory {
public:
    EncoderMemory(CoreRegisterBlock& core, std::string unit) : core_(core), unit_(std::move(unit)) {}

    // The latched window, if any (no error when missing).
    std::optional<Window> window(const BufferPort& port) const;
    bool present(const BufferPort& port) const;
    // The window's byte limit (0 when missing).
    uint32_t limit(const BufferPort& port) const;

    // Reads or writes length bytes at offset inside the window; false (and a model error) when the
    // window is missing, misaligned or the access passes its limit or backed memory.
    bool read(const BufferPort& port, uint32_t offset, void* data, uint32_t length);
    bool write(const BufferPort& port, uint32_t offset, const void* data, uint32_t length);
    bool read_word(const BufferPort& port, uint32_t offset, uint32_t& value) {
        return read(port, offset, &value, 4);
    }

    void error(const std::string& text);

private:
    uint8_t* access(const BufferPort& port, uint32_t offset, uint32_t length, const char* what);

    CoreRegisterBlock& core_;
    std::string unit_;
};

} // namespace codecsim
