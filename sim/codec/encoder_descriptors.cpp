/*
 * Resolves a buffer port to its descriptor window and copies bytes between the caller and
 * simulated memory. Both read and write go through access, which makes every check and returns a
 * host pointer, or null after recording a violation under the unit's name. The window queries
 * record nothing.
 */
#include "encoder_descriptors.h"

#include <cstdio>
#include <cstring>

#include "core_register_block.h"

namespace codecsim {

namespace {

WindowGroupId GroupOf(uint32_t port) {
    return port == 0 ? WindowGroupId::Reader : port == 1 ? WindowGroupId::Stream : WindowGroupId::Pixel;
}

} // namespace

std::string BufferPort::name() const {
    char text[64];
    std::snprintf(text, sizeof text, "port %u buffer %u sub %u mode %u", port, buffer, sub, mode);
    return text;
}

std::optional<Window> EncoderMemory::window(const BufferPort& port) const {
    return core_.windows(GroupOf(port.port)).find(port.id());
}

bool EncoderMemory::present(const BufferPort& port) const {
    const auto w = window(port);
    return w && w->size != 0;
}

uint32_t EncoderMemory::limit(const BufferPort& port) const {
    const auto w = window(port);
    return w ? w->size : 0;
}

void EncoderMemory::error(const std::string& text) {
    core_.add_violation(unit_ + ": " + text);
}

// The checks run from descriptor to memory, so the first one that fails names the cause and just
// one violation is recorded per refused access.
uint8_t* EncoderMemory::access(const BufferPort& port, uint32_t offset, uint32_t length, const char* what) {
    const auto w = window(port);
    char text[200];
    if (!w || w->size == 0) {
        std::snprintf(text, sizeof text, "%s through %s, which is not described", what, port.name().c_str());
        error(text);
        return nullptr;
    }
    if ((w->base & 0xFFu) != 0) {
        std::snprintf(text, sizeof text, "%s through %s at 0x%08x, which is not 256-byte aligned", what,
                      port.name().c_str(), w->base);
        error(text);
        return nullptr;
    }
    // The sum is made in 64 bits: offset 0xFFFFFFFC with length 8 gives 0x100000004 and is
    // refused, where 32 bits would wrap to 4 and pass.
    if (uint64_t{offset} + length > w->size) {
        std::snprintf(text, sizeof text, "%s of %u bytes at +0x%x through %s passes its limit 0x%x", what,
                      length, offset, port.name().c_str(), w->size);
        error(text);
        return nullptr;
    }
    const uint64_t address = uint64_t{w->base} + offset;
    Machine& machine = core_.machine();
    // The end may equal 4 GiB, as the last byte is then 0xFFFFFFFF. An access of length 0 still
    // probes one byte, so its address must be backed too.
    if (address + length > 0x100000000ull ||
        !machine.memory().is_backed(static_cast<uint32_t>(address), length == 0 ? 1 : length)) {
        std::snprintf(text, sizeof text, "%s of %u bytes at 0x%08llx through %s is outside backed memory",
                      what, length, static_cast<unsigned long long>(address), port.name().c_str());
        error(text);
        return nullptr;
    }
    return static_cast<uint8_t*>(*machine.memory().pointer(static_cast<uint32_t>(address)));
}

bool EncoderMemory::read(const BufferPort& port, uint32_t offset, void* data, uint32_t length) {
    uint8_t* at = access(port, offset, length, "read");
    if (at == nullptr) {
        return false;
    }
    std::memcpy(data, at, length);
    return true;
}

bool EncoderMemory::write(const BufferPort& port, uint32_t offset, const void* data, uint32_t length) {
    uint8_t* at = access(port, offset, length, "write");
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, data, length);
    return true;
}

} // namespace codecsim
