// The module's stack guard word. Nothing writes it at run time; a copy that differs on return means the
// frame that held it was overwritten.
#include "Library/StackCheckLib.h"

namespace {
volatile UINT64 mStackGuard = 0x5A17C0DE9E3779B9ull;
}

UINT64 EFIAPI StackGuardValue() {
    return mStackGuard;
}

VOID EFIAPI StackGuardCheck(IN UINT64 Copy) {
    if (Copy != mStackGuard) {
        StackCheckFailed();
    }
}

VOID EFIAPI StackCheckFailed() {}
