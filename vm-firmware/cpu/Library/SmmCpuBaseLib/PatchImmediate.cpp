/*
 * Writes a 1, 2, 4 or 8-byte immediate into the code bytes that end at a given address, lowest
 * byte first.
 */
#include "Library/DebugLib.h"
#include "Library/SmmCpuBaseLib.h"

VOID EFIAPI PatchImmediate(OUT VOID* InstructionEnd, IN UINT64 PatchValue, IN UINTN ValueSize) {
    if (!((UINTN)InstructionEnd > ValueSize)) {
        ReportAssert(__FILE__, __LINE__, "(UINTN)InstructionEnd > ValueSize");
    }
    // The operand is the last part of its instruction: an end of 0x1005 and a size of 4 put it at
    // 0x1001.
    auto* Immediate = static_cast<UINT8*>(InstructionEnd) - ValueSize;
    switch (ValueSize) {
    case 1:
        if (!(PatchValue <= 0xFF)) {
            ReportAssert(__FILE__, __LINE__, "PatchValue <= ((UINT8)0xFF)");
        }
        break;
    case 2:
    case 4:
    case 8:
        break;
    default:
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return;
    }
    // The immediates are little-endian and need not be aligned.
    for (UINTN Index = 0; Index < ValueSize; ++Index) {
        Immediate[Index] = static_cast<UINT8>(PatchValue >> (8 * Index));
    }
}
