// The task-priority lock: keeps event notifications at or below its level out of a shared record.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT32 EfiLockReleased = 1;
inline constexpr UINT32 EfiLockAcquired = 2;

struct TplLock {
    EFI_TPL Tpl;      // the level the lock raises to
    EFI_TPL OwnerTpl; // the level saved at acquisition
    UINT32 Lock;      // EfiLockReleased or EfiLockAcquired
};

// A released lock that raises to Tpl.
constexpr TplLock TplLockInit(EFI_TPL Tpl) {
    return TplLock{Tpl, TPL_APPLICATION, EfiLockReleased};
}

VOID EFIAPI LockTake(IN TplLock* Lock);
VOID EFIAPI LockGive(IN TplLock* Lock);
