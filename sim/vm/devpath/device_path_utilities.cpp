// The utilities protocol over byte vectors: each operation assembles its result and copies it into pool
// memory.
#include "devpath/device_path_utilities.h"

#include "devpath/device_path_bytes.h"

#include <vector>

namespace simvm::devpath {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A complete end node as raw bytes: type, subtype, then the length 4 with its low byte first. It
// closes results whose source has lost its own end node or never had one.
const std::uint8_t kEndEntire[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Byte view for the copies below; plain pointer arithmetic on the struct type would step 4 bytes
// at a time.
const std::uint8_t* Raw(const EFI_DEVICE_PATH_PROTOCOL* p) {
    return reinterpret_cast<const std::uint8_t*>(p);
}

EFI_DEVICE_PATH_PROTOCOL* ToPool(const Bytes& bytes) {
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolCopy(bytes));
}

// The path's bytes without its final end node; nothing for a malformed path.
std::optional<Bytes> Body(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto size = PathSize(path);
    if (!size) {
        return std::nullopt;
    }
    // PathSize counts the closing end node, so dropping one 4-byte header leaves the nodes before
    // it. End-of-instance nodes inside the path stay. A path that is only an end node gives an
    // empty vector, which callers must tell apart from nullopt.
    return Bytes(Raw(path), Raw(path) + *size - sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (path == nullptr) {
        return 0;
    }
    // Zero stands for both null and malformed; a well-formed path has at least its 4-byte end
    // node.
    return PathSize(path).value_or(0);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (path == nullptr) {
        return nullptr;
    }
    auto size = PathSize(path);
    if (!size) {
        return nullptr;
    }
    return ToPool(Bytes(Raw(path), Raw(path) + *size));
}

// Joins the nodes of first to the whole of second, whose end node then closes the result: two
// 10-byte paths of one 6-byte node each give 6 + 10 = 16 bytes.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                                  const EFI_DEVICE_PATH_PROTOCOL* second) {
    if (first == nullptr && second == nullptr) {
        // Two null sides still give a path, a lone end node, so null remains the sign of failure.
        return ToPool(Bytes(std::begin(kEndEntire), std::end(kEndEntire)));
    }
    if (first == nullptr) {
        return DuplicateDevicePath(second);
    }
    if (second == nullptr) {
        return DuplicateDevicePath(first);
    }
    auto head = Body(first);
    auto tail_size = PathSize(second);
    if (!head || !tail_size) {
        return nullptr;
    }
    head->insert(head->end(), Raw(second), Raw(second) + *tail_size);
    return ToPool(*head);
}

// Takes exactly one node, bounded by its own length field, so node may also point at the start of
// a longer path. The end node is added here because node brings none.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI AppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                  const EFI_DEVICE_PATH_PROTOCOL* node) {
    if (node == nullptr) {
        return path == nullptr ? AppendDevicePath(nullptr, nullptr) : DuplicateDevicePath(path);
    }
    unsigned node_length = NodeLength(node);
    // A length below the header size would put a node into the result that no walk by length could
    // pass.
    if (node_length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        return nullptr;
    }
    Bytes result;
    if (path != nullptr) {
        auto head = Body(path);
        if (!head) {
            return nullptr;
        }
        result = std::move(*head);
    }
    result.insert(result.end(), Raw(node), Raw(node) + node_length);
    result.insert(result.end(), std::begin(kEndEntire), std::end(kEndEntire));
    return ToPool(result);
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                          const EFI_DEVICE_PATH_PROTOCOL* instance) {
    if (instance == nullptr) {
        return nullptr;
    }
    if (path == nullptr) {
        return DuplicateDevicePath(instance);
    }
    auto head = Body(path);
    auto instance_size = PathSize(instance);
    if (!head || !instance_size) {
        return nullptr;
    }
    // The end-of-instance node takes the place of the end node that Body removed. Both are 4
    // bytes, so the result is as long as the two inputs together.
    const std::uint8_t end_instance[] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
    head->insert(head->end(), std::begin(end_instance), std::end(end_instance));
    head->insert(head->end(), Raw(instance), Raw(instance) + *instance_size);
    return ToPool(*head);
}

// Returns a copy of the instance at the cursor and moves the cursor within the caller's own path,
// to null after the last instance. The caller must keep that path alive between calls.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL** cursor, UINTN* size) {
    if (size != nullptr) {
        *size = 0;
    }
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    // Checking the whole remaining path first guarantees that the loop below meets an end node.
    // Clearing the cursor stops a caller that loops until it is null.
    if (!PathSize(*cursor)) {
        *cursor = nullptr;
        return nullptr;
    }
    const EFI_DEVICE_PATH_PROTOCOL* node = *cursor;
    // Stops at either kind of end node, which the copy leaves out; the copy is closed with an
    // end-of-path node instead.
    while (node->Type != END_DEVICE_PATH_TYPE) {
        node = NextNode(node);
    }
    Bytes copy(Raw(*cursor), Raw(node));
    copy.insert(copy.end(), std::begin(kEndEntire), std::end(kEndEntire));
    *cursor = IsEndEntire(node) ? nullptr : const_cast<EFI_DEVICE_PATH_PROTOCOL*>(NextNode(node));
    if (size != nullptr) {
        *size = copy.size();
    }
    return ToPool(copy);
}

BOOLEAN EFIAPI IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL* path) {
    if (path == nullptr || !PathSize(path)) {
        return FALSE;
    }
    for (const auto* node = path; !IsEndEntire(node); node = NextNode(node)) {
        if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
            return TRUE;
        }
    }
    return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL* EFIAPI CreateDeviceNode(UINT8 type, UINT8 sub_type, UINT16 length) {
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        return nullptr;
    }
    // The length includes the header, and the data after it starts as zeros. A length of 0x1234 is
    // stored as 0x34, 0x12.
    Bytes node(length, 0);
    node[0] = type;
    node[1] = sub_type;
    node[2] = static_cast<std::uint8_t>(length);
    node[3] = static_cast<std::uint8_t>(length >> 8);
    return ToPool(node);
}

// The entries are positional and must follow the member order of the protocol struct. The three
// append functions share one signature, so swapping them would still compile.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL gUtilities = {
    GetDevicePathSize,        DuplicateDevicePath,       AppendDevicePath,          AppendDeviceNode,
    AppendDevicePathInstance, GetNextDevicePathInstance, IsDevicePathMultiInstance, CreateDeviceNode,
};

} // namespace

EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilities() {
    return &gUtilities;
}

} // namespace simvm::devpath
