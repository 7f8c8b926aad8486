/*
 * Writes the far jump through which an SEV-ES AP leaves the reset code for the wake-up buffer.
 */
#include "SevApJumpTable.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

VOID EFIAPI PointApJumpTable(IN UINTN WakeupBuffer) {
    ASSERT(WakeupBuffer < 0x100000 && (WakeupBuffer & 0xF) == 0);
    static constexpr UINT8 kFarJump[5] = {0x2E, 0xFF, 0x2E, 0x0C, 0xB0};
    auto* Table = reinterpret_cast<SEV_ES_AP_JUMP_TABLE*>(SEV_ES_AP_JUMP_TABLE_ADDRESS);
    CopyMem(Table->FarJump, kFarJump, sizeof(kFarJump));
    Table->Offset = 0;
    // The alignment and the 1 MiB limit make this exact in 16 bits: 0x9F000 becomes 0x9F00:0000.
    Table->Segment = static_cast<UINT16>(WakeupBuffer >> 4);
}
