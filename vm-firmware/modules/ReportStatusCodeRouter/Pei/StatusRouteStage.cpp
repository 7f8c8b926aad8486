// StatusRouteStage: the PEI status-code router. It takes the status code PPI that the core's ReportStatusCode
// service calls (replacing one that is already installed) and passes every code to each registered handler;
// handlers register through the handler PPI into callback tables kept in GUID HOBs, 64 slots each.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Ppi/StatusCode.h"
#include "Ppi/StatusCodeHandler.h"

namespace {

// Broadcasts each reported status code to a changeable set of callbacks. The entry point creates
// the first table and installs the handler PPI before it takes over the status code PPI.
// Registering, unregistering and routing share no state but the tables, which they find by walking
// the HOB list with TableNext on each call. A zero slot is free, and a table's entry count is a
// high-water mark that never goes down, so routing has to skip zeros.
EFI_STATUS EFIAPI StatusCodeRoute(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_STATUS_CODE_TYPE CodeType,
                                  IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                  IN CONST EFI_GUID* CallerId, IN CONST EFI_STATUS_CODE_DATA* Data);
EFI_STATUS EFIAPI HandlerRegister(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);
EFI_STATUS EFIAPI HandlerUnregister(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);

EFI_PEI_PROGRESS_CODE_PPI mStatusCodePpi = {StatusCodeRoute};
EFI_PEI_RSC_HANDLER_PPI mRscHandlerPpi = {HandlerRegister, HandlerUnregister};
// The PEI core keeps a pointer to an installed descriptor, not a copy, so the descriptor and the
// PPI it names must outlive the entry point.
EFI_PEI_PPI_DESCRIPTOR mRscHandlerPpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiRscHandlerPpiGuid), &mRscHandlerPpi};
EFI_PEI_PPI_DESCRIPTOR mStatusCodePpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiStatusCodePpiGuid), &mStatusCodePpi};

StatusCallbackTable* CallbackTableCreate() {
    auto* Hob = static_cast<StatusCallbackTable*>(
        GuidHobBuild(&gStatusCallbackTableGuid, sizeof(StatusCallbackTable)));
    // clang-format off
    ASSERT(Hob != ((void *) 0));
    // clang-format on
    UINT64* NumberOfEntries = Hob != NULL ? &Hob->NumberOfEntries : NULL;
    // clang-format off
    ASSERT(NumberOfEntries != ((void *) 0));
    // clang-format on
    if (Hob != NULL) {
        // Zeroing sets the count to 0 and marks each slot free; HandlerRegister relies on both
        // when it takes slot 0 of a new table.
        ZeroMem(Hob, sizeof(*Hob));
    }
    return Hob;
}

// The callback tables in HOB-list order: the first, then each after the one given.
StatusCallbackTable* TableNext(StatusCallbackTable* After) {
    const VOID* From = NULL;
    if (After == NULL) {
        From = HobListGet();
    } else {
        // The GUID HOB header lies directly before the table. The search resumes at the end of
        // that HOB, since starting at the HOB itself would return the same table for ever.
        const auto* Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(After) - 1;
        From = reinterpret_cast<const UINT8*>(Hob) + Hob->Header.HobLength;
    }
    auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gStatusCallbackTableGuid, From));
    return Hob != NULL ? reinterpret_cast<StatusCallbackTable*>(Hob + 1) : NULL;
}

EFI_STATUS EFIAPI StatusCodeRoute(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_STATUS_CODE_TYPE CodeType,
                                  IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                  IN CONST EFI_GUID* CallerId, IN CONST EFI_STATUS_CODE_DATA* Data) {
    for (StatusCallbackTable* Table = TableNext(NULL); Table != NULL; Table = TableNext(Table)) {
        // The count is read again after each callback, so a handler that a callback appends to a
        // later slot also gets the current code. The second bound keeps the index within the 64
        // slots.
        for (UINT64 Slot = 0; Slot < Table->NumberOfEntries && Slot < STATUS_CALLBACK_SLOTS; ++Slot) {
            if (Table->Slots[Slot] != 0) {
                reinterpret_cast<EFI_PEI_RSC_HANDLER_CALLBACK>(Table->Slots[Slot])(
                    PeiServices, CodeType, Value, Instance, CallerId, Data);
            }
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandlerRegister(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
    // NULL would be stored as 0, the mark of a free slot.
    if (Callback == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT64 Wanted = reinterpret_cast<UINT64>(Callback);
    StatusCallbackTable* FreeTable = NULL;
    UINT64 FreeSlot = 0;
    for (StatusCallbackTable* Table = TableNext(NULL); Table != NULL; Table = TableNext(Table)) {
        const UINT64 Used =
            Table->NumberOfEntries < STATUS_CALLBACK_SLOTS ? Table->NumberOfEntries : STATUS_CALLBACK_SLOTS;
        for (UINT64 Slot = 0; Slot < Used; ++Slot) {
            if (Table->Slots[Slot] == Wanted) {
                return EFI_ALREADY_STARTED;
            }
        }
        // The first space found is kept, but the walk goes on: the callback may already be
        // registered in a later table, and stopping here could enter it twice.
        if (FreeTable != NULL) {
            continue;
        }
        // A table with room takes its next slot; a full one lends its first hole.
        if (Used < STATUS_CALLBACK_SLOTS) {
            FreeTable = Table;
            FreeSlot = Used;
            continue;
        }
        for (UINT64 Slot = 0; Slot < Used; ++Slot) {
            if (Table->Slots[Slot] == 0) {
                FreeTable = Table;
                FreeSlot = Slot;
                break;
            }
        }
    }
    if (FreeTable == NULL) {
        FreeTable = CallbackTableCreate();
        if (FreeTable == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        FreeSlot = 0;
    }
    FreeTable->Slots[FreeSlot] = Wanted;
    // Only an append raises the count: with 3 entries the callback goes to slot 3 and the count
    // becomes 4. Filling a hole in a full table leaves it at 64.
    if (FreeSlot == FreeTable->NumberOfEntries) {
        ++FreeTable->NumberOfEntries;
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandlerUnregister(IN EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
    if (Callback == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT64 Wanted = reinterpret_cast<UINT64>(Callback);
    for (StatusCallbackTable* Table = TableNext(NULL); Table != NULL; Table = TableNext(Table)) {
        for (UINT64 Slot = 0; Slot < Table->NumberOfEntries && Slot < STATUS_CALLBACK_SLOTS; ++Slot) {
            if (Table->Slots[Slot] == Wanted) {
                // The count stays as it is: with handlers in slots 0 to 2, lowering it after
                // clearing slot 1 would put slot 2 out of reach.
                Table->Slots[Slot] = 0;
                return EFI_SUCCESS;
            }
        }
    }
    return EFI_NOT_FOUND;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
StatusRouteStageEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    CallbackTableCreate();
    EFI_STATUS Status = PeiPpiInstall(&mRscHandlerPpiList);
    ASSERT_EFI_ERROR(Status);
    EFI_PEI_PPI_DESCRIPTOR* Installed = NULL;
    VOID* Interface = NULL;
    // Reinstalling puts the router's descriptor in the place of the one found, so a lookup of
    // instance 0 gets the router and not the earlier PPI.
    if (PeiPpiLocate(&gEfiPeiStatusCodePpiGuid, 0, &Installed, &Interface) == EFI_SUCCESS) {
        Status = PeiPpiReinstall(Installed, &mStatusCodePpiList);
    } else {
        Status = PeiPpiInstall(&mStatusCodePpiList);
    }
    ASSERT_EFI_ERROR(Status);
    return EFI_SUCCESS;
}
