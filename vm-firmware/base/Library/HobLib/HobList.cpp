#include "Library/BaseLib.h"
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
        ASSERT(mHobList != ((void*)0));
    }
    return mHobList;
}

VOID* EFIAPI NextHobFind(IN UINT16 Type, IN CONST VOID* HobStart) {
    ASSERT(HobStart != ((void*)0));
    auto* Hob = static_cast<CONST UINT8*>(HobStart);
    for (;;) {
        // A list from outside may give a HOB a length that is no multiple of 8, which leaves the next
        // header unaligned: its fields are read as unaligned words.
        const UINT16 HobType = LoadUnaligned16(reinterpret_cast<const UINT16*>(Hob));
        const UINT16 HobLength = LoadUnaligned16(
            reinterpret_cast<const UINT16*>(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)));
        if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
            return NULL;
        }
        if (HobType == Type) {
            return const_cast<UINT8*>(Hob);
        }
        // A HOB shorter than its own header would never advance the walk.
        if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return NULL;
        }
        Hob += HobLength;
    }
}

VOID* EFIAPI NextGuidHobFind(IN CONST EFI_GUID* Guid, IN CONST VOID* HobStart) {
    for (auto* Hob = static_cast<CONST UINT8*>(NextHobFind(EFI_HOB_TYPE_GUID_EXTENSION, HobStart));
         Hob != NULL;) {
        if (CompareGuid(Guid, reinterpret_cast<const EFI_GUID*>(Hob + offsetof(EFI_HOB_GUID_TYPE, Name)))) {
            return const_cast<UINT8*>(Hob);
        }
        const UINT16 HobLength = LoadUnaligned16(
            reinterpret_cast<const UINT16*>(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)));
        if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return NULL;
        }
        Hob = static_cast<CONST UINT8*>(NextHobFind(EFI_HOB_TYPE_GUID_EXTENSION, Hob + HobLength));
    }
    return NULL;
}

RETURN_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    HobListGet();
    return RETURN_SUCCESS;
}
