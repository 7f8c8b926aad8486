// 32-bit MMIO. On a TDX guest the access is asked of the host at the shared address; when the host call
// fails the plain access is made and the #VE handler serves it.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Platform/CpuInstructions.h"

UINT32 EFIAPI MmioLoad32(IN UINT64 Address) {
    ASSERT((Address & 3) == 0);
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        UINT64 Value = 0;
        if (TdxHostCall(TDVMCALL_MMIO, 4, TDVMCALL_READ, Address | TdSharedBitMaskGet(), 0, &Value) == 0) {
            return static_cast<UINT32>(Value);
        }
    }
#endif
    return CpuMmioLoad32(Address);
}

UINT32 EFIAPI MmioStore32(IN UINT64 Address, IN UINT32 Value) {
    ASSERT((Address & 3) == 0);
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        if (TdxHostCall(TDVMCALL_MMIO, 4, TDVMCALL_WRITE, Address | TdSharedBitMaskGet(), Value, NULL) == 0) {
            return Value;
        }
    }
#endif
    CpuMmioStore32(Address, Value);
    return Value;
}

UINT8 EFIAPI MmioLoad8(IN UINT64 Address) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        UINT64 Value = 0;
        if (TdxHostCall(TDVMCALL_MMIO, 1, TDVMCALL_READ, Address | TdSharedBitMaskGet(), 0, &Value) == 0) {
            return static_cast<UINT8>(Value);
        }
    }
#endif
    return CpuMmioLoad8(Address);
}

UINT8 EFIAPI MmioStore8(IN UINT64 Address, IN UINT8 Value) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        if (TdxHostCall(TDVMCALL_MMIO, 1, TDVMCALL_WRITE, Address | TdSharedBitMaskGet(), Value, NULL) == 0) {
            return Value;
        }
    }
#endif
    CpuMmioStore8(Address, Value);
    return Value;
}

UINT64 EFIAPI MmioStore64(IN UINT64 Address, IN UINT64 Value) {
    ASSERT((Address & 7) == 0);
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        if (TdxHostCall(TDVMCALL_MMIO, 8, TDVMCALL_WRITE, Address | TdSharedBitMaskGet(), Value, NULL) == 0) {
            return Value;
        }
    }
#endif
    CpuMmioStore64(Address, Value);
    return Value;
}
