// The DXE services table of the module (gDS), found as a configuration table by the entry frame.
#pragma once

#include "Pi/PiDxeServices.h"

extern EFI_DXE_SERVICES* gDS;

RETURN_STATUS EFIAPI DxeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                    IN EFI_SYSTEM_TABLE* SystemTable);
