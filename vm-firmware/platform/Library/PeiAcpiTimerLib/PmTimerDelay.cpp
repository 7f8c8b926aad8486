// The ACPI timer's counter and delays in PEI: the counter is the 24 bits of the timer port that the
// constructor found; the delays are the same runs of ticks as in the DXE form.
#include "Library/AcpiTimerLib.h"
#include "Library/PeiAcpiTimerLib.h"

UINT32 EFIAPI AcpiTimerCounterRead() {
    if (AcpiTimerPort() == 0) {
        return 0; // before the constructor found the timer
    }
    return PmTimerRead() & 0xFFFFFF;
}

#include "../AcpiTimerLib/AcpiTimerDelay.cpp"
