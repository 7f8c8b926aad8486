// Boot option enumeration: the bootable devices of the moment (block devices, file systems without block
// I/O, load files) described and numbered, and "Boot####"/"BootOrder" made to match them: options the
// enumeration made for devices that are gone are deleted, new devices get options at the end of the order.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/BlockIo.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PlatformBootManager.h"
#include "Protocol/SimpleFileSystem.h"

#include "InternalBm.h"

namespace {

// Adds one record per call. The count grows only when LoadOptionInit succeeds, so a record that
// failed to initialise stays outside the counted part and the next call reuses its slot. If the
// array cannot grow, the caller's pointer and count stay as they were and the device gets no
// option.
VOID OptionAppend(LoadOptionRecord** Options, UINTN* Count, EFI_HANDLE Handle) {
    auto* Grown = static_cast<LoadOptionRecord*>(
        PoolReallocate(*Count * sizeof(LoadOptionRecord), (*Count + 1) * sizeof(LoadOptionRecord), *Options));
    // clang-format off
    ASSERT(Grown != ((void *) 0));
    // clang-format on
    if (Grown == NULL) {
        return;
    }
    *Options = Grown;
    CHAR16* Description = BootDescriptionGet(Handle);
    EFI_STATUS Status =
        LoadOptionInit(&Grown[*Count], LOAD_OPTION_NUMBER_UNASSIGNED, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE,
                       Description != NULL ? Description : u"", DevicePathOfHandle(Handle), NULL, 0);
    ASSERT_EFI_ERROR(Status);
    if (Description != NULL) {
        PoolFree(Description);
    }
    if (!EFI_ERROR(Status)) {
        (*Count)++;
    }
}

// The order of the result matters: removable disks, fixed disks, file systems without block I/O,
// then load files. DescriptionsNumber ranks equal names in this order and BootOptionsRefresh adds
// new options in it. The caller owns the returned array, which is NULL when no device was added.
LoadOptionRecord* EnumerateBootOptions(UINTN* Count) {
    *Count = 0;
    LoadOptionRecord* Options = NULL;
    UINTN HandleCount = 0;
    EFI_HANDLE* Handles = BmHandlesWith(gEfiBlockIoProtocolGuid, &HandleCount);
    for (UINTN Pass = 0; Pass < 2; Pass++) {
        // Two walks over the same handle list put removable disks ahead of fixed ones without
        // sorting.
        const BOOLEAN Removable = Pass == 0;
        for (UINTN Index = 0; Index < HandleCount; Index++) {
            EFI_BLOCK_IO_PROTOCOL* BlockIo = NULL;
            if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiBlockIoProtocolGuid),
                                              reinterpret_cast<VOID**>(&BlockIo)))) {
                continue;
            }
            const EFI_BLOCK_IO_MEDIA* Media = BlockIo->Media;
            // Partitions are skipped because the whole disk stands for them; the boot file on a
            // partition is found later, when the path is expanded. A removable drive without a
            // medium gets no option, while a fixed disk is not asked whether a medium is present.
            if (Media->LogicalPartition || (Media->RemovableMedia != 0) != Removable ||
                (Media->RemovableMedia && !Media->MediaPresent)) {
                continue;
            }
            OptionAppend(&Options, Count, Handles[Index]);
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    Handles = BmHandlesWith(gEfiSimpleFileSystemProtocolGuid, &HandleCount);
    for (UINTN Index = 0; Index < HandleCount; Index++) {
        VOID* BlockIo = NULL;
        // Failure is the wanted case here: a file system whose handle also has block I/O sits on a
        // disk the passes above dealt with.
        if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiBlockIoProtocolGuid),
                                          &BlockIo))) {
            OptionAppend(&Options, Count, Handles[Index]);
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    Handles = BmHandlesWith(gEfiLoadFileProtocolGuid, &HandleCount);
    for (UINTN Index = 0; Index < HandleCount; Index++) {
        EFI_DEVICE_PATH_PROTOCOL* Path = DevicePathOfHandle(Handles[Index]);
        if (Path != NULL && !BootManagerMenuPathCheck(Path)) {
            OptionAppend(&Options, Count, Handles[Index]);
        }
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    return Options;
}

// Equal descriptions become "X", "X 2", "X 3", ... in enumeration order.
VOID DescriptionsNumber(LoadOptionRecord* Options, UINTN Count) {
    if (Count == 0) {
        return;
    }
    // Decimal digits of Count, the highest rank possible. With 12 options this is 2, so the buffer
    // for "X 12" is StrSize("X") = 4, plus 2 for the space, plus 4 for the digits: 10 bytes,
    // terminator included.
    UINTN Digits = 0;
    for (UINTN Value = Count; Value != 0; Value /= 10) {
        Digits++;
    }
    auto* Visited = static_cast<UINT8*>(PoolAllocateZeroed(Count));
    // clang-format off
    ASSERT(Visited != ((void *) 0));
    // clang-format on
    if (Visited == NULL) {
        return;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
        if (Visited[Index]) {
            continue;
        }
        Visited[Index] = 1;
        UINT32 Rank = 2;
        // The first holder of a name keeps it unnumbered, so it remains usable for comparison.
        // "Disk", "Net", "Disk", "Disk" becomes "Disk", "Net", "Disk 2", "Disk 3".
        for (UINTN Later = Index + 1; Later < Count; Later++) {
            if (Visited[Later] ||
                WideStrCompare(Options[Later].Description, Options[Index].Description) != 0) {
                continue;
            }
            Visited[Later] = 1;
            const UINTN Size = StrSize(Options[Index].Description) + 2 + 2 * Digits;
            auto* Numbered = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
            if (Numbered != NULL) {
                WideFormat(Numbered, Size, u"%s %d", Options[Index].Description, Rank);
                // The old text is freed only once its replacement exists. When the allocation
                // fails the option keeps the plain name, and its rank is still used up.
                PoolFree(Options[Later].Description);
                Options[Later].Description = Numbered;
            }
            Rank++;
        }
    }
    PoolFree(Visited);
}

} // namespace

