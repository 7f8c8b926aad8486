// The SMM system table of an SMM driver (gSmst, also gMmst), found through EFI_SMM_BASE2_PROTOCOL.
#pragma once

#include "Pi/PiSmmCis.h"

extern EFI_SMM_SYSTEM_TABLE2* gSmst;
extern EFI_MM_SYSTEM_TABLE* gMmst;

// Sets gSmst from EFI_SMM_BASE2_PROTOCOL's GetSmstLocation (asserted).
RETURN_STATUS EFIAPI SmmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                    IN EFI_SYSTEM_TABLE* SystemTable);
// Sets gMmst to the same table.
RETURN_STATUS EFIAPI MmServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE* SystemTable);
