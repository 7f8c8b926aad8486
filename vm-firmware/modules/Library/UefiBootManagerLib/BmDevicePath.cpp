// Device path checks and instance operations of the boot-manager library.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"

#include "InternalBm.h"

#include "Library/UefiServiceTables.h"

// Checks device paths and works on the instances of a multi-instance path. BmDevicePathValid walks
// raw bytes under a size limit; the other routines follow node lengths without a limit, so they
// need a well-formed path. The two instance routines share one pattern: a cursor moves through the
// path, each step yields a pool copy, and that copy is freed before the next step. The small node
// helpers serve the library's other sources.
BOOLEAN EFIAPI BmDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path, IN UINTN MaxSize) {
    if (Path == NULL) {
        return FALSE;
    }
    CONST UINT8* Bytes = reinterpret_cast<CONST UINT8*>(Path);
    for (UINTN At = 0;;) {
        // At never exceeds MaxSize, because each Length is checked against what is left, so the
        // subtraction cannot wrap. With MaxSize 10, a 6-byte node leaves 4, enough for an end
        // node; an 8-byte one leaves 2 and fails.
        if (MaxSize - At < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            return FALSE;
        }
        CONST EFI_DEVICE_PATH_PROTOCOL* Node = reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(Bytes + At);
        const UINTN Length = DevicePathNodeLengthOf(Node);
        // A node shorter than its own header would be read as overlapping the next one (and one of length 0
        // would never let the walk move on).
        if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MaxSize - At) {
            return FALSE;
        }
        if (IsDevicePathEnd(Node)) {
            return TRUE;
        }
        At += Length;
    }
}

BOOLEAN BmNodeCovers(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node, IN UINTN Size) {
    return DevicePathNodeLengthOf(Node) >= Size;
}

BOOLEAN BmIsNode(IN CONST EFI_DEVICE_PATH_PROTOCOL* Node, IN UINT8 Type, IN UINT8 SubType) {
    return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// Stops at an end node of either kind and leaves it out of the sum: nodes of 12 and 6 bytes give
// 18.
UINTN BmInstanceSize(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    UINTN Size = 0;
    for (CONST EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsEndType(Node);
         Node = DevicePathNextNode(Node)) {
        Size += DevicePathNodeLengthOf(Node);
    }
    return Size;
}

EFI_HANDLE* BmHandlesWith(IN CONST EFI_GUID& Protocol, OUT UINTN* Count) {
    EFI_HANDLE* Handles = NULL;
    *Count = 0;
    if (EFI_ERROR(
            gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&Protocol), NULL, Count, &Handles))) {
        *Count = 0;
        return NULL;
    }
    return Handles;
}

// The exact size test comes first, so the GUID comparison never reads past shorter data.
BOOLEAN BmIsAutoCreated(IN CONST UINT8* OptionalData, IN UINT32 OptionalDataSize) {
    return OptionalData != NULL && OptionalDataSize == sizeof(EFI_GUID) &&
           CompareGuid(reinterpret_cast<CONST EFI_GUID*>(OptionalData), &gBootManagerAutoCreatedGuid);
}

// Builds a new path from the instances that do not match Single; the result is NULL when none
// remain, and Multi is left as it was.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI PathInstancesRemove(IN EFI_DEVICE_PATH_PROTOCOL* Multi,
                                                     IN EFI_DEVICE_PATH_PROTOCOL* Single) {
    EFI_DEVICE_PATH_PROTOCOL* Result = NULL;
    const UINTN SingleSize = BmInstanceSize(Single);
    EFI_DEVICE_PATH_PROTOCOL* Cursor = Multi;
    while (Cursor != NULL) {
        UINTN Size = 0;
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        const UINTN InstanceSize = Size - END_DEVICE_PATH_LENGTH;
        const UINTN Compared = InstanceSize < SingleSize ? InstanceSize : SingleSize;
        // Only the shorter length is compared, so a prefix counts as a match: an 18-byte instance
        // is dropped if it equals the first 18 bytes of a 30-byte Single.
        if (CompareMem(Instance, Single, Compared) != 0) {
            EFI_DEVICE_PATH_PROTOCOL* Grown = DevicePathAppendInstance(Result, Instance);
            if (Result != NULL) {
                PoolFree(Result);
            }
            Result = Grown;
        }
        PoolFree(Instance);
    }
    return Result;
}

// Unlike PathInstancesRemove, this needs equal sizes and equal bytes, end node included.
BOOLEAN EFIAPI PathInstanceContained(IN EFI_DEVICE_PATH_PROTOCOL* Multi,
                                     IN EFI_DEVICE_PATH_PROTOCOL* Single) {
    if (Multi == NULL || Single == NULL) {
        return FALSE;
    }
    const UINTN SingleSize = DevicePathGetSize(Single);
    BOOLEAN Found = FALSE;
    EFI_DEVICE_PATH_PROTOCOL* Cursor = Multi;
    while (Cursor != NULL && !Found) {
        UINTN Size = 0;
        EFI_DEVICE_PATH_PROTOCOL* Instance = DevicePathNextInstance(&Cursor, &Size);
        if (Instance == NULL) {
            break;
        }
        Found = Size == SingleSize && CompareMem(Instance, Single, Size) == 0;
        PoolFree(Instance);
    }
    return Found;
}

VOID EFIAPI DevicePathDebugPrint(IN CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
    CHAR16* Text = DevicePathToTextString(Path);
    if (Text != NULL) {
        DEBUG((DEBUG_INFO, "%s", Text));
        PoolFree(Text);
    }
}
