// MMIO of 8, 16, 32 and 64 bits. On a TDX guest the access is asked of the host at the shared address;
// when the host call fails the plain access is made and the #VE handler serves it.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Platform/CpuInstructions.h"

namespace {

#if VMFW_TDX_SUPPORT
// The host's answer for a TDX guest; FALSE when this is no TDX guest or the host call failed.
BOOLEAN TdxMmioLoad(UINT64 Address, UINT64 Size, UINT64* Value) {
    return IsTdxGuest() && TdxHostCall(TDVMCALL_MMIO, Size, TDVMCALL_READ, Address | TdSharedBitMaskGet(), 0,
                                       Value) == 0
               ? TRUE
               : FALSE;
}
BOOLEAN TdxMmioStore(UINT64 Address, UINT64 Size, UINT64 Value) {
    return IsTdxGuest() && TdxHostCall(TDVMCALL_MMIO, Size, TDVMCALL_WRITE, Address | TdSharedBitMaskGet(),
                                       Value, NULL) == 0
               ? TRUE
               : FALSE;
}
#endif

} // namespace

UINT8 EFIAPI MmioLoad8(IN UINT64 Address) {
#if VMFW_TDX_SUPPORT
    UINT64 Value = 0;
    if (TdxMmioLoad(Address, 1, &Value)) {
        return static_cast<UINT8>(Value);
    }
#endif
    return CpuMmioLoad8(Address);
}

UINT8 EFIAPI MmioStore8(IN UINT64 Address, IN UINT8 Value) {
#if VMFW_TDX_SUPPORT
    if (TdxMmioStore(Address, 1, Value)) {
        return Value;
    }
#endif
    CpuMmioStore8(Address, Value);
    return Value;
}

UINT16 EFIAPI MmioLoad16(IN UINT64 Address) {
    ASSERT((Address & 1) == 0);
#if VMFW_TDX_SUPPORT
    UINT64 Value = 0;
    if (TdxMmioLoad(Address, 2, &Value)) {
        return static_cast<UINT16>(Value);
    }
#endif
    return CpuMmioLoad16(Address);
}

UINT16 EFIAPI MmioStore16(IN UINT64 Address, IN UINT16 Value) {
    ASSERT((Address & 1) == 0);
#if VMFW_TDX_SUPPORT
    if (TdxMmioStore(Address, 2, Value)) {
        return Value;
    }
#endif
    CpuMmioStore16(Address, Value);
    return Value;
}

UINT32 EFIAPI MmioLoad32(IN UINT64 Address) {
    ASSERT((Address & 3) == 0);
#if VMFW_TDX_SUPPORT
    UINT64 Value = 0;
    if (TdxMmioLoad(Address, 4, &Value)) {
        return static_cast<UINT32>(Value);
    }
#endif
    return CpuMmioLoad32(Address);
}

UINT32 EFIAPI MmioStore32(IN UINT64 Address, IN UINT32 Value) {
    ASSERT((Address & 3) == 0);
#if VMFW_TDX_SUPPORT
    if (TdxMmioStore(Address, 4, Value)) {
        return Value;
    }
#endif
    CpuMmioStore32(Address, Value);
    return Value;
}

UINT64 EFIAPI MmioLoad64(IN UINT64 Address) {
    ASSERT((Address & 7) == 0);
#if VMFW_TDX_SUPPORT
    UINT64 Value = 0;
    if (TdxMmioLoad(Address, 8, &Value)) {
        return Value;
    }
#endif
    return CpuMmioLoad64(Address);
}

UINT64 EFIAPI MmioStore64(IN UINT64 Address, IN UINT64 Value) {
    ASSERT((Address & 7) == 0);
#if VMFW_TDX_SUPPORT
    if (TdxMmioStore(Address, 8, Value)) {
        return Value;
    }
#endif
    CpuMmioStore64(Address, Value);
    return Value;
}
