// Memory type information: the pages each memory type needed at this boot, kept in "MemoryTypeInformation"
// so that the next boot reserves enough of each and the memory map stays the same for the OS (S4 resume).
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include "FrontMenuBuild.h"
#include "InternalBm.h"

namespace {

constexpr UINT32 kBootModeDefaults = 4;
constexpr UINT32 kBootModeRecovery = 0x20;
constexpr UINT32 kEndOfTypes = 16;

UINT32 BootModeRead() {
    auto* Handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(HobListGet());
    return Handoff != NULL && Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF ? Handoff->BootMode : 0;
}

} // namespace

VOID EFIAPI MemoryTypeInformationUpdate(IN UINT32 OptionAttributes) {
    const UINT32 BootMode = BootModeRead();
    if (BootMode == kBootModeRecovery) {
        return;
    }
    BOOLEAN VariableExists = FALSE;
    if (BootMode != kBootModeDefaults) {
        UINTN Size = 0;
        VariableExists = gRT->GetVariable(const_cast<CHAR16*>(u"MemoryTypeInformation"),
                                          const_cast<EFI_GUID*>(&gEfiMemoryTypeInformationGuid), NULL, &Size,
                                          NULL) == EFI_BUFFER_TOO_SMALL;
    }
    EFI_MEMORY_TYPE_INFORMATION* Current = NULL;
    if (EFI_ERROR(
            SystemConfigTableFind(&gEfiMemoryTypeInformationGuid, reinterpret_cast<VOID**>(&Current))) ||
        Current == NULL) {
        return;
    }
    auto* Hob =
        static_cast<EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gEfiMemoryTypeInformationGuid, HobListGet()));
    // The previous values are the HOB's data; a HOB too short for one entry holds none.
    if (Hob == NULL ||
        Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MEMORY_TYPE_INFORMATION)) {
        return;
    }
    const UINTN PreviousSize = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    auto* Previous = static_cast<EFI_MEMORY_TYPE_INFORMATION*>(PoolAllocateCopy(PreviousSize, Hob + 1));
    if (Previous == NULL) {
        return;
    }
    DEBUG((DEBUG_INFO, "Memory  Previous  Current    Next   \n"));
    DEBUG((DEBUG_INFO, " Type    Pages     Pages     Pages  \n"));
    DEBUG((DEBUG_INFO, "======  ========  ========  ========\n"));
    BOOLEAN Changed = FALSE;
    const UINTN PreviousCount = PreviousSize / sizeof(EFI_MEMORY_TYPE_INFORMATION);
    // The copy ends where the HOB ends, even when its entries do not end with the end type.
    for (UINTN Index = 0; Index < PreviousCount && Previous[Index].Type != kEndOfTypes; Index++) {
        UINTN Match = 0;
        while (Current[Match].Type != kEndOfTypes && Current[Match].Type != Previous[Index].Type) {
            Match++;
        }
        if (Current[Match].Type == kEndOfTypes) {
            continue; // a type the current table does not know is left alone
        }
        const UINT32 Prev = Previous[Index].NumberOfPages;
        const UINT32 Cur = Current[Match].NumberOfPages;
        UINT32 Next;
        if (Prev <= Cur + Cur / 2) {
            Next = Prev < Cur ? Cur + Cur / 4 : Prev;
        } else {
            Next = BootMode == kBootModeDefaults ? Cur + Cur / 4 : Prev;
        }
        if (Next > 0 && Next < 4) {
            Next = 4;
        }
        if (Next != Prev) {
            Previous[Index].NumberOfPages = Next;
            Changed = TRUE;
        }
        DEBUG((DEBUG_INFO, "  %02x    %08x  %08x  %08x\n", Previous[Index].Type, Prev, Cur, Next));
    }
    if (!VariableExists || Changed) {
        EFI_STATUS Status = VariableSetReported(u"MemoryTypeInformation", &gEfiMemoryTypeInformationGuid,
                                                0x03, PreviousSize, Previous);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Memory Type Information settings cannot be saved. OS S4 may fail!\n"));
        } else if (Changed) {
            DEBUG((DEBUG_INFO, "Memory Type Information settings change.\n"));
            if (gFrontMenuBuild.MemoryTypeChangeWarmReset && (OptionAttributes & LOAD_OPTION_CATEGORY) == 0) {
                DEBUG((DEBUG_INFO, "...Warm Reset!!!\n"));
                PoolFree(Previous);
                gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
                return;
            }
        }
    }
    PoolFree(Previous);
}
