// SEV guests: once every SMBASE has been relocated, the page that held the default SMBASE's save-state
// map is made encrypted again, cleared, and given back to the boot services unless SMRAM covers it.
#include "Library/BaseMemoryLib.h"
#include "Library/CcPageTableLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/PcdLib.h"
#include "Library/UefiServiceTables.h"
#include "SecureModeCores.h"

namespace {
constexpr UINT64 kDefaultSaveStatePage = 0x3F000;
}

VOID SmmCpuFeaturesSmmRelocationComplete() {
    if (!CcGuestIsSev()) {
        return;
    }
    const RETURN_STATUS Status = SetMemoryEncDec(0, kDefaultSaveStatePage, EFI_PAGE_SIZE, TRUE, TRUE, FALSE);
    if (RETURN_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: MemEncryptSevSetPageEncMask(): %r\n", "SmmCpuFeaturesSmmRelocationComplete",
               Status));
        PauseLoopForever();
    }
    ZeroMem(reinterpret_cast<VOID*>(kDefaultSaveStatePage), EFI_PAGE_SIZE);
    if (!PcdServiceLocate()->GetBool(PCD_SMRAM_COVERS_DEFAULT_SMBASE)) {
        gBS->FreePages(kDefaultSaveStatePage, 1);
    }
}
