// The HOB list handed to DXE, found once through the system table and kept.
#pragma once

#include "Pi/PiHob.h"
#include "Uefi/UefiSpec.h"

VOID* EFIAPI HobListGet();
// The first HOB of Type at or after HobStart, or NULL at the end of the list.
VOID* EFIAPI NextHobFind(IN UINT16 Type, IN CONST VOID* HobStart);
// The first GUID extension HOB named Guid at or after HobStart, or NULL at the end of the list.
VOID* EFIAPI NextGuidHobFind(IN CONST EFI_GUID* Guid, IN CONST VOID* HobStart);
// Library constructor for the module entry frame.
RETURN_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
