// LaunchVaultStage: describes the SEV guest's launch-secret page as an allocated page of reserved memory in
// the HOB list, so that later phases never hand it out. The page itself is never touched.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "Pi/PiHob.h"

namespace {
// The launch-secret area of this build.
constexpr UINT64 kLaunchSecretBase = 0x810000;
constexpr UINT64 kLaunchSecretSize = 0x1000;
} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
LaunchVaultStageEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    VOID* Created = NULL;
    const EFI_STATUS Status =
        PeiHobCreate(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &Created);
    auto* Hob = EFI_ERROR(Status) ? NULL : static_cast<EFI_HOB_MEMORY_ALLOCATION*>(Created);
    // clang-format off
    ASSERT(Hob != ((void *) 0));
    // clang-format on
    if (Hob == NULL) {
        return EFI_SUCCESS;
    }
    ZeroMem(&Hob->AllocDescriptor.Name, sizeof(Hob->AllocDescriptor.Name));
    Hob->AllocDescriptor.MemoryBaseAddress = kLaunchSecretBase;
    Hob->AllocDescriptor.MemoryLength = kLaunchSecretSize;
    Hob->AllocDescriptor.MemoryType = EfiReservedMemoryType;
    ZeroMem(Hob->AllocDescriptor.Reserved, sizeof(Hob->AllocDescriptor.Reserved));
    return EFI_SUCCESS;
}
