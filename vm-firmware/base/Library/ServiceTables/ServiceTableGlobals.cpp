// The module globals through which library code reaches the firmware; the entry frame sets them.
#include "Library/UefiServiceTables.h"

EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE* gST = NULL;
EFI_BOOT_SERVICES* gBS = NULL;
EFI_RUNTIME_SERVICES* gRT = NULL;
