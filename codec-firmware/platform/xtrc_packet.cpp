// Trace packets on a stimulus port, as bursts of two or four words.
#include <cstring>

#include "hal_memory.h"
#include "xtrc.h"

namespace {

constexpr uint32_t BURST_BYTES = 16;
constexpr uint32_t HEADER_BYTES = 8;
constexpr uint32_t MAX_PREFIX = 16;
constexpr uint32_t PACKET_TAG = 0x30 | (0x01 << 8);
constexpr uint32_t LENGTH_MASK = 0xFFFFFF;
constexpr uint32_t PADDING_SHIFT = 24;

struct Offsets {
    uint32_t first; // data with marker and timestamp
    uint32_t data;  // data with timestamp
    uint32_t flag;  // flag with timestamp
};

Offsets OffsetsFor(uint32_t flags) {
    const uint32_t timing = flags & XTRC_FLAG_GUARANTEED; // cleared bit 7: guaranteed
    return Offsets{(XTRC_OFFSET_DATA & ~(XTRC_OFFSET_NO_TIMESTAMP | XTRC_OFFSET_NO_MARKER)) & ~timing,
                   (XTRC_OFFSET_DATA & ~XTRC_OFFSET_NO_TIMESTAMP) & ~timing, XTRC_OFFSET_FLAG_TS & ~timing};
}

// One 16-byte burst of up to 16 bytes (zero-filled), merged into whole words.
void Burst(uint32_t address, const uint8_t* bytes, uint32_t count) {
    uint32_t words[4] = {};
    std::memcpy(words, bytes, count < BURST_BYTES ? count : BURST_BYTES);
    hal_reg_write_burst(address, words, 4);
}

// The bytes as bursts: the first with a marker, the rest without.
void Bursts(uint32_t port, const Offsets& offsets, bool marker, const uint8_t* bytes, uint32_t count) {
    for (uint32_t at = 0; at < count; at += BURST_BYTES) {
        Burst(port + (marker && at == 0 ? offsets.first : offsets.data), bytes + at, count - at);
    }
}

void EndFlag(uint32_t port, const Offsets& offsets) {
    const uint32_t words[2] = {0, 0};
    hal_reg_write_burst(port + offsets.flag, words, 2);
}

} // namespace

void QuarnXtrc_SendPacket(uint32_t port, uint32_t flags, uint32_t entityType, uint32_t entityId,
                          uint32_t payloadLength, const void* payload, uint32_t prefixLength,
                          const void* prefix) {
    if (QuarnXtrc_ClientState() == 0 || port == 0 || prefixLength > MAX_PREFIX ||
        payloadLength > LENGTH_MASK) {
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(payload);
    // The first part takes the payload bytes up to a 16-byte boundary; the padding makes the staging end
    // there, so that the rest goes out straight from the payload.
    uint32_t first = static_cast<uint32_t>(
        (BURST_BYTES - (reinterpret_cast<uintptr_t>(bytes) % BURST_BYTES)) % BURST_BYTES);
    first = first < payloadLength ? first : payloadLength;
    uint32_t padding = (HEADER_BYTES - first - prefixLength) % BURST_BYTES;
    const uint32_t rest = payloadLength - first;
    if (rest > 0 && padding >= rest) {
        padding -= rest;
        first = payloadLength;
    }
    alignas(16) uint8_t staging[HEADER_BYTES + 15 + MAX_PREFIX + 2 * BURST_BYTES] = {};
    const uint32_t header = PACKET_TAG | (entityType & 0xFF) << 16 | (entityId & 0xFF) << 24;
    const uint32_t length = ((prefixLength + payloadLength) & LENGTH_MASK) | padding << PADDING_SHIFT;
    std::memcpy(staging, &header, 4);
    std::memcpy(staging + 4, &length, 4);
    uint32_t size = HEADER_BYTES + padding;
    if (prefixLength != 0) {
        std::memcpy(staging + size, prefix, prefixLength);
        size += prefixLength;
    }
    if (first != 0) {
        std::memcpy(staging + size, bytes, first);
        size += first;
    }
    const Offsets offsets = OffsetsFor(flags);
    Bursts(port, offsets, true, staging, size);
    Bursts(port, offsets, false, bytes + first, payloadLength - first);
    EndFlag(port, offsets);
}

void QuarnXtrc_SendRaw(uint32_t port, uint32_t flags, uint32_t length, const void* bytes) {
    if (QuarnXtrc_ClientState() == 0 || port == 0) {
        return;
    }
    const Offsets offsets = OffsetsFor(flags);
    Bursts(port, offsets, true, static_cast<const uint8_t*>(bytes), length);
    EndFlag(port, offsets);
}
