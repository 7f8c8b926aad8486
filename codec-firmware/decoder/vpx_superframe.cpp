/*
 * Recognises a VP9 superframe from the last byte of an input and reads the sub-frame sizes from
 * the index before it, reporting a status and never reading outside the given tail.
 */
#include "vpx_superframe.h"

#include <cstring>

VpxSuperframeStatus vpxDec_ParseSuperframeIndex(const uint8_t* tail, uint32_t length, uint32_t filledLength,
                                                VpxSuperframeIndex* index) {
    std::memset(index, 0, sizeof *index);
    if (length == 0 || tail == nullptr || length > filledLength) {
        return VpxSuperframeStatus::NotSuperframe;
    }
    const uint8_t marker = tail[length - 1];
    if ((marker & 0xE0u) != 0xC0u) {
        return VpxSuperframeStatus::NotSuperframe;
    }
    const uint32_t frames = (marker & 7u) + 1;
    const uint32_t bytes = ((marker >> 3) & 3u) + 1;
    const uint32_t indexSize = frames * bytes + 2;
    // Stored before the length check, so a caller still learns the announced size on IndexInvalid.
    // Marker 0xC9 means 2 frames with 2 bytes per size, so 6 bytes.
    index->frames = frames;
    index->bytesPerSize = bytes;
    index->indexSize = indexSize;
    if (length < indexSize) {
        return VpxSuperframeStatus::IndexInvalid;
    }
    const uint8_t* p = tail + (length - indexSize);
    if (p[0] != marker) {
        return VpxSuperframeStatus::MarkersDiffer;
    }
    ++p;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t size = 0;
        for (uint32_t b = 0; b < bytes; ++b) {
            // Bytes 0x34 0x12 give 0x1234.
            size |= static_cast<uint32_t>(*p++) << (8 * b);
        }
        index->sizes[i] = size;
        sum += size;
    }
    if (uint64_t{indexSize} + sum > filledLength) {
        return VpxSuperframeStatus::SizesTooLarge;
    }
    return VpxSuperframeStatus::Superframe;
}
