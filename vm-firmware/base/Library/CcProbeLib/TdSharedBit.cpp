// The shared bit of a TDX guest: the top bit of the guest-physical address width that TD information
// reports. Addresses with it set are visible to the host (MMIO, shared buffers).
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"

#if VMFW_TDX_SUPPORT

namespace {
BOOLEAN mSharedBitKnown = FALSE;
UINT64 mSharedBitMask = 0;

// An x86-64 guest-physical address has at most 52 bits; the width is a shift count below.
constexpr UINT64 MAX_GPA_WIDTH = 52;
} // namespace

UINT64 EFIAPI TdSharedBitMaskGet() {
    if (mSharedBitKnown) {
        return mSharedBitMask;
    }
    UINT64 Results[6] = {};
    const UINT64 Status = TdxModuleCall(TDCALL_TDINFO, 0, 0, 0, Results);
    if (Status != 0) {
        DEBUG((DEBUG_ERROR, "Failed call TDCALL_TDINFO. %llx\n", Status));
        return 0;
    }
    const UINT64 Width = Results[0] & 0x3F;
    if (Width == 0 || Width > MAX_GPA_WIDTH) {
        DEBUG((DEBUG_ERROR, "TDCALL_TDINFO gave address width %lu\n", Width));
        return 0;
    }
    mSharedBitMask = 1ull << (Width - 1);
    mSharedBitKnown = TRUE;
    return mSharedBitMask;
}

#endif
