// Values at any address, byte order and bit fields.
#include <cstring>

#include "BaseDebug.h"
#include "Library/BaseLib.h"

// Reads and writes integers at addresses of any alignment by copying bytes through a local
// variable, and also reverses byte order and extracts bit fields. The loads and stores keep the
// processor's own byte order, so data in the opposite order needs a separate swap; each store
// returns the value it was given.
UINT16 EFIAPI LoadUnaligned16(IN CONST UINT16* Buffer) {
    ASSERT(Buffer != NULL);
    UINT16 Value;
    std::memcpy(&Value, Buffer, sizeof(Value));
    return Value;
}

UINT32 EFIAPI LoadUnaligned24(IN CONST UINT32* Buffer) {
    ASSERT(Buffer != NULL);
    // Three bytes only: a 24-bit field may end at the last byte of its buffer.
    UINT32 Value = 0;
    // The bytes fill the low end of Value on x86, and its zero start clears the top byte: 01 02 03
    // loads as 0x00030201.
    std::memcpy(&Value, Buffer, 3);
    return Value;
}

UINT32 EFIAPI LoadUnaligned32(IN CONST UINT32* Buffer) {
    ASSERT(Buffer != NULL);
    UINT32 Value;
    std::memcpy(&Value, Buffer, sizeof(Value));
    return Value;
}

UINT64 EFIAPI LoadUnaligned64(IN CONST UINT64* Buffer) {
    ASSERT(Buffer != NULL);
    UINT64 Value;
    std::memcpy(&Value, Buffer, sizeof(Value));
    return Value;
}

UINT16 EFIAPI StoreUnaligned16(OUT UINT16* Buffer, IN UINT16 Value) {
    ASSERT(Buffer != NULL);
    std::memcpy(Buffer, &Value, sizeof(Value));
    return Value;
}

UINT32 EFIAPI StoreUnaligned32(OUT UINT32* Buffer, IN UINT32 Value) {
    ASSERT(Buffer != NULL);
    std::memcpy(Buffer, &Value, sizeof(Value));
    return Value;
}

UINT64 EFIAPI StoreUnaligned64(OUT UINT64* Buffer, IN UINT64 Value) {
    ASSERT(Buffer != NULL);
    std::memcpy(Buffer, &Value, sizeof(Value));
    return Value;
}

// Each byte moves to its mirrored place: 0x11223344 becomes 0x44332211.
UINT32 EFIAPI ByteSwap32(IN UINT32 Value) {
    return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) | ((Value & 0x00FF0000u) >> 8) |
           ((Value & 0xFF000000u) >> 24);
}

UINT32 EFIAPI BitFieldGet32(IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit) {
    ASSERT(EndBit < 32);
    ASSERT(StartBit <= EndBit);
    if (EndBit >= 32 || StartBit > EndBit) {
        return 0;
    }
    // Both bit positions are inclusive. Bits 4 to 7 give a shift of 28 and mask 0xF, so 0xAB
    // yields 0xA; the full range 0 to 31 shifts by 0.
    UINT32 Mask = 0xFFFFFFFFu >> (31 - (EndBit - StartBit));
    return (Operand >> StartBit) & Mask;
}
