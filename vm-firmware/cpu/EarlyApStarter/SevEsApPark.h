// The SEV-ES side of an AP's life: its own GHCB from the start-up code on (registered with the hypervisor
// under SEV-SNP), its APIC ID through the GHCB MSR protocol, and the park in the hypervisor's AP reset hold
// with the way back to the start-up code through real mode.
#pragma once

#include "MpLib.h"

inline constexpr UINT64 SVM_EXIT_AP_RESET_HOLD = 0x80000004;
inline constexpr UINT64 SEV_ES_AP_RESET_STACK_SIZE = 128;
inline constexpr UINT64 SEV_ES_GHCB_PAGES_SIZE = 0x2000; // a GHCB page and its per-processor page

// The start-up code while counting: processor Number's GHCB (GHCB base + Number x 0x2000) into the GHCB MSR;
// under SEV-SNP it is registered first (request 0x012, answer 0x013 with the same page, else the guest
// asks to be ended and the AP halts for good).
VOID EFIAPI SevEsApGhcbSetUp(IN CONST MP_CPU_EXCHANGE_INFO* Info, IN UINT64 Number);
// The caller's APIC ID from CPUID leaf 0xB (when it reports a level) or leaf 1, asked through the GHCB MSR
// protocol; the GHCB MSR holds the caller's GHCB again afterwards.
UINT32 EFIAPI SevEsApicIdGet();
// Asks for the AP reset hold until the hypervisor reports a wake-up; ApsExecuting, when given, is counted
// down once, right before the first request.
VOID EFIAPI SevEsApResetHold(IN OUT volatile UINT64* ApsExecuting OPTIONAL);
// The park of an AP under the SEV-ES park flag: the reset hold, then back to the start-up code in the
// wake-up buffer through the real-mode switch, on its 128-byte reset stack.
[[noreturn]] VOID EFIAPI SevEsPlaceApHlt(IN CPU_MP_DATA* CpuMpData, IN BOOLEAN Counting);
// The steps of the real-mode switch code: out of long mode through the 32-bit and 16-bit code selectors to
// real mode at StartAddress (segment StartAddress >> 4, offset 0) on the given stack.
[[noreturn]] VOID EFIAPI SwitchToRealSteps(IN UINT64 StartAddress, IN UINT16 Code16, IN UINT16 Code32,
                                           IN UINT64 StackTop);
