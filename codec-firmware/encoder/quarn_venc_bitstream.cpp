/*
 * Writes coded syntax into a caller's buffer, either as plain bits or through a boolean arithmetic
 * coder. The bit writer gathers bits at the top of a 64-bit accumulator and moves them out in
 * whole bytes, adding emulation prevention bytes if asked to. A caller initialises it, puts its
 * bits, aligns and then flushes; until the flush, the last bits exist only in the accumulator.
 * Both writers drop bytes that do not fit and set overflow, but keep counting, so the position
 * still tells how much room was needed.
 */
#include "quarn_venc_bitstream.h"

#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = QUARN_VENC_BITSTREAM_SOURCE;

// Stores one output byte, or drops it (and remembers) when it would pass the buffer's end.
inline void StoreByte(QuarnVencBitWriter* w, uint8_t byte) {
    if (static_cast<uint32_t>(w->cursor - w->start) < w->capacity) {
        *w->cursor = byte;
    } else {
        w->overflow = 1;
    }
    // Moves on even when the byte was dropped, so cursor - start is the full length and may exceed
    // capacity.
    ++w->cursor;
}

// The emulation rule for one accumulator byte b: returns true when b was consumed, false when a 0x03 was
// output in front of it (b is then examined again for the next output byte).
inline bool OutputEscaped(QuarnVencBitWriter* w, uint8_t b) {
    // After two zero bytes a value of 0 to 3 could be read as a start code or an escape: 00 00 01
    // goes out as 00 00 03 01. The inserted 03 breaks the run, so the second look at b lets it
    // through.
    if (w->zeroRun >= 2 && b <= 3) {
        StoreByte(w, 0x03);
        w->zeroRun = 0;
        ++w->epbCount;
        return false;
    }
    StoreByte(w, b);
    w->zeroRun = b == 0 ? w->zeroRun + 1 : 0;
    return true;
}

inline uint8_t TopByte(const QuarnVencBitWriter* w) {
    // The oldest pending bits are at the top, so output always starts there.
    return static_cast<uint8_t>(w->acc >> 56);
}

inline void Consume(QuarnVencBitWriter* w) {
    w->acc <<= 8;
    w->accBits -= 8;
}

// Always produces exactly four output bytes; with emulation prevention fewer than four accumulator bytes
// may leave.
void EmitWord(QuarnVencBitWriter* w) {
    if (w->emulationPrevention == 0) {
        for (int i = 0; i < 4; ++i) {
            StoreByte(w, TopByte(w));
            Consume(w);
        }
    } else {
        // Each pass outputs one byte but may leave the accumulator as it was. With one 03
        // inserted, four passes consume three bytes and accBits falls by 24 instead of 32.
        for (int i = 0; i < 4; ++i) {
            if (OutputEscaped(w, TopByte(w))) {
                Consume(w);
            }
        }
    }
    // Counts output bits, inserted bytes included.
    w->bitsOut += 32;
}

// Keeps room for a 32-bit put: an emit after which the accumulator still holds 32 bits or more (emulation
// bytes were inserted) is followed by another.
inline void MakeRoom(QuarnVencBitWriter* w) {
    // Ends because every emit takes out at least two bytes: after a 03 the next pass must consume.
    // On return at most 31 bits are pending, so a put of 32 still fits in 64.
    while (w->accBits >= 32) {
        EmitWord(w);
    }
}

uint32_t SignificantBits(uint32_t v) {
    uint32_t bits = 0;
    while (v != 0) {
        v >>= 1;
        ++bits;
    }
    return bits;
}

// ue of a code number given as a 64-bit value (code numbers of se(v) reach 2^32).
void PutExpGolomb(QuarnVencBitWriter* w, uint64_t codePlusOne) {
    uint32_t length = 0;
    for (uint64_t v = codePlusOne; v != 0; v >>= 1) {
        ++length;
    }
    // length - 1 zeros, then codePlusOne in length bits.
    uint32_t zeros = length - 1;
    // QuarnVencPutBits takes at most 32 bits at a time. The callers here reach at most 2^32 + 1,
    // which has 33 bits and therefore 32 leading zeros.
    while (zeros > 32) {
        QuarnVencPutBits(w, 0, 32);
        zeros -= 32;
    }
    QuarnVencPutBits(w, 0, zeros);
    if (length > 32) {
        // For 2^32 + 1 this puts the single top bit, and the next put the low 32 bits.
        QuarnVencPutBits(w, static_cast<uint32_t>(codePlusOne >> 32), length - 32);
        QuarnVencPutBits(w, static_cast<uint32_t>(codePlusOne), 32);
    } else {
        QuarnVencPutBits(w, static_cast<uint32_t>(codePlusOne), length);
    }
}

} // namespace

