/*
 * Gives a starting AP its GHCB, reads its APIC ID through the hypervisor, and parks it until it is
 * wanted again. The GHCB MSR is the shared state: it normally holds the address of the AP's GHCB,
 * but the MSR protocol uses the same register for requests and answers, so the address has to be
 * put back after such an exchange. A parked AP that is woken looks itself up again and leaves long
 * mode for the wake-up buffer.
 */
#include "SevEsApPark.h"

#include "Library/BaseMemoryLib.h"
#include "Library/CcExitSev.h"
#include "Library/DebugLib.h"

namespace {
constexpr UINT64 kRegisterGhcb = 0x012, kRegisterGhcbAnswer = 0x013, kCpuidRequest = 0x004,
                 kTerminateRequest = 0x100, kProtocolMask = 0xFFF;

[[noreturn]] VOID HaltForever() {
    CpuInterruptsDisable();
    for (;;) {
        CpuHalt();
    }
}

// One register (0 EAX, 1 EBX, 2 ECX, 3 EDX) of a CPUID leaf through the GHCB MSR protocol.
UINT32 MsrProtocolCpuid(UINT32 Leaf, UINT32 Register) {
    // Leaf 0xB, register 3 makes the request 0x0000000BC0000004; the answer comes back in the
    // upper half of the same MSR.
    CpuWriteMsr(MSR_SEV_ES_GHCB, (UINT64{Leaf} << 32) | (UINT64{Register} << 30) | kCpuidRequest);
    CpuVmgExit();
    return static_cast<UINT32>(CpuReadMsr(MSR_SEV_ES_GHCB) >> 32);
}
} // namespace

VOID EFIAPI SevEsApGhcbSetUp(IN CONST MP_CPU_EXCHANGE_INFO* Info, IN UINT64 Number) {
    const UINT64 Ghcb = Info->GhcbBase + Number * SEV_ES_GHCB_PAGES_SIZE;
    if (Info->SevSnpIsEnabled != 0) {
        CpuWriteMsr(MSR_SEV_ES_GHCB, Ghcb | kRegisterGhcb);
        CpuVmgExit();
        // The whole value is compared, so an answer that names another page is refused too.
        if (CpuReadMsr(MSR_SEV_ES_GHCB) != (Ghcb | kRegisterGhcbAnswer)) {
            CpuWriteMsr(MSR_SEV_ES_GHCB, kTerminateRequest);
            CpuVmgExit();
            HaltForever();
        }
    }
    CpuWriteMsr(MSR_SEV_ES_GHCB, Ghcb);
}

UINT32 EFIAPI SevEsApicIdGet() {
    // Saved because each CPUID request below overwrites the MSR.
    const UINT64 Ghcb = CpuReadMsr(MSR_SEV_ES_GHCB);
    UINT32 ApicId = 0;
    if (MsrProtocolCpuid(0, 0) >= 0xB && (MsrProtocolCpuid(0xB, 1) & 0xFFFF) != 0) {
        ApicId = MsrProtocolCpuid(0xB, 3);
    } else {
        // Leaf 1 holds the initial APIC ID in EBX bits 31:24, hence the shift; it is 8 bits wide.
        ApicId = MsrProtocolCpuid(1, 1) >> 24;
    }
    CpuWriteMsr(MSR_SEV_ES_GHCB, Ghcb);
    return ApicId;
}

VOID EFIAPI SevEsApResetHold(IN OUT volatile UINT64* ApsExecuting OPTIONAL) {
    for (;;) {
        auto* Ghcb = reinterpret_cast<UINT8*>(CpuReadMsr(MSR_SEV_ES_GHCB) & ~kProtocolMask);
        const BOOLEAN Interrupts = CpuInterruptsEnabled();
        // Keeps an interrupt handler from using the same GHCB between the clearing and the exit.
        CpuInterruptsDisable();
        ZeroMem(Ghcb, GHCB_CLEARED_BYTES);
        if (ApsExecuting != NULL) {
            // Counted as out of the start-up only now: the AP no longer touches the wake-up buffer.
            InterlockedDecrement64(ApsExecuting);
            ApsExecuting = NULL;
        }
        const UINT64 Result = GhcbExitCall(Ghcb, SVM_EXIT_AP_RESET_HOLD, 0, 0);
        // An exit without an error is not yet a wake-up: while the second information field is 0,
        // the loop asks for the hold again.
        const bool Woken = Result == 0 && GhcbField(Ghcb, GHCB_SW_EXIT_INFO2) != 0;
        if (Interrupts) {
            CpuInterruptsEnable();
        }
        if (Woken) {
            return;
        }
    }
}

VOID EFIAPI SwitchToRealSteps(IN UINT64 StartAddress, IN UINT16 Code16, IN UINT16 Code32,
                              IN UINT64 StackTop) {
    (void)Code32; // the compatibility-mode step before the 16-bit one
    CpuLeaveLongModeJump(Code16, static_cast<UINT32>(StartAddress), static_cast<UINT32>(StackTop));
    HaltForever();
}

VOID EFIAPI SevEsPlaceApHlt(IN CPU_MP_DATA* CpuMpData, IN BOOLEAN Counting) {
    auto* Info = reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(CpuMpData->MpCpuExchangeInfo);
    SevEsApResetHold(Counting ? &Info->NumApsExecuting : NULL);
    // A later instance that took the parked APs over left its record in this one.
    CPU_MP_DATA* Record =
        CpuMpData->NewCpuMpData != 0 ? reinterpret_cast<CPU_MP_DATA*>(CpuMpData->NewCpuMpData) : CpuMpData;
    // Looked up after the hold, in the record valid now, because a later instance may number the
    // processors differently.
    UINTN Number = 0;
    if (EFI_ERROR(GetProcessorNumberByApicId(Record, &Number))) {
        ReportAssert(__FILE__, __LINE__, "!EFI_ERROR (Status)");
        HaltForever();
    }
    IA32_DESCRIPTOR Gdtr{};
    CpuReadGdtr(&Gdtr);
    const UINT16 Code16 = GdtLegacyCodeSelectorFind(Gdtr, FALSE);
    const UINT16 Code32 = GdtLegacyCodeSelectorFind(Gdtr, TRUE);
    // Selector 0 is the null descriptor, so it serves as "not found".
    if (Code16 == 0 || Code32 == 0) {
        ReportAssert(__FILE__, __LINE__, "Code16 != 0 && Code32 != 0");
        HaltForever();
    }
    // The stacks grow down from one start in steps of 128 bytes: processor 2 gets the start minus
    // 256.
    SwitchToRealSteps(Record->WakeupBuffer, Code16, Code32,
                      Record->SevEsAPResetStackStart - Number * SEV_ES_AP_RESET_STACK_SIZE);
}
