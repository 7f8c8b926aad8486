// 64-bit bit fields and shifts, the highest set bit, checked arithmetic.
#include "Library/DebugLib.h"
#include "Library/SmmCpuBaseLib.h"

namespace {

// Both ends are inclusive, so a valid field lies within bits 0 to 63 and is at least one bit wide.
VOID CheckField(UINTN StartBit, UINTN EndBit) {
    if (!(EndBit < 64)) {
        ReportAssert(__FILE__, __LINE__, "EndBit < 64");
    }
    if (!(StartBit <= EndBit)) {
        ReportAssert(__FILE__, __LINE__, "StartBit <= EndBit");
    }
}

// A mask for the field moved down to bit 0: bits 4 to 7 give 0xF. The full width is handled apart
// because shifting a 64-bit value by 64 is undefined.
UINT64 FieldMask(UINTN StartBit, UINTN EndBit) {
    const UINTN Width = EndBit - StartBit + 1;
    return Width >= 64 ? ~0ull : ((1ull << Width) - 1);
}

} // namespace

UINT64 EFIAPI BitFieldRead64(IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit) {
    CheckField(StartBit, EndBit);
    return (Operand >> StartBit) & FieldMask(StartBit, EndBit);
}

// AndData and OrData are relative to the field, not to Operand. For 0xABCD, bits 4 to 7, AndData
// 0x3 and OrData 0x8, the field 0xC becomes (0xC & 0x3) | 0x8 = 0x8 and the result is 0xAB8D.
UINT64 EFIAPI BitFieldAndThenOr64(IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 AndData,
                                  IN UINT64 OrData) {
    CheckField(StartBit, EndBit);
    const UINT64 Mask = FieldMask(StartBit, EndBit);
    if ((AndData & ~Mask) != 0) {
        ReportAssert(__FILE__, __LINE__, "(AndData >> (EndBit - StartBit)) <= 1");
    }
    if ((OrData & ~Mask) != 0) {
        ReportAssert(__FILE__, __LINE__, "(OrData >> (EndBit - StartBit)) <= 1");
    }
    const UINT64 Field = ((Operand >> StartBit) & Mask & AndData) | (OrData & Mask);
    return (Operand & ~(Mask << StartBit)) | (Field << StartBit);
}

// Counts of 64 and more are undefined in C++, so they give 0 instead of reaching the shift.
UINT64 EFIAPI LShiftU64(IN UINT64 Operand, IN UINTN Count) {
    if (!(Count < 64)) {
        ReportAssert(__FILE__, __LINE__, "Count < 64");
        return 0;
    }
    return Operand << Count;
}

UINT64 EFIAPI RShiftU64(IN UINT64 Operand, IN UINTN Count) {
    if (!(Count < 64)) {
        ReportAssert(__FILE__, __LINE__, "Count < 64");
        return 0;
    }
    return Operand >> Count;
}

// Zero is answered first because __builtin_clz is undefined for it. 0x10 has 27 leading zeros,
// giving 31 - 27 = 4.
INTN EFIAPI HighBitSet32(IN UINT32 Operand) {
    return Operand == 0 ? -1 : 31 - __builtin_clz(Operand);
}

INTN EFIAPI HighBitSet64(IN UINT64 Operand) {
    return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand);
}

RETURN_STATUS EFIAPI SafeUint64Mult(IN UINT64 Multiplicand, IN UINT64 Multiplier, OUT UINT64* Result) {
    // On overflow the builtin has already stored the wrapped product, which the saturated value
    // then replaces.
    if (__builtin_mul_overflow(Multiplicand, Multiplier, Result)) {
        *Result = MAX_UINT64;
        return RETURN_BUFFER_TOO_SMALL;
    }
    return RETURN_SUCCESS;
}

// The operands are passed by value, so Result may point to the variable that supplied one of them,
// as SmmCpuSyncContextInit does.
RETURN_STATUS EFIAPI SafeUint64Add(IN UINT64 Augend, IN UINT64 Addend, OUT UINT64* Result) {
    if (__builtin_add_overflow(Augend, Addend, Result)) {
        *Result = MAX_UINT64;
        return RETURN_BUFFER_TOO_SMALL;
    }
    return RETURN_SUCCESS;
}
