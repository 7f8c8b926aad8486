// The gathering of driver-health answers: every driver with the driver health protocol asked about itself
// and, when it is not wholly healthy, about every controller and child it may manage. HealthRepairForm
// carries its own copy of this file.
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Asks drivers about their health through the EFI driver health protocol and collects the answers
// in one growing pool array that the caller owns. DriverHealthInfoGetAll calls
// BmDriverHealthInfoAppend for a driver alone, then with a controller, then with a child, and the
// returned status decides whether it goes one level deeper. Answers are stored through
// RecordAppend, which replaces the array and raises the count only once the larger block exists.
// DriverHealthInfoFree releases the result and needs the count that came with it.
EFI_STATUS RecordAppend(UINTN* Count, DriverHealthInfo** Array, CONST DriverHealthInfo& Record) {
    auto* Grown = static_cast<DriverHealthInfo*>(
        PoolReallocate(*Count * sizeof(DriverHealthInfo), (*Count + 1) * sizeof(DriverHealthInfo), *Array));
    // clang-format off
    ASSERT(Grown != ((void *) 0));
    // clang-format on
    if (Grown == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Grown[*Count] = Record;
    *Array = Grown;
    (*Count)++;
    return EFI_SUCCESS;
}

} // namespace

// The status steers the caller's walk. For a driver asked without a controller, success means it
// is not wholly healthy and its controllers should be asked, while EFI_ABORTED means it is healthy
// and the walk moves on to the next driver.
EFI_STATUS EFIAPI BmDriverHealthInfoAppend(IN EFI_HANDLE ControllerHandle OPTIONAL,
                                           IN EFI_HANDLE DriverHealthHandle,
                                           IN EFI_HANDLE ChildHandle OPTIONAL, IN OUT UINTN* Count,
                                           IN OUT DriverHealthInfo** Array) {
    // clang-format off
    ASSERT(DriverHealthHandle != ((void *) 0));
    // clang-format on
    EFI_DRIVER_HEALTH_PROTOCOL* Health = NULL;
    EFI_STATUS Status =
        gBS->HandleProtocol(DriverHealthHandle, const_cast<EFI_GUID*>(&gEfiDriverHealthProtocolGuid),
                            reinterpret_cast<VOID**>(&Health));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    DriverHealthInfo Record = {};
    Record.DriverHealth = Health;
    Record.DriverHealthHandle = DriverHealthHandle;
    if (ControllerHandle == NULL) {
        Status = Health->GetHealthStatus(Health, NULL, NULL, &Record.HealthStatus, NULL, NULL);
        // An unhealthy answer stores nothing at this level; the records for such a driver come
        // from the later calls with a controller handle.
        if (EFI_ERROR(Status) || Record.HealthStatus != EfiDriverHealthStatusHealthy) {
            return Status;
        }
        // A wholly healthy driver: one record, and its controllers need not be asked.
        RecordAppend(Count, Array, Record);
        // clang-format off
        ASSERT(*Array != ((void *) 0));
        // clang-format on
        return EFI_ABORTED;
    }
    Record.ControllerHandle = ControllerHandle;
    Record.ChildHandle = ChildHandle;
    Status = Health->GetHealthStatus(Health, ControllerHandle, ChildHandle, &Record.HealthStatus,
                                     &Record.MessageList, &Record.HiiHandle);
    if (!EFI_ERROR(Status)) {
        RecordAppend(Count, Array, Record);
    }
    return Status;
}

DriverHealthInfo* EFIAPI DriverHealthInfoGetAll(OUT UINTN* Count) {
    *Count = 0;
    UINTN DriverCount = 0;
    EFI_HANDLE* Drivers = NULL;
    EFI_STATUS Status = gBS->LocateHandleBuffer(
        ByProtocol, const_cast<EFI_GUID*>(&gEfiDriverHealthProtocolGuid), NULL, &DriverCount, &Drivers);
    if (Status == EFI_NOT_FOUND || DriverCount == 0) {
        return NULL;
    }
    ASSERT_EFI_ERROR(Status);
    // clang-format off
    ASSERT(Drivers != ((void *) 0));
    // clang-format on
    if (EFI_ERROR(Status) || Drivers == NULL) {
        return NULL;
    }
    DriverHealthInfo* Array = NULL;
    EFI_HANDLE* All = NULL;
    UINTN AllCount = 0;
    for (UINTN Driver = 0; Driver < DriverCount; Driver++) {
        if (EFI_ERROR(BmDriverHealthInfoAppend(NULL, Drivers[Driver], NULL, Count, &Array))) {
            continue;
        }
        // The list of all handles is fetched for the first driver that needs it and reused for the
        // later ones. It stays NULL when no driver needs its controllers asked.
        if (All == NULL) {
            Status = gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &AllCount, &All);
            ASSERT_EFI_ERROR(Status);
        }
        for (UINTN Controller = 0; Controller < AllCount; Controller++) {
            // A controller the driver gives no answer for is not asked about children. With 50
            // handles and one answering controller, a driver gets 50 calls here and 50 more for
            // the children.
            if (EFI_ERROR(BmDriverHealthInfoAppend(All[Controller], Drivers[Driver], NULL, Count, &Array))) {
                continue;
            }
            for (UINTN Child = 0; Child < AllCount; Child++) {
                BmDriverHealthInfoAppend(All[Controller], Drivers[Driver], All[Child], Count, &Array);
            }
        }
    }
    if (All != NULL) {
        PoolFree(All);
    }
    PoolFree(Drivers);
    return Array;
}

VOID EFIAPI DriverHealthInfoFree(IN DriverHealthInfo* Array, IN UINTN Count) {
    if (Array == NULL) {
        return;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
        // The message lists came from the drivers' answers and are released with the array; a
        // record stored for a wholly healthy driver has none.
        if (Array[Index].MessageList != NULL) {
            PoolFree(Array[Index].MessageList);
        }
    }
    PoolFree(Array);
}
