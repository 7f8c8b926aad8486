#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/UefiLib.h"

namespace {
VOID* mHobList = NULL;
}

VOID* EFIAPI HobListGet() {
    if (mHobList == NULL) {
        const EFI_STATUS Status = SystemConfigTableFind(&gEfiHobListGuid, &mHobList);
        ASSERT_EFI_ERROR(Status);
        ASSERT(mHobList != ((void *) 0));
    }
    return mHobList;
}

VOID* EFIAPI NextGuidHobFind(IN CONST EFI_GUID* Guid, IN CONST VOID* HobStart) {
    ASSERT(HobStart != ((void *) 0));
    auto* Hob = static_cast<CONST UINT8*>(HobStart);
    for (;;) {
        const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
        if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            return NULL;
        }
        if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
            CompareGuid(Guid, &reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name)) {
            return const_cast<UINT8*>(Hob);
        }
        // A HOB shorter than its own header would never advance the walk.
        if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return NULL;
        }
        Hob += Header->HobLength;
    }
}

RETURN_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    HobListGet();
    return RETURN_SUCCESS;
}
