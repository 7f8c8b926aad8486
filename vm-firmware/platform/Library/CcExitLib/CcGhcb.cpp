// The GHCB page and the hypervisor exits through it.
#include "Library/BaseMemoryLib.h"
#include "Library/CcExitSev.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// Accepts only an event with bit 31 (valid) set, type 3 (exception) in bits 8-10, and vector 6
// (#UD) or 13 (#GP). 0x80000B0D passes: 0x0B & 7 = 3, and the vector 0x0D is 13.
BOOLEAN IsValidException(UINT64 Event) {
    const UINT64 Vector = Event & 0xFF;
    const UINT64 Type = (Event >> 8) & 7;
    return (Event & (1ull << 31)) != 0 && Type == 3 && (Vector == 6 || Vector == 13) ? TRUE : FALSE;
}

} // namespace

VOID EFIAPI GhcbSetField(IN OUT UINT8* Ghcb, IN UINT32 Offset, IN UINT64 Value) {
    CopyMem(Ghcb + Offset, &Value, sizeof(Value));
    // One bitmap bit stands for each 8-byte field, so Offset must be a multiple of 8: offset 0x390
    // is field 114, hence byte 14, bit 2.
    const UINT32 Bit = Offset / 8;
    Ghcb[GHCB_VALID_BITMAP + Bit / 8] |= static_cast<UINT8>(1u << (Bit % 8));
}

UINT64 EFIAPI GhcbField(IN CONST UINT8* Ghcb, IN UINT32 Offset) {
    UINT64 Value = 0;
    CopyMem(&Value, Ghcb + Offset, sizeof(Value));
    return Value;
}

BOOLEAN EFIAPI GhcbFieldValid(IN CONST UINT8* Ghcb, IN UINT32 Offset) {
    const UINT32 Bit = Offset / 8;
    return (Ghcb[GHCB_VALID_BITMAP + Bit / 8] & (1u << (Bit % 8))) != 0 ? TRUE : FALSE;
}

VOID EFIAPI GhcbClear(IN OUT UINT8* Ghcb) {
    // Interrupts stay off while the page is half zeroed, and come back on only if they were on at
    // entry.
    const BOOLEAN Enabled = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    ZeroMem(Ghcb, GHCB_CLEARED_BYTES);
    if (Enabled) {
        CpuInterruptsEnable();
    }
}

UINT64 EFIAPI GhcbExitCall(IN OUT UINT8* Ghcb, IN UINT64 ExitCode, IN UINT64 ExitInfo1, IN UINT64 ExitInfo2) {
    GhcbSetField(Ghcb, GHCB_SW_EXIT_CODE, ExitCode);
    GhcbSetField(Ghcb, GHCB_SW_EXIT_INFO1, ExitInfo1);
    GhcbSetField(Ghcb, GHCB_SW_EXIT_INFO2, ExitInfo2);
    CpuVmgExit();
    // The hypervisor answers in the same two exit-info fields the request used; only the low 32
    // bits of the first are taken as the result.
    const UINT32 Result = static_cast<UINT32>(GhcbField(Ghcb, GHCB_SW_EXIT_INFO1));
    if (Result == 0) {
        return 0;
    }
    if (Result == 1) {
        const UINT64 Event = GhcbField(Ghcb, GHCB_SW_EXIT_INFO2);
        if (!(Event != 0)) {
            ReportAssert(__FILE__, __LINE__, "Ghcb->SaveArea.SwExitInfo2 != 0");
        }
        // An event other than #UD or #GP, zero included, is replaced by #GP.
        return IsValidException(Event) ? Event : GHCB_EVENT_GP;
    }
    ReportAssert(__FILE__, __LINE__,
                 "(ExitInfo.Elements.Lower32Bits == 0) || (ExitInfo.Elements.Lower32Bits == 1)");
    return GHCB_EVENT_GP;
}

VOID EFIAPI SevGuestTerminate() {
    // The MSR now holds a request in place of the GHCB address; it is not restored, as the closing
    // loop never returns.
    CpuWriteMsr(MSR_SEV_ES_GHCB, 0x100);
    CpuVmgExit();
    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
    PauseLoopForever();
    for (;;) {
        CpuHalt();
    }
}

BOOLEAN EFIAPI SvsmIsPresent() {
    return *reinterpret_cast<volatile const UINT64*>(SVSM_INFORMATION_PRESENT) != 0 ? TRUE : FALSE;
}

UINT64 EFIAPI SvsmCallingArea() {
    return SvsmIsPresent() ? *reinterpret_cast<volatile const UINT64*>(SVSM_INFORMATION_CAA) : 0;
}

BOOLEAN EFIAPI SevSnpIsActive() {
    return (CpuReadMsr(0xC0010131) & BIT2) != 0 ? TRUE : FALSE;
}