void QuarnVencBitWriterInit(QuarnVencBitWriter* w, uint8_t* buffer, uint32_t capacity, uint8_t emulationPrevention) {
    w->acc = 0;
    w->accBits = 0;
    w->emulationPrevention = emulationPrevention != 0 ? 1 : 0;
    w->overflow = 0;
    w->reserved[0] = 0;
    w->reserved[1] = 0;
    w->zeroRun = 0;
    w->epbCount = 0;
    w->start = buffer;
    w->cursor = buffer;
    w->bitsOut = 0;
    w->alignBits = 0;
    // With no buffer the capacity is 0, so every byte counts as overflow and nothing is written.
    w->capacity = buffer != nullptr ? capacity : 0;
}

void QuarnVencPutBits(QuarnVencBitWriter* w, uint32_t value, uint32_t n) {
    // Must come before the new bits are placed: the shift below stays in range only with fewer
    // than 32 bits pending. n itself may be 0 to 32.
    MakeRoom(w);
    if (n == 0) {
        return;
    }
    // Bits above n are cut off, since they would be ORed into bits already pending. A full 32 is
    // handled apart because shifting 1u by 32 is undefined.
    const uint64_t masked = n >= 32 ? value : (value & ((1u << n) - 1u));
    // Places the value right below the pending bits: with 5 pending and n = 3 the shift is 56.
    w->acc |= masked << (64 - w->accBits - static_cast<int32_t>(n));
    w->accBits += static_cast<int32_t>(n);
}

void QuarnVencPutUe(QuarnVencBitWriter* w, uint32_t v) {
    // Widened first, so that the largest v does not wrap to 0 when 1 is added.
    const uint64_t code = uint64_t{v} + 1;
    if (code < (1u << 16)) {
        // For v = 4 the code is 5, binary 101, put in 2 * 3 - 1 = 5 bits as 00101. Below 2^16 the
        // length is at most 31 bits, which fits one put.
        const uint32_t length = SignificantBits(static_cast<uint32_t>(code));
        QuarnVencPutBits(w, static_cast<uint32_t>(code), 2 * length - 1); // one put: zeros are leading bits
        return;
    }
    PutExpGolomb(w, code);
}

void QuarnVencPutSe(QuarnVencBitWriter* w, int32_t v) {
    const int64_t wide = v;
    // Positive values take the odd codes and the others the even ones: 1 gives 1, -1 gives 2, 2
    // gives 3. The 64-bit copy keeps -2 * v exact for the smallest int32_t, where the code is
    // 2^32.
    const uint64_t code = wide > 0 ? static_cast<uint64_t>(2 * wide - 1) : static_cast<uint64_t>(-2 * wide);
    if (code + 1 < (1u << 16)) {
        QuarnVencPutUe(w, static_cast<uint32_t>(code));
        return;
    }
    PutExpGolomb(w, code + 1);
}

void QuarnVencPut32(QuarnVencBitWriter* w, uint32_t value) {
    QuarnVencPutBits(w, value >> 16, 16);
    QuarnVencPutBits(w, value & 0xFFFFu, 16);
}

void QuarnVencPutStartCode(QuarnVencBitWriter* w, int32_t mode) {
    if (mode != QUARN_VENC_SHORT_START_CODE_MODE) {
        // Start code bytes go straight to the buffer, since the emulation rule would break up 00
        // 00 01. The accumulator must be empty at this point, or bits put earlier would come out
        // behind the start code.
        StoreByte(w, 0x00);
        w->bitsOut += 8;
    }
    StoreByte(w, 0x00);
    StoreByte(w, 0x00);
    StoreByte(w, 0x01);
    w->bitsOut += 24;
    // The start code ends in 01, so no zeros carry over into the bytes that follow.
    w->zeroRun = 0;
}

void QuarnVencBitWriterAlign(QuarnVencBitWriter* w, uint32_t fill) {
    assert_loop(fill <= 1 ? 1 : 0, __LINE__, kSource, nullptr);
    // With 13 bits pending the pad is 3; the outer % 8 turns a pad of 8 into 0 when the position
    // is already aligned. The put may emit bytes first, but whole bytes do not change the
    // alignment.
    const uint32_t pad = static_cast<uint32_t>((8 - w->accBits % 8) % 8);
    QuarnVencPutBits(w, fill != 0 ? (1u << pad) - 1u : 0u, pad);
    w->alignBits = pad;
    MakeRoom(w);
}

