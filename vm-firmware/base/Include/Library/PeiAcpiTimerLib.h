// The ACPI power-management timer in PEI (24 bits, 3579545 Hz): the constructor finds the timer port from
// the host bridge's chipset, programming the power-management base when the chipset has not been set up.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT64 ACPI_TIMER_FREQUENCY = 3579545;

// Runs on every entry of the module (the port is a module global). Unsupported for an unknown host bridge.
RETURN_STATUS EFIAPI AcpiTimerLibConstructor();
// The port the constructor found (0 before it ran or when it failed).
UINT32 EFIAPI AcpiTimerPort();
// The timer's count (32 bits read from the timer port).
UINT32 EFIAPI PmTimerRead();
// Ticks of the timer in nanoseconds, without overflowing for any 64-bit tick count of interest.
UINT64 EFIAPI PmTicksToNanoseconds(IN UINT64 Ticks);
