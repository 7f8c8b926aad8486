// String port I/O: one REP INS or REP OUTS, or, on an SEV guest without SEV-ES, one single access per
// element in order. The guest kind is tested again at every call.
#include "Library/CcProbeLib.h"
#include "Library/IoLib.h"
#include "Platform/CpuInstructions.h"

namespace {

template <typename T, T (*In)(UINT16), VOID (*RepIns)(UINT16, UINTN, VOID*)>
void ReadFifo(UINT16 Port, UINTN Count, VOID* Buffer) {
    if (StringIoUnrollNeeded()) {
        T* Element = static_cast<T*>(Buffer);
        for (UINTN Index = 0; Index < Count; ++Index) {
            Element[Index] = In(Port);
        }
        return;
    }
    RepIns(Port, Count, Buffer);
}

template <typename T, VOID (*Out)(UINT16, T), VOID (*RepOuts)(UINT16, UINTN, const VOID*)>
void WriteFifo(UINT16 Port, UINTN Count, const VOID* Buffer) {
    if (StringIoUnrollNeeded()) {
        const T* Element = static_cast<const T*>(Buffer);
        for (UINTN Index = 0; Index < Count; ++Index) {
            Out(Port, Element[Index]);
        }
        return;
    }
    RepOuts(Port, Count, Buffer);
}

} // namespace

VOID EFIAPI PortReadFifo8(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer) {
    ReadFifo<UINT8, CpuIoIn8, CpuIoRepIns8>(Port, Count, Buffer);
}

VOID EFIAPI PortReadFifo16(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer) {
    ReadFifo<UINT16, CpuIoIn16, CpuIoRepIns16>(Port, Count, Buffer);
}

VOID EFIAPI PortReadFifo32(IN UINT16 Port, IN UINTN Count, OUT VOID* Buffer) {
    ReadFifo<UINT32, CpuIoIn32, CpuIoRepIns32>(Port, Count, Buffer);
}

VOID EFIAPI PortWriteFifo16(IN UINT16 Port, IN UINTN Count, IN CONST VOID* Buffer) {
    WriteFifo<UINT16, CpuIoOut16, CpuIoRepOuts16>(Port, Count, Buffer);
}

VOID EFIAPI PortWriteFifo32(IN UINT16 Port, IN UINTN Count, IN CONST VOID* Buffer) {
    WriteFifo<UINT32, CpuIoOut32, CpuIoRepOuts32>(Port, Count, Buffer);
}
