// The module globals through which library code reaches the firmware: the image handle, the system
// table and its boot and runtime services. They are defined once in the base library (NULL at load) and
// set by the module entry frame before any other code runs.
#pragma once

#include "Uefi/UefiSpec.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
