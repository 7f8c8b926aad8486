// The entry of EarlyApStarter's SEV build: dispatched once permanent memory is installed, it starts the
// application processors (counts, sorts and prepares them) and publishes the MP hand-off HOBs.
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "MpInit.h"
#include "Pi/PiPeiCis.h"

namespace {
// The maximum processor count of this build (the simulated machine's limit).
constexpr UINT32 kMaxLogicalProcessorNumber = 64;
} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
EarlyApStarterEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    AcpiTimerLibConstructor();
    const EFI_STATUS Status = MpInitLibInitialize(kMaxLogicalProcessorNumber, NULL);
    ASSERT_EFI_ERROR(Status);
    return Status;
}
