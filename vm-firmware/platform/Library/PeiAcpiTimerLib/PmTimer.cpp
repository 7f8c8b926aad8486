// Reading the ACPI timer and converting its ticks.
#include "Library/IoLib.h"
#include "Library/PeiAcpiTimerLib.h"

UINT32 EFIAPI PmTimerRead() {
    return PortRead32(static_cast<UINT16>(AcpiTimerPort()));
}

UINT64 EFIAPI PmTicksToNanoseconds(IN UINT64 Ticks) {
    constexpr UINT64 kNanosecondsPerSecond = 1000000000ull;
    // Whole seconds are converted apart from the remainder, so the product formed before the last
    // division stays small enough for 64 bits.
    return (Ticks / ACPI_TIMER_FREQUENCY) * kNanosecondsPerSecond +
           ((Ticks % ACPI_TIMER_FREQUENCY) * kNanosecondsPerSecond) / ACPI_TIMER_FREQUENCY;
}
