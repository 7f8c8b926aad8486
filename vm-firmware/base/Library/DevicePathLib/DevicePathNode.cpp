// Direct access to device path nodes. Nodes are packed, so the length field is read and written unaligned.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DevicePathLib.h"

#include "DevicePathDebug.h"

// The length field is stored low byte first, so the end node's length sits in the first byte and
// the second is 0.
const EFI_DEVICE_PATH_PROTOCOL mDevicePathEndTemplate = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};

// clang-format off
// The assertion texts below are the system's own; keep their spelling.

UINT8 EFIAPI DevicePathType(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node)->Type;
}

UINT8 EFIAPI DevicePathSubType(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node)->SubType;
}

UINTN EFIAPI DevicePathNodeLengthOf(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    return LoadUnaligned16(
        reinterpret_cast<const UINT16*>(&static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Node)->Length[0]));
}

UINT16 EFIAPI DevicePathNodeLengthSet(IN OUT VOID* Node, IN UINTN Length) {
    ASSERT(Node != ((void *) 0));
    // The lower bound is the bare node header; the upper one keeps the cast below lossless, since
    // 0x10004 would be stored as 4.
    ASSERT((Length >= sizeof (EFI_DEVICE_PATH_PROTOCOL)) && (Length < 0x00010000));
    return StoreUnaligned16(reinterpret_cast<UINT16*>(&static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node)->Length[0]),
                            static_cast<UINT16>(Length));
}

// Steps by the node's own length field, so that field must be set first: a node at 0x1000 with
// length 0x2C gives 0x102C. It doesn't test for the end node, so a walk has to stop on
// IsDevicePathEnd itself.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI DevicePathNextNode(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    auto* bytes = static_cast<const UINT8*>(Node);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(bytes + DevicePathNodeLengthOf(Node)));
}

BOOLEAN EFIAPI DevicePathIsEndType(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    return DevicePathType(Node) == END_DEVICE_PATH_TYPE;
}

// The type alone is not enough: an end-type node can also just close one instance of a
// multi-instance path, with more nodes after it.
BOOLEAN EFIAPI IsDevicePathEnd(IN CONST VOID* Node) {
    ASSERT(Node != ((void *) 0));
    return DevicePathIsEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

VOID EFIAPI DevicePathEndNodeSet(OUT VOID* Node) {
    ASSERT(Node != ((void *) 0));
    CopyMem(Node, &mDevicePathEndTemplate, sizeof(mDevicePathEndTemplate));
}

// The result points into the node, so it lives only as long as the node does; any other kind of
// node gives NULL.
EFI_GUID* EFIAPI FvFileNodeName(IN CONST MEDIA_FW_VOL_FILEPATH_DEVICE_PATH* FvDevicePathNode) {
    ASSERT(FvDevicePathNode != ((void *) 0));
    if (DevicePathType(&FvDevicePathNode->Header) == MEDIA_DEVICE_PATH &&
        DevicePathSubType(&FvDevicePathNode->Header) == MEDIA_PIWG_FW_FILE_DP) {
        return const_cast<EFI_GUID*>(&FvDevicePathNode->FvFileName);
    }
    return NULL;
}
// clang-format on
