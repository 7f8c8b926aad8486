// The confidential-computing guest attribute build setting, read once per module.
#include "Library/CcProbeLib.h"

// The module's build-setting access (the PCD library of the module's build).
UINT64 EFIAPI LibPcdGet64(IN UINTN TokenNumber);

namespace {
BOOLEAN mGuestAttributeRead = FALSE;
UINT64 mGuestAttribute = 0;

UINT64 GuestAttribute() {
    if (!mGuestAttributeRead) {
        mGuestAttribute = LibPcdGet64(PCD_CC_GUEST_ATTRIBUTE_TOKEN);
        mGuestAttributeRead = TRUE;
    }
    return mGuestAttribute;
}
} // namespace

BOOLEAN EFIAPI CcGuestIsSev() {
    return ((GuestAttribute() >> 8) & 0xFF) == CC_ATTR_TYPE_AMD_SEV;
}

BOOLEAN EFIAPI CcGuestIsTdx() {
    return (GuestAttribute() & 0xFFFF) == CC_ATTR_INTEL_TDX;
}

BOOLEAN EFIAPI ConfidentialGuestIs(IN UINT64 Query) {
    const UINT64 Attribute = GuestAttribute();
    if (((Attribute >> 8) & 0xFF) == CC_ATTR_TYPE_AMD_SEV) {
        if (Query == CC_ATTR_AMD_SEV) {
            return TRUE;
        }
        if (Query == CC_ATTR_SEV_ES_DEBUG_VIRTUALIZATION) {
            return (Attribute & CC_ATTR_SEV_ES_DEBUG_VIRTUALIZATION) != 0 ? TRUE : FALSE;
        }
    }
    return (Attribute & 0xFFFF) == Query ? TRUE : FALSE;
}