void QuarnVencBitWriterFlush(QuarnVencBitWriter* w) {
    // The loops below take 8 bits at a time, so a partial byte would drive accBits below zero.
    assert_loop(w->accBits % 8 == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint8_t* before = w->cursor;
    if (w->emulationPrevention == 0) {
        while (w->accBits > 0) {
            StoreByte(w, TopByte(w));
            Consume(w);
        }
    } else {
        while (w->accBits > 0) {
            if (OutputEscaped(w, TopByte(w))) {
                Consume(w);
            }
        }
    }
    assert_loop(w->accBits == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    // Taken from the cursor instead of accBits, so that emulation bytes inserted during the flush
    // are counted too.
    w->bitsOut += 8u * static_cast<uint32_t>(w->cursor - before);
    w->acc = 0;
    // The next unit starts its own count of zero bytes.
    w->zeroRun = 0;
}

void QuarnVencPutNalLength(uint8_t* at, uint32_t length) {
    // Most significant byte first, whatever the byte order of the processor.
    at[0] = static_cast<uint8_t>(length >> 24);
    at[1] = static_cast<uint8_t>(length >> 16);
    at[2] = static_cast<uint8_t>(length >> 8);
    at[3] = static_cast<uint8_t>(length);
}

int32_t QuarnVencNalStartCodeMode(int32_t mode, bool lengthPrefixed) {
    return lengthPrefixed ? 0 : mode;
}

// --- Boolean writer ----------------------------------------------------------------------------------------

void QuarnVencBoolWriterInit(QuarnVencBoolWriter* w, uint8_t* buffer, uint32_t capacity) {
    w->low = 0;
    w->range = 255;
    w->bitCount = 0;
    w->byteCount = 0;
    // The coder's first settled bit is not part of the output; SettledBit uses this flag to drop
    // it.
    w->firstBitPending = 1;
    w->outstanding = 0;
    w->partialByte = 0;
    w->started = 0;
    w->overflow = 0;
    w->reserved[0] = w->reserved[1] = w->reserved[2] = 0;
    w->buffer = buffer;
    w->capacity = buffer != nullptr ? capacity : 0;
}

void QuarnVencBoolPutRawByte(QuarnVencBoolWriter* w, uint8_t byte) {
    if (w->byteCount < w->capacity) {
        w->buffer[w->byteCount] = byte;
    } else {
        w->overflow = 1;
    }
    // Counts dropped bytes as well, so after an overflow byteCount gives the size that was needed.
    ++w->byteCount;
}

void QuarnVencBoolPutBitRun(QuarnVencBoolWriter* w, uint32_t bit, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // Fills the byte from the top down: the first bit written ends up as the most significant
        // one.
        w->partialByte = static_cast<uint8_t>((w->partialByte << 1) | (bit & 1u));
        if (++w->bitCount == 8) {
            QuarnVencBoolPutRawByte(w, w->partialByte);
            w->partialByte = 0;
            w->bitCount = 0;
        }
    }
}

void QuarnVencBoolStorePartialByte(QuarnVencBoolWriter* w) {
    if (w->byteCount < w->capacity) {
        // Moves the pending bits to the top of the byte, so 101 is stored as 0xA0. Neither
        // byteCount nor the pending bits change, so the byte is not counted and more bits can
        // still follow.
        w->buffer[w->byteCount] = static_cast<uint8_t>(w->partialByte << (8 - w->bitCount));
    } else if (w->bitCount != 0) {
        w->overflow = 1;
    }
}

namespace {

// A settled output bit; the very first one is dropped.
void SettledBit(QuarnVencBoolWriter* w, uint32_t bit) {
    if (w->firstBitPending != 0) {
        w->firstBitPending = 0;
    } else {
        QuarnVencBoolPutBitRun(w, bit, 1);
    }
}

} // namespace

void QuarnVencBoolWrite(QuarnVencBoolWriter* w, uint32_t bit, uint32_t probability) {
    // The share of the range given to a 0 bit, with probability in 256ths. For range 255 and
    // probability 128 it is 1 + (254 * 128 >> 8) = 128; a 0 then keeps range 128 and a 1 keeps
    // 127.
    const uint32_t split = 1 + (((uint32_t{w->range} - 1) * probability) >> 8);
    if (bit != 0) {
        w->low = static_cast<uint16_t>(w->low + split);
        w->range = static_cast<uint16_t>(w->range - split);
    } else {
        w->range = static_cast<uint16_t>(split);
    }
    // Doubles the range until it is at least 128 again, settling one bit of low per step. The very
    // first doubling only sets started and yields no bit.
    while (w->range < 128) {
        w->range = static_cast<uint16_t>(w->range << 1);
        if (w->started == 0) {
            w->started = 1;
        } else if ((w->low & 0x200u) != 0) {
            // A carry has arrived: the bit is 1 and the bits held back turn to 0, so two
            // outstanding bits come out as 1 0 0.
            SettledBit(w, 1);
            QuarnVencBoolPutBitRun(w, 0, w->outstanding);
            w->outstanding = 0;
            w->low = static_cast<uint16_t>(w->low - 0x200u);
        } else if ((w->low & 0x100u) != 0) {
            // Not decided yet, since a later carry could still change this bit; it is counted and
            // taken out of low.
            ++w->outstanding;
            w->low = static_cast<uint16_t>(w->low - 0x100u);
        } else {
            // No carry can reach the held bits any more, so two outstanding bits come out as 0 1
            // 1.
            SettledBit(w, 0);
            QuarnVencBoolPutBitRun(w, 1, w->outstanding);
            w->outstanding = 0;
        }
        w->low = static_cast<uint16_t>(w->low << 1);
    }
}

void QuarnVencBoolWriteLiteral(QuarnVencBoolWriter* w, int32_t value, int32_t n) {
    // Most significant bit first, each with probability 128, meaning even odds. An n of 0 or less
    // writes nothing.
    for (int32_t i = n - 1; i >= 0; --i) {
        QuarnVencBoolWrite(w, static_cast<uint32_t>(value >> i) & 1u, 128);
    }
}