VOID EFIAPI BootOptionsRefresh() {
    UINTN Count = 0;
    LoadOptionRecord* Options = EnumerateBootOptions(&Count);
    DescriptionsNumber(Options, Count);
    for (UINTN Index = 0; Index < Count; Index++) {
        // This GUID marks the option as made by the enumeration, which a later refresh tests
        // through BmIsAutoCreated before deleting. It is set before the platform gets the list.
        Options[Index].OptionalData =
            static_cast<UINT8*>(PoolAllocateCopy(sizeof(EFI_GUID), &gBootManagerAutoCreatedGuid));
        Options[Index].OptionalDataSize = Options[Index].OptionalData != NULL ? sizeof(EFI_GUID) : 0;
    }
    PLATFORM_BOOT_MANAGER_PROTOCOL* Platform = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gPlatformBootManagerProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&Platform)))) {
        LoadOptionRecord* Updated = NULL;
        UINTN UpdatedCount = 0;
        // On success the platform's list replaces ours, which is freed here; on failure ours stays
        // in use.
        if (!EFI_ERROR(Platform->RefreshAllBootOptions(Options, Count, &Updated, &UpdatedCount))) {
            if (Options != NULL) {
                LoadOptionArrayFree(Options, Count);
            }
            Options = Updated;
            Count = UpdatedCount;
        }
    }

    // Options the enumeration made earlier whose device is gone (legacy options aside).
    UINTN CurrentCount = 0;
    // Read once, before any deletion; both loops below work on this snapshot.
    LoadOptionRecord* Current = BootOptionsGet(&CurrentCount);
    for (UINTN Index = 0; Index < CurrentCount; Index++) {
        if (DevicePathType(Current[Index].FilePath) == BBS_DEVICE_PATH &&
            DevicePathSubType(Current[Index].FilePath) == BBS_BBS_DP) {
            continue;
        }
        // An option without the mark is kept even when its device is absent.
        if (!BmIsAutoCreated(Current[Index].OptionalData, Current[Index].OptionalDataSize) ||
            LoadOptionIndexFind(&Current[Index], Options, Count) != -1) {
            continue;
        }
        EFI_STATUS Status = LoadOptionVariableDelete(Current[Index].OptionNumber, LoadOptionTypeBoot);
        ASSERT_EFI_ERROR(Status);
    }
    // New devices: appended to "BootOrder" under the lowest free numbers.
    for (UINTN Index = 0; Index < Count; Index++) {
        // The comparison covers unmarked options too, so a device that already has a matching
        // option of either kind gets no second one.
        if (LoadOptionIndexFind(&Options[Index], Current, CurrentCount) == -1) {
            LoadOptionVariableAdd(&Options[Index]);
        }
    }
    if (Current != NULL) {
        LoadOptionArrayFree(Current, CurrentCount);
    }
    if (Options != NULL) {
        LoadOptionArrayFree(Options, Count);
    }
}
