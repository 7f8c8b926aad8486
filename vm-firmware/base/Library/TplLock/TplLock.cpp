#include "Library/TplLock.h"

#include "../BaseLib/BaseDebug.h"
#include "Library/UefiServiceTables.h"

VOID EFIAPI LockTake(IN TplLock* Lock) {
    ASSERT(Lock != NULL);
    ASSERT(Lock->Lock == EfiLockReleased);
    // The saved level is kept only once the level has been raised, so that a failed check restores
    // nothing.
    if (Lock == NULL || Lock->Lock != EfiLockReleased) {
        return;
    }
    Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
    Lock->Lock = EfiLockAcquired;
}

VOID EFIAPI LockGive(IN TplLock* Lock) {
    ASSERT(Lock != NULL);
    ASSERT(Lock->Lock == EfiLockAcquired);
    if (Lock == NULL || Lock->Lock != EfiLockAcquired) {
        return;
    }
    Lock->Lock = EfiLockReleased;
    gBS->RestoreTPL(Lock->OwnerTpl);
}
