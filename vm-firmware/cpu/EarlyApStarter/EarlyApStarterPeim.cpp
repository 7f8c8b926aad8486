// The entry of EarlyApStarter's SEV build: it waits for permanent memory, whose notification starts the
// application processors, installs the MP services and publishes the processors' HOBs.
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiServicesLib.h"
#include "MemoryDiscovered.h"
#include "Ppi/PeiPhaseEvents.h"

namespace {
EFI_PEI_NOTIFY_DESCRIPTOR mMemoryDiscoveredNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiMemoryDiscoveredPpiGuid), MemoryDiscoveredPpiNotifyCallback};
} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
EarlyApStarterEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    AcpiTimerLibConstructor();
    const EFI_STATUS Status = PeiPpiNotify(&mMemoryDiscoveredNotify);
    ASSERT_EFI_ERROR(Status);
    return Status;
}
