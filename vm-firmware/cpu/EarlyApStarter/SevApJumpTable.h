// The SEV-ES AP jump table in the platform work area: an SEV-ES AP starts at the firmware's reset code,
// which jumps on through this far pointer, so the boot processor points it at the wake-up buffer before
// every reset-vector start.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINTN SEV_ES_AP_JUMP_TABLE_ADDRESS = 0x80B004;

#pragma pack(push, 1)
struct SEV_ES_AP_JUMP_TABLE {
    UINT8 FarJump[5]; // JMP FAR CS:[0xB00C] in real mode
    UINT8 Reserved[3];
    UINT16 Offset;
    UINT16 Segment;
};
#pragma pack(pop)
static_assert(sizeof(SEV_ES_AP_JUMP_TABLE) == 12 && offsetof(SEV_ES_AP_JUMP_TABLE, Offset) == 8);

VOID EFIAPI PointApJumpTable(IN UINTN WakeupBuffer);
