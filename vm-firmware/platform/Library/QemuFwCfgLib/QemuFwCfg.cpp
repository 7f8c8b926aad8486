// fw_cfg access for DXE modules. Everything the device returns comes from the hypervisor, so the file
// directory is bounded before it is walked and a DMA transfer that never completes ends in an assertion
// instead of a spin for ever.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/QemuFwCfgLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/IoMmu.h"

namespace {

BOOLEAN mFwCfgAvailable = FALSE;
BOOLEAN mFwCfgDma = FALSE;
IOMMU_PROTOCOL* mIoMmu = NULL;

// More entries than any hypervisor offers; a larger count is not believed.
constexpr UINT32 kMaxDirectoryEntries = 0x1000;
// Polls of the DMA control word before the transfer is declared lost.
constexpr UINTN kMaxDmaPolls = 1000000;

BOOLEAN GuestNeedsIoMmu() {
    if (CcGuestIsSev()) {
        return TRUE;
    }
    return (LibPcdGet64Guest() & 0xFFFF) == CC_ATTR_INTEL_TDX;
}

} // namespace
