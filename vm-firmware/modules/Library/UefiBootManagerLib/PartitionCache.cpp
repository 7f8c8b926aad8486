// The partition path cache "HDDP": full paths of block devices whose partitions matched hard-drive short
// forms, most recently used first, at most 12.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"

#include "InternalBm.h"

namespace {

// Compares a hard-drive node with the partitions along a full path, and rebuilds the cached list
// with one path at its front. The list is a single device path of several instances, so it is
// changed by building a new one and freeing the old. The limit counts the path in front too, which
// leaves room for 11 older ones.
constexpr UINTN kMaxCachedPaths = 12;

} // namespace

BOOLEAN EFIAPI HardDriveNodeMatch(IN CONST EFI_DEVICE_PATH_PROTOCOL* HardDriveNode,
                                  IN EFI_DEVICE_PATH_PROTOCOL* Path) {
    // The partition number, signature and their kinds lie at offsets 4 to 41: a node shorter than that is no
    // hard-drive node to compare.
    if (!BmIsNode(HardDriveNode, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
        !BmNodeCovers(HardDriveNode, sizeof(HARDDRIVE_DEVICE_PATH))) {
        return FALSE;
    }
    // Nodes are packed one after another with no alignment, so the fields are read from local
    // copies.
    HARDDRIVE_DEVICE_PATH Wanted;
    CopyMem(&Wanted, HardDriveNode, sizeof(Wanted));
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEnd(Node); Node = DevicePathNextNode(Node)) {
        if (!BmIsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
            !BmNodeCovers(Node, sizeof(HARDDRIVE_DEVICE_PATH))) {
            continue;
        }
        HARDDRIVE_DEVICE_PATH Found;
        CopyMem(&Found, Node, sizeof(Found));
        // The partition's start and size are not compared, so a node still matches after its
        // partition was resized.
        if (Found.PartitionNumber == Wanted.PartitionNumber && Found.MBRType == Wanted.MBRType &&
            Found.SignatureType == Wanted.SignatureType &&
            CompareMem(Found.Signature, Wanted.Signature, sizeof(Found.Signature)) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Takes over the list in *Cache, frees it and leaves a new one there for the caller to free. When
// an allocation fails on the way, *Cache ends up NULL.
VOID EFIAPI PartitionPathCacheUpdate(IN OUT EFI_DEVICE_PATH_PROTOCOL** Cache,
                                     IN EFI_DEVICE_PATH_PROTOCOL* BlockIoPath) {
    EFI_DEVICE_PATH_PROTOCOL* Old = *Cache;
    if (Old != NULL && PathInstanceContained(Old, BlockIoPath)) {
        // Taking the path out first keeps it from appearing twice: A, B, C updated with B becomes
        // B, A, C.
        EFI_DEVICE_PATH_PROTOCOL* Without = PathInstancesRemove(Old, BlockIoPath);
        PoolFree(Old);
        Old = Without;
    }
    EFI_DEVICE_PATH_PROTOCOL* New = DevicePathDuplicate(BlockIoPath);
    // The new path counts as the first: with 12 others cached, 11 are appended and the least
    // recently used one is dropped.
    UINTN Count = 1;
    for (EFI_DEVICE_PATH_PROTOCOL* Cursor = Old; Cursor != NULL && Count < kMaxCachedPaths && New != NULL;
         Count++) {
        UINTN Size = 0;
        // The instance is an allocated copy and Old stays whole, so both need their own free.
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        EFI_DEVICE_PATH_PROTOCOL* Grown = DevicePathAppendInstance(New, Instance);
        PoolFree(New);
        PoolFree(Instance);
        New = Grown;
    }
    if (Old != NULL) {
        PoolFree(Old);
    }
    *Cache = New;
}
