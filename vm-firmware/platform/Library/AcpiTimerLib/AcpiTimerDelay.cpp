// Delays on the ACPI power-management timer. The 24-bit counter wraps every 4.7 s, so a delay is waited in
// runs shorter than half the counter's range: a run ends when the counter has passed its end, that is when
// (end - counter) turns negative in 24-bit arithmetic (bit 23 set).
#include "Library/AcpiTimerLib.h"
#include "Platform/CpuInstructions.h"

namespace {

constexpr UINT64 kTicksPerSecond = 3579545;
constexpr UINT32 kRunTicks = 0x400000;

VOID WaitTicks(UINT32 Ticks) {
    const UINT32 End = AcpiTimerCounterRead() + Ticks;
    while (((End - AcpiTimerCounterRead()) & BIT23) == 0) {
        CpuPause();
    }
}

} // namespace

UINTN EFIAPI MicroSecondDelay(IN UINTN MicroSeconds) {
    const auto Ticks = static_cast<UINT32>(MicroSeconds * kTicksPerSecond / 1000000u);
    WaitTicks(Ticks % kRunTicks);
    for (UINT32 Runs = Ticks >> 22; Runs > 0; --Runs) {
        WaitTicks(kRunTicks);
    }
    return MicroSeconds;
}
