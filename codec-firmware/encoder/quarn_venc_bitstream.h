// The encoder's two bit writers. QuarnVencBitWriter writes H.264 and H.265 syntax most significant bit
// first through a 64-bit accumulator, with exponential-Golomb codes, byte alignment, start codes and the
// emulation-prevention bytes of H.264 clause 7.4.1 and H.265 clause 7.4.2. QuarnVencBoolWriter is the
// VP8 boolean entropy coder of RFC 6386 section 7, built to emit its output one bit at a time and to keep
// an outstanding-bit count instead of patching bytes already written, so that the hardware can take over
// its state in the middle of a partition.
//
// Both write into a caller's buffer of a given capacity and never past it: a byte that would not fit is
// dropped, the writer remembers that it overflowed, and counts on as if it had written it (so that the
// caller learns how much room the header needed). The caller checks QuarnVencBitWriterFits before it uses
// what was written.
#pragma once

#include <cstdint>

inline constexpr const char* QUARN_VENC_BITSTREAM_SOURCE = "quarn_venc_bitstream";

// Start-code mode 4 (the tuning block's specialMode): 3-byte start codes.
inline constexpr int32_t QUARN_VENC_SHORT_START_CODE_MODE = 4;

struct QuarnVencBitWriter {
    uint64_t acc;    // bits from bit 63 downward; the next free bit is bit 63 - accBits
    int32_t accBits; // valid bits in acc (0 to 64)
    uint8_t emulationPrevention;
    uint8_t overflow; // a byte did not fit the buffer and was dropped
    uint8_t reserved[2];
    uint32_t zeroRun;  // 0x00 bytes just output in a row (counts across calls)
    uint32_t epbCount; // emulation-prevention bytes inserted since initialisation
    uint8_t* start;
    uint8_t* cursor;    // the next byte to write (advances past the end when bytes are dropped)
    uint32_t bitsOut;   // bits written: 8 x bytes, start codes and emulation-prevention bytes included
    uint32_t alignBits; // padding bits the last QuarnVencBitWriterAlign added (0 to 7)
    uint32_t capacity;  // bytes from start that may be written
};

// Initialises on buffer [buffer, buffer + capacity). A writer may be re-initialised at any time.
void QuarnVencBitWriterInit(QuarnVencBitWriter* writer, uint8_t* buffer, uint32_t capacity,
                            uint8_t emulationPrevention);
// Appends the low n bits (0 to 32) of value, most significant first.
void QuarnVencPutBits(QuarnVencBitWriter* writer, uint32_t value, uint32_t n);
// ue(v) and se(v) of H.264 clause 9.1.
void QuarnVencPutUe(QuarnVencBitWriter* writer, uint32_t v);
void QuarnVencPutSe(QuarnVencBitWriter* writer, int32_t v);
// A 32-bit field written as two 16-bit halves, high half first.
void QuarnVencPut32(QuarnVencBitWriter* writer, uint32_t value);
// Writes the start code straight to the buffer (never escaped): 00 00 01 in mode 4, else 00 00 00 01.
// Called on an empty accumulator.
void QuarnVencPutStartCode(QuarnVencBitWriter* writer, int32_t mode);
// Pads to a byte boundary with zero (fill 0) or one bits (fill 1); any other fill is a fatal stop.
void QuarnVencBitWriterAlign(QuarnVencBitWriter* writer, uint32_t fill);
// Moves the accumulator's whole bytes to the buffer; a partial byte is a fatal stop.
void QuarnVencBitWriterFlush(QuarnVencBitWriter* writer);
// Overwrites the 4-byte start code at `at` with length as 4 bytes big-endian. Length-prefixed units
// always carry 4-byte lengths: a NAL writer that will be length-prefixed writes a 4-byte start code
// whatever the start-code mode (QuarnVencNalStartCodeMode).
void QuarnVencPutNalLength(uint8_t* at, uint32_t length);
// The start-code mode a NAL writer uses: 0 (four bytes) when the unit gets a length prefix, else mode.
[[nodiscard]] int32_t QuarnVencNalStartCodeMode(int32_t mode, bool lengthPrefixed);

// Bits written so far, the accumulator included.
[[nodiscard]] inline uint32_t QuarnVencBitWriterBits(const QuarnVencBitWriter* writer) {
    return writer->bitsOut + static_cast<uint32_t>(writer->accBits);
}
// Bytes the writer has produced (or would have: dropped bytes included).
[[nodiscard]] inline uint32_t QuarnVencBitWriterBytes(const QuarnVencBitWriter* writer) {
    return static_cast<uint32_t>(writer->cursor - writer->start);
}
// True while every byte the writer produced fits its buffer.
[[nodiscard]] inline bool QuarnVencBitWriterFits(const QuarnVencBitWriter* writer) {
    return writer->overflow == 0;
}

struct QuarnVencBoolWriter {
    uint16_t low;   // bits 0-7 aligned with range; bit 8 the oldest undecided bit; bit 9 a carry into it
    uint16_t range; // 128 to 255 between calls
    uint32_t bitCount;  // bits in partialByte (0 to 7)
    uint32_t byteCount; // bytes stored in buffer (also the cursor for raw bytes stored before coding)
    uint8_t firstBitPending; // 1 until the first settled bit has been produced; that bit is dropped
    uint8_t outstanding;     // output bits that still depend on a future carry
    uint8_t partialByte;     // bits of the byte being built, right-aligned
    uint8_t started;         // 0 until the first renormalisation shift, which decides nothing
    uint8_t overflow;        // a byte did not fit and was dropped
    uint8_t reserved[3];
    uint8_t* buffer;
    uint32_t capacity;
};

void QuarnVencBoolWriterInit(QuarnVencBoolWriter* writer, uint8_t* buffer, uint32_t capacity);
// One boolean with an 8-bit probability (1 to 255) of the value being 0.
void QuarnVencBoolWrite(QuarnVencBoolWriter* writer, uint32_t bit, uint32_t probability);
// The low n bits of value, most significant first, each with probability 128; n <= 0 writes nothing.
void QuarnVencBoolWriteLiteral(QuarnVencBoolWriter* writer, int32_t value, int32_t n);
// Appends count copies of bit to the partial byte, storing each byte as it completes.
void QuarnVencBoolPutBitRun(QuarnVencBoolWriter* writer, uint32_t bit, uint32_t count);
// Stores a raw byte at the byte cursor (the uncoded part of a VP8 frame header, before coding starts).
void QuarnVencBoolPutRawByte(QuarnVencBoolWriter* writer, uint8_t byte);
// Stores the partial byte left-aligned at the cursor without counting it: where a coder that stops leaves
// its unfinished byte for the hardware that continues the partition.
void QuarnVencBoolStorePartialByte(QuarnVencBoolWriter* writer);
[[nodiscard]] inline bool QuarnVencBoolWriterFits(const QuarnVencBoolWriter* writer) {
    return writer->overflow == 0;
}
