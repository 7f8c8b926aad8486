// PPIs without an interface that mark points of the PEI phase (PI specification).
#pragma once

#include "Pi/PiPeiCis.h"

// Installed by the PEI core once permanent memory is in use.
inline constexpr EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
// Installed when the PEI phase ends, before the hand-off to DXE.
inline constexpr EFI_GUID gEfiEndOfPeiSignalPpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
