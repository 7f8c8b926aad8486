// TDX guest detection from CPUID, and MSR access that takes the host-call road where a TD must.
#include "Library/CcProbeLib.h"
#include "Platform/CpuInstructions.h"

#if VMFW_TDX_SUPPORT

namespace {

constexpr UINT32 kCpuidTdxLeaf = 0x21;
constexpr UINT64 kTdvmcallRdmsr = 31;
constexpr UINT64 kTdvmcallWrmsr = 32;

// "GenuineIntel" in EBX, EDX, ECX order, and "IntelTDX    " in EBX, EDX, ECX order.
constexpr UINT32 kVendorEbx = 0x756E6547, kVendorEdx = 0x49656E69, kVendorEcx = 0x6C65746E;
constexpr UINT32 kTdxEbx = 0x65746E49, kTdxEdx = 0x5844546C, kTdxEcx = 0x20202020;

BOOLEAN mTdxKnown = FALSE;
BOOLEAN mTdx = FALSE;

// The x2APIC registers a TD reads and writes directly: the TDX module virtualises them.
BOOLEAN DirectInTd(UINT32 Index) {
    return Index == 0x808 || Index == 0x80A || Index == 0x80B || (Index >= 0x810 && Index <= 0x827) ? TRUE
                                                                                                    : FALSE;
}

[[noreturn]] VOID Halt() {
    TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
    for (;;) {
        CpuHalt();
    }
}

} // namespace

BOOLEAN EFIAPI TdxGuestDetect() {
    if (mTdxKnown) {
        return mTdx;
    }
    CPUID_REGISTERS R{};
    CpuCpuid(0, 0, &R);
    const UINT32 MaxLeaf = R.Eax;
    BOOLEAN Tdx = R.Ebx == kVendorEbx && R.Edx == kVendorEdx && R.Ecx == kVendorEcx ? TRUE : FALSE;
    if (Tdx) {
        CpuCpuid(1, 0, &R);
        Tdx = (R.Ecx & BIT31) != 0 && MaxLeaf >= kCpuidTdxLeaf ? TRUE : FALSE;
    }
    if (Tdx) {
        CpuCpuid(kCpuidTdxLeaf, 0, &R);
        Tdx = R.Ebx == kTdxEbx && R.Edx == kTdxEdx && R.Ecx == kTdxEcx ? TRUE : FALSE;
    }
    mTdx = Tdx;
    mTdxKnown = TRUE;
    return mTdx;
}

UINT64 EFIAPI TdxAwareMsrRead(IN UINT32 Index) {
    if (!TdxGuestDetect() || DirectInTd(Index)) {
        return CpuReadMsr(Index);
    }
    UINT64 Value = 0;
    if (TdxHostCall(kTdvmcallRdmsr, Index, 0, 0, 0, &Value) != 0) {
        Halt();
    }
    return Value;
}

VOID EFIAPI TdxAwareMsrWrite(IN UINT32 Index, IN UINT64 Value) {
    if (!TdxGuestDetect() || DirectInTd(Index)) {
        CpuWriteMsr(Index, Value);
        return;
    }
    if (TdxHostCall(kTdvmcallWrmsr, Index, Value, 0, 0, NULL) != 0) {
        Halt();
    }
}

#endif
