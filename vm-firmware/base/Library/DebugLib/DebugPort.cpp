// The debug console port: probed once per module (in the PEI form at every use, as PEI keeps no caches),
// written with the back end the guest kind needs.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"

namespace {
BOOLEAN mDebugPortProbed = FALSE;
BOOLEAN mDebugPortPresent = FALSE;
} // namespace

BOOLEAN EFIAPI DebugPortPresent() {
#if !VMFW_PHASE_PEI
    if (mDebugPortProbed) {
        return mDebugPortPresent;
    }
#endif
    UINT8 Probe = 0;
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        // A failed read leaves the probe at 0, so the console counts as absent.
        UINT64 Value = 0;
        if (TdxHostCall(TDVMCALL_IO, 1, TDVMCALL_READ, DEBUG_PORT, 0, &Value) != 0) {
            TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
            Value = 0;
        }
        Probe = static_cast<UINT8>(Value);
    } else
#endif
    {
        Probe = CpuIoIn8(DEBUG_PORT);
    }
    mDebugPortPresent = Probe == DEBUG_PORT_PRESENT_VALUE ? TRUE : FALSE;
    mDebugPortProbed = TRUE;
    return mDebugPortPresent;
}

VOID EFIAPI DebugPortWrite(IN UINT16 Port, IN UINTN Length, IN CONST UINT8* Buffer) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        // One host call per byte; a failed byte is followed by a halt request and the rest still goes out.
        for (UINTN Index = 0; Index < Length; ++Index) {
            if (TdxHostCall(TDVMCALL_IO, 1, TDVMCALL_WRITE, Port, Buffer[Index], NULL) != 0) {
                TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
            }
        }
        return;
    }
#endif
    if (StringIoUnrollNeeded()) {
        for (UINTN Index = 0; Index < Length; ++Index) {
            CpuIoOut8(Port, Buffer[Index]);
        }
        return;
    }
    CpuIoRepOuts8(Port, Length, Buffer);
}
