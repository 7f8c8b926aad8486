// Single port accesses. A TDX guest cannot execute IN and OUT (they would trap to the TDX module), so
// builds with TDX support ask the host for each access there; a failed request is followed by a halt
// request, and a read then gives whatever the host left (zero here).
#include "Library/CcProbeLib.h"
#include "Library/IoLib.h"
#include "Platform/CpuInstructions.h"

namespace {

#if VMFW_TDX_SUPPORT
UINT64 HostPortRead(UINT16 Port, UINT64 Size) {
    UINT64 Value = 0;
    if (TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_READ, Port, 0, &Value) != 0) {
        TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
    }
    return Value;
}

void HostPortWrite(UINT16 Port, UINT64 Size, UINT64 Value) {
    if (TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_WRITE, Port, Value, NULL) != 0) {
        TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
    }
}
#endif

} // namespace

#if VMFW_TDX_SUPPORT
UINT8 EFIAPI TdxPortRead8(IN UINT16 Port) {
    return static_cast<UINT8>(HostPortRead(Port, 1));
}
#endif

UINT8 EFIAPI PortRead8(IN UINT16 Port) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        return static_cast<UINT8>(HostPortRead(Port, 1));
    }
#endif
    return CpuIoIn8(Port);
}

UINT16 EFIAPI PortRead16(IN UINT16 Port) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        return static_cast<UINT16>(HostPortRead(Port, 2));
    }
#endif
    return CpuIoIn16(Port);
}

UINT32 EFIAPI PortRead32(IN UINT16 Port) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        return static_cast<UINT32>(HostPortRead(Port, 4));
    }
#endif
    return CpuIoIn32(Port);
}

UINT8 EFIAPI PortWrite8(IN UINT16 Port, IN UINT8 Value) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        HostPortWrite(Port, 1, Value);
        return Value;
    }
#endif
    CpuIoOut8(Port, Value);
    return Value;
}

UINT16 EFIAPI PortWrite16(IN UINT16 Port, IN UINT16 Value) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        HostPortWrite(Port, 2, Value);
        return Value;
    }
#endif
    CpuIoOut16(Port, Value);
    return Value;
}

UINT32 EFIAPI PortWrite32(IN UINT16 Port, IN UINT32 Value) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        HostPortWrite(Port, 4, Value);
        return Value;
    }
#endif
    CpuIoOut32(Port, Value);
    return Value;
}
