#include "quarn_bitpack.h"

namespace {

// Shifting a 32-bit word by 32 is undefined in C++; a full shift leaves nothing of the old bits.
constexpr uint32_t ShiftLeft(uint32_t word, uint32_t bits) {
    return bits >= 32 ? 0u : word << bits;
}

constexpr uint32_t ShiftRight(uint32_t word, uint32_t bits) {
    return bits >= 32 ? 0u : word >> bits;
}

} // namespace

void QuarnBitPack(uint32_t* words, const uint32_t* values, int16_t* wordIndex, int16_t* bitPosition,
                  uint32_t bitsPerValue, uint32_t count, uint32_t mask) {
    // A width outside 1..32 has no packing; nothing is written and the cursor stays.
    if (bitsPerValue < 1 || bitsPerValue > 32) {
        return;
    }
    int32_t index = *wordIndex;
    uint32_t position = static_cast<uint32_t>(*bitPosition);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = values[i] & mask;
        const uint32_t free = 32 - position;
        if (free >= bitsPerValue) {
            words[index] = ShiftLeft(words[index], bitsPerValue) + value;
            position += bitsPerValue;
            if (position == 32) {
                ++index;
                position = 0;
            }
        } else {
            const uint32_t spill = bitsPerValue - free;
            words[index] = ShiftLeft(words[index], free) + ShiftRight(value, spill);
            ++index;
            // The high bits of the value left here are shifted out as later values are appended.
            words[index] = value;
            position = spill;
        }
    }
    *wordIndex = static_cast<int16_t>(index);
    *bitPosition = static_cast<int16_t>(position);
}
