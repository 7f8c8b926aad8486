/*
 * Finds a vendor table by GUID with a linear scan of the system table's configuration entries; the
 * first match wins, and *Table stays NULL otherwise.
 */
#include "Library/BaseMemoryLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

EFI_STATUS EFIAPI SystemConfigTableFind(IN CONST EFI_GUID* TableGuid, OUT VOID** Table) {
    *Table = NULL;
    for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
        if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
            *Table = gST->ConfigurationTable[Index].VendorTable;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}
