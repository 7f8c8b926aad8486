// The park area of the APs after an S3 resume, reserved at the end of the initialisation.
#pragma once

#include "MpLib.h"

// Reserves the park area (ACPI NVS: the park loop and a 128-byte stack per processor), makes it executable
// in the current page tables, builds the page table that maps it alone and registers the end-of-S3-resume
// notification that parks every AP there.
VOID EFIAPI ApParkAreaReserve(IN CPU_MP_DATA* CpuMpData);
// The park area (0 before the reservation), and the park page table.
UINTN EFIAPI ApParkArea(OUT UINTN* PageTable OPTIONAL);
