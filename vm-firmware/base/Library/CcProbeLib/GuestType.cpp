// The guest type that earlier boot phases leave in the work area; read from memory once per module (in the
// PEI form before each use, as PEI keeps no caches).
#include "Library/CcProbeLib.h"

#if VMFW_TDX_SUPPORT

namespace {
BOOLEAN mGuestTypeRead = FALSE;
UINT8 mGuestType = 0;
} // namespace

UINT8 EFIAPI GuestTypeFromWorkArea() {
    if (!mGuestTypeRead || VMFW_PHASE_PEI) {
        // The work area is identity-mapped guest memory.
        mGuestType = *reinterpret_cast<const volatile UINT8*>(static_cast<UINTN>(CC_WORK_AREA_ADDRESS));
        mGuestTypeRead = TRUE;
    }
    return mGuestType;
}

BOOLEAN EFIAPI IsTdxGuest() {
    return GuestTypeFromWorkArea() == CC_GUEST_TYPE_TDX;
}

#endif
