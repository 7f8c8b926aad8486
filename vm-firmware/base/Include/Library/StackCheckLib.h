// The module's stack guard word: functions that keep arrays on the stack take a copy of it on entry and
// hand the copy back on return; a changed copy calls StackCheckFailed, which does nothing, and the function
// returns normally.
#pragma once

#include "Uefi/UefiBaseType.h"

UINT64 EFIAPI StackGuardValue();
VOID EFIAPI StackGuardCheck(IN UINT64 Copy);
VOID EFIAPI StackCheckFailed();
