// The HOB list in PEI: the list start comes from the GetHobList service each time, and GUID HOBs are built
// through CreateHob.
#pragma once

#include "Pi/PiHob.h"

// The start of the HOB list (the phase hand-off HOB).
VOID* EFIAPI HobListGet();
// The first HOB of Type at or after HobStart, or NULL at the end of the list.
VOID* EFIAPI NextHobOfType(IN UINT16 Type, IN CONST VOID* HobStart);
VOID* EFIAPI FirstHobOfType(IN UINT16 Type);
// The first GUID extension HOB named Guid at or after HobStart, or NULL at the end of the list.
VOID* EFIAPI NextGuidHobFind(IN CONST EFI_GUID* Guid, IN CONST VOID* HobStart);
VOID* EFIAPI FirstGuidHobFind(IN CONST EFI_GUID* Guid);
// A new GUID HOB with DataLength bytes of data; returns the data (after the 24-byte header).
VOID* EFIAPI GuidHobBuild(IN CONST EFI_GUID* Guid, IN UINTN DataLength);
