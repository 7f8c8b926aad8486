// Bit packer for the packed tables the hardware reads: values are appended most significant bit first.
#pragma once

#include <cstdint>

// Appends `count` values of `bitsPerValue` bits (1..32) each, every value ANDed with `mask`, to `words`.
// `wordIndex` and `bitPosition` say where the next bit goes; the caller keeps them between calls. A word
// that is being filled holds its bits right-aligned until it is complete.
void QuarnBitPack(uint32_t* words, const uint32_t* values, int16_t* wordIndex, int16_t* bitPosition,
                  uint32_t bitsPerValue, uint32_t count, uint32_t mask);
