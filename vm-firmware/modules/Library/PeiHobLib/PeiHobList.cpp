// HOB lookup and GUID HOB creation in PEI, through the PEI services.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"

namespace {
// The largest data a GUID HOB can carry: HOB lengths are 16 bits and multiples of 8.
constexpr UINTN kGuidHobMaxData = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);

const EFI_HOB_GENERIC_HEADER* NextHob(const EFI_HOB_GENERIC_HEADER* Hob) {
    return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const UINT8*>(Hob) + Hob->HobLength);
}

BOOLEAN GuidHobNamed(const EFI_HOB_GENERIC_HEADER* Hob, CONST EFI_GUID* Guid) {
    // The name may lie unaligned in a list built elsewhere: compare it as two unaligned 64-bit words.
    const auto* Name = reinterpret_cast<const UINT64*>(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name);
    const auto* Wanted = reinterpret_cast<const UINT64*>(Guid);
    return LoadUnaligned64(Name) == LoadUnaligned64(Wanted) &&
           LoadUnaligned64(Name + 1) == LoadUnaligned64(Wanted + 1);
}
} // namespace

VOID* EFIAPI HobListGet() {
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    VOID* HobList = NULL;
    const EFI_STATUS Status = (*PeiServices)->GetHobList(PeiServices, &HobList);
    ASSERT_EFI_ERROR(Status);
    // clang-format off
    ASSERT(HobList != ((void *) 0));
    // clang-format on
    return HobList;
}

VOID* EFIAPI NextHobOfType(IN UINT16 Type, IN CONST VOID* HobStart) {
    // clang-format off
    ASSERT(HobStart != ((void *) 0));
    // clang-format on
    for (auto* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(HobStart);
         Hob != NULL && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; Hob = NextHob(Hob)) {
        if (Hob->HobType == Type) {
            return const_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
        }
        // A HOB shorter than its own header would never advance the walk.
        if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
            break;
        }
    }
    return NULL;
}

VOID* EFIAPI FirstHobOfType(IN UINT16 Type) {
    return NextHobOfType(Type, HobListGet());
}

VOID* EFIAPI NextGuidHobFind(IN CONST EFI_GUID* Guid, IN CONST VOID* HobStart) {
    auto* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(HobStart);
    while ((Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(NextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, Hob))) !=
           NULL) {
        if (GuidHobNamed(Hob, Guid)) {
            return const_cast<EFI_HOB_GENERIC_HEADER*>(Hob);
        }
        Hob = NextHob(Hob);
    }
    return NULL;
}

VOID* EFIAPI FirstGuidHobFind(IN CONST EFI_GUID* Guid) {
    return NextGuidHobFind(Guid, HobListGet());
}

VOID* EFIAPI GuidHobBuild(IN CONST EFI_GUID* Guid, IN UINTN DataLength) {
    VOID* Hob = NULL;
    // A length the 16-bit HOB length cannot hold would create a shorter HOB than the caller fills.
    if (DataLength <= kGuidHobMaxData) {
        const EFI_STATUS Status = PeiHobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                               static_cast<UINT16>(DataLength + sizeof(EFI_HOB_GUID_TYPE)), &Hob);
        if (EFI_ERROR(Status)) {
            Hob = NULL;
        }
    }
    // clang-format off
    ASSERT(Hob != ((void *) 0));
    // clang-format on
    if (Hob == NULL) {
        return NULL;
    }
    auto* GuidHob = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
    CopyMem(&GuidHob->Name, Guid, sizeof(EFI_GUID));
    return GuidHob + 1;
}
