// Time-outs of the MP services and the AP wake-ups, on the 24-bit ACPI power-management timer
// (3,579,545 Hz). A time-out of 0 microseconds means no limit: its expected tick count is 0, which never
// elapses.
#pragma once

#include "Uefi/UefiBaseType.h"

// Expected ticks of TimeoutInMicroseconds; *StartValue receives the timer's value now.
UINT64 EFIAPI StartTimeout(IN UINTN TimeoutInMicroseconds, OUT UINT32* StartValue);
// Adds the ticks since *LastValue to *TotalTicks (a counter that wrapped adds 2^24) and tells whether more
// than ExpectedTicks have passed.
BOOLEAN EFIAPI TimeoutElapsed(IN UINT64 ExpectedTicks, IN OUT UINT64* TotalTicks, IN OUT UINT32* LastValue);

// The conversion and the check with the timer value given, as the two routines above use them.
UINT64 EFIAPI MicrosecondsToTicks(IN UINTN TimeoutInMicroseconds);
BOOLEAN EFIAPI TimeoutElapsedAt(IN UINT64 ExpectedTicks, IN OUT UINT64* TotalTicks, IN OUT UINT32* LastValue,
                                IN UINT32 Now);
