// The parameters of the SMI entry code that every processor shares.
#include "Library/DebugLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "SmmRendezvous.h"

namespace {
// Writes the addresses and flags common to every processor into the SMI entry template.
// PatchSmiEntryTemplateOnce first checks the layout, then fills in the addresses and default
// flags. The three smaller patch functions change single flag bytes afterwards.
IA32_DESCRIPTOR mSmiEntryIdtr;
BOOLEAN mCetEnabledFlag = FALSE;
} // namespace

UINTN SmiEntryIdtrLocation() {
    return reinterpret_cast<UINTN>(&mSmiEntryIdtr);
}

// Deliberately empty: the template needs a valid address to call at both debug points.
VOID EFIAPI SmiDebugEntry(IN UINTN) {}
VOID EFIAPI SmiDebugExit(IN UINTN) {}

VOID PatchSmiEntryTemplateOnce() {
    const UINT32 Header[] = SMI_ENTRY_LAYOUT;
    // The offsets used below come from the header, so a template assembled with another layout
    // would have unrelated bytes overwritten.
    for (UINTN Index = 0; Index < SMI_ENTRY_LAYOUT_COUNT; ++Index) {
        if (gcSmiEntryLayout[Index] != Header[Index]) {
            ReportAssert(__FILE__, __LINE__, "gcSmiEntryLayout[Index] == SmiEntryHeaderLayout[Index]");
        }
    }
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_IDTR_END, SmiEntryIdtrLocation(), SMI_ENTRY_ADDRESS_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_DEBUG_ENTRY_END, reinterpret_cast<UINTN>(&SmiDebugEntry),
                   SMI_ENTRY_ADDRESS_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_RENDEZVOUS_END, reinterpret_cast<UINTN>(&SmiArrival),
                   SMI_ENTRY_ADDRESS_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_DEBUG_EXIT_END, reinterpret_cast<UINTN>(&SmiDebugExit),
                   SMI_ENTRY_ADDRESS_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_CET_FLAG_END, reinterpret_cast<UINTN>(&mCetEnabledFlag),
                   SMI_ENTRY_ADDRESS_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_XD_FLAG_END, reinterpret_cast<UINTN>(&mXdSupported),
                   SMI_ENTRY_ADDRESS_SIZE);
    // Execute-disable and IA32_MISC_ENABLE usable until initialisation finds otherwise; CET off.
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_XD_END, 1, SMI_ENTRY_BYTE_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_MISC_ENABLE_END, 1, SMI_ENTRY_BYTE_SIZE);
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_CET_END, 0, SMI_ENTRY_BYTE_SIZE);
}

// Must follow PatchSmiEntryTemplateOnce, which would otherwise put the default of 1 back.
VOID PatchSmiEntryXd(BOOLEAN Xd) {
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_XD_END, Xd ? 1 : 0, SMI_ENTRY_BYTE_SIZE);
}

// Like PatchSmiEntryXd, this replaces a default of 1 and has to run after it is written.
VOID PatchSmiEntryMiscEnable(BOOLEAN Usable) {
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_MISC_ENABLE_END, Usable ? 1 : 0, SMI_ENTRY_BYTE_SIZE);
}

// PatchSmiEntryTemplateOnce sets no default for this byte, so the template's own value stands
// until this call.
VOID PatchSmiEntryPaging5(BOOLEAN FiveLevel) {
    PatchImmediate(gcSmiHandlerTemplate + SMI_ENTRY_PAGING5_END, FiveLevel ? 1 : 0, SMI_ENTRY_BYTE_SIZE);
}
