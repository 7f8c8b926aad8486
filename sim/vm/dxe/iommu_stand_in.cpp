/*
 * Plays the IOMMU protocol in ordinary host memory. Map either shares the caller's own pages
 * (common buffer) or gives the device a bounce copy, and shared_ holds the ranges a device may
 * reach, which IsShared answers from. Unmap brings device writes back to the caller and ends the
 * sharing. These calls and the buffer calls are logged in calls_ with their status, failed ones
 * included.
 */
#include "dxe/iommu_stand_in.h"

#include <cstdlib>
#include <cstring>

namespace simvm::dxe {

namespace {
constexpr std::uint64_t kPageSize = 4096;
// The buffer attributes AllocateBuffer accepts: write-combined, cached, 64-bit device addresses.
constexpr UINT64 kWriteCombineAttribute = 0x80;
constexpr UINT64 kCachedAttribute = 0x800;
constexpr UINT64 kKnownAttributes =
    kWriteCombineAttribute | kCachedAttribute | IOMMU_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

bool DeviceWrites(IOMMU_OPERATION operation) {
    return operation == IoMmuOperationBusMasterWrite || operation == IoMmuOperationBusMasterWrite64;
}
bool CommonBuffer(IOMMU_OPERATION operation) {
    return operation == IoMmuOperationBusMasterCommonBuffer ||
           operation == IoMmuOperationBusMasterCommonBuffer64;
}
} // namespace

IoMmuStandIn::IoMmuStandIn() {
    // The protocol's functions capture nothing and find their object through owner, which holds
    // this address; the object must therefore stay where it was built.
    protocol_.owner = this;
    IOMMU_PROTOCOL& p = protocol_.protocol;
    p.Revision = 0x00010000;
    p.SetAttribute = [](IOMMU_PROTOCOL*, EFI_HANDLE, VOID*, UINT64)
                         EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    p.Map = [](IOMMU_PROTOCOL* self, IOMMU_OPERATION operation, VOID* host, UINTN* bytes,
               EFI_PHYSICAL_ADDRESS* device, VOID** mapping)
                EFIAPI { return Of(self).Map(operation, host, bytes, device, mapping); };
    p.Unmap = [](IOMMU_PROTOCOL* self, VOID* mapping) EFIAPI { return Of(self).Unmap(mapping); };
    p.AllocateBuffer = [](IOMMU_PROTOCOL* self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                          UINTN pages, VOID** host, UINT64 attributes) EFIAPI {
        return Of(self).AllocateBuffer(type, memory_type, pages, host, attributes);
    };
    p.FreeBuffer = [](IOMMU_PROTOCOL* self, UINTN pages, VOID* host)
                       EFIAPI { return Of(self).FreeBuffer(pages, host); };
}

IoMmuStandIn::~IoMmuStandIn() {
    // Frees what callers left mapped or allocated. A common buffer has a null bounce, which free
    // ignores.
    for (auto& [handle, mapping] : mappings_) {
        std::free(mapping.bounce);
    }
    for (auto& [host, pages] : buffers_) {
        std::free(host);
    }
}

// The cast holds only while protocol is the first member of ProtocolWithOwner, so that both have
// the same address.
IoMmuStandIn& IoMmuStandIn::Of(IOMMU_PROTOCOL* protocol) {
    return *reinterpret_cast<ProtocolWithOwner*>(protocol)->owner;
}

bool IoMmuStandIn::IsShared(std::uint64_t address, std::uint64_t size) const {
    // upper_bound gives the first range starting above address; the one before it is the only
    // candidate. A span across two adjoining ranges is therefore not shared.
    auto it = shared_.upper_bound(address);
    if (it == shared_.begin()) {
        return false;
    }
    --it;
    // Subtracting instead of adding avoids overflow. For a range at 0x1000 of 0x200 bytes, address
    // 0x1180 leaves 0x80: size 0x80 is shared, 0x81 is not.
    return address - it->first <= it->second && size <= it->second - (address - it->first);
}

EFI_STATUS IoMmuStandIn::Map(IOMMU_OPERATION operation, void* host, UINTN* bytes,
                             EFI_PHYSICAL_ADDRESS* device, void** mapping) {
    Call call{Call::Kind::Map, operation, bytes != nullptr ? *bytes : 0, EFI_SUCCESS};
    if (operation >= IoMmuOperationMaximum || host == nullptr || bytes == nullptr || device == nullptr ||
        mapping == nullptr || *bytes == 0) {
        call.status = EFI_INVALID_PARAMETER;
        calls_.push_back(call);
        return call.status;
    }
    std::uint64_t size = *bytes;
    // A one-time limit for a chosen operation: with short_map_ at 4096, a request for 10000 bytes
    // maps 4096, and the caller learns it from *bytes. A limit of 0 makes the call fail. The log
    // keeps the size asked for.
    if (short_map_ >= 0 && operation == short_operation_) {
        size = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(short_map_));
        short_map_ = -1;
        if (size == 0) {
            call.status = EFI_OUT_OF_RESOURCES;
            calls_.push_back(call);
            return call.status;
        }
    }
    Mapping m{operation, static_cast<std::uint8_t*>(host), size, nullptr};
    std::uint64_t device_address = reinterpret_cast<std::uintptr_t>(host);
    if (CommonBuffer(operation)) {
        shared_[device_address] = size; // the pages themselves become shared
    } else {
        // aligned_alloc wants a multiple of the alignment, so 5000 bytes take 8192.
        const std::uint64_t rounded = (size + kPageSize - 1) / kPageSize * kPageSize;
        m.bounce = static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, rounded));
        if (m.bounce == nullptr) {
            call.status = EFI_OUT_OF_RESOURCES;
            calls_.push_back(call);
            return call.status;
        }
        if (!DeviceWrites(operation)) {
            std::memcpy(m.bounce, host, size); // the device reads what the caller wrote
        } else {
            // Bytes the device leaves unwritten thus come back from Unmap as zeros, not as old
            // heap contents.
            std::memset(m.bounce, 0, rounded);
        }
        device_address = reinterpret_cast<std::uintptr_t>(m.bounce);
        // Only the mapped size is shared, not the rounded block, so a device access past the end
        // is noticed even within the page.
        shared_[device_address] = size;
    }
    // The handle is a running number in pointer form, a key into mappings_ and not an address.
    void* handle = reinterpret_cast<void*>(next_mapping_++);
    mappings_[handle] = m;
    *bytes = size;
    *device = device_address;
    *mapping = handle;
    calls_.push_back(call);
    return EFI_SUCCESS;
}

EFI_STATUS IoMmuStandIn::Unmap(void* mapping) {
    // The operation is known only once the mapping is found; until then the maximum stands for
    // none.
    Call call{Call::Kind::Unmap, IoMmuOperationMaximum, 0, EFI_SUCCESS};
    auto it = mappings_.find(mapping);
    if (it == mappings_.end()) {
        call.status = EFI_INVALID_PARAMETER;
        calls_.push_back(call);
        return call.status;
    }
    Mapping& m = it->second;
    call.operation = m.operation;
    call.bytes = m.bytes;
    if (m.bounce != nullptr) {
        // Until this copy the caller's buffer lacks the device's data. It has to come before the
        // bounce is freed.
        if (DeviceWrites(m.operation)) {
            std::memcpy(m.host, m.bounce, m.bytes); // what the device wrote reaches the private buffer
        }
        shared_.erase(reinterpret_cast<std::uintptr_t>(m.bounce));
        std::free(m.bounce);
    } else {
        shared_.erase(reinterpret_cast<std::uintptr_t>(m.host));
    }
    // Erased last, because m refers to the entry.
    mappings_.erase(it);
    calls_.push_back(call);
    return EFI_SUCCESS;
}

EFI_STATUS IoMmuStandIn::AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        void** host, UINT64 attributes) {
    Call call{Call::Kind::AllocateBuffer, IoMmuOperationMaximum, pages, EFI_SUCCESS};
    const bool valid_memory = memory_type == EfiBootServicesData || memory_type == EfiRuntimeServicesData;
    // The limit of 256 pages (1 MiB) also keeps pages * kPageSize from overflowing.
    if (host == nullptr || pages == 0 || pages > 256 || !valid_memory ||
        (attributes & ~kKnownAttributes) != 0) {
        call.status = EFI_INVALID_PARAMETER;
    } else if (type != AllocateAnyPages) {
        call.status = EFI_UNSUPPORTED;
    } else {
        void* block = std::aligned_alloc(kPageSize, pages * kPageSize);
        if (block == nullptr) {
            call.status = EFI_OUT_OF_RESOURCES;
        } else {
            // Allocating shares nothing yet; the buffer enters shared_ only when it is mapped.
            buffers_[block] = pages;
            *host = block;
        }
    }
    calls_.push_back(call);
    return call.status;
}

EFI_STATUS IoMmuStandIn::FreeBuffer(UINTN pages, void* host) {
    Call call{Call::Kind::FreeBuffer, IoMmuOperationMaximum, pages, EFI_SUCCESS};
    auto it = buffers_.find(host);
    // The page count must match the allocation, so part of a buffer cannot be freed.
    if (it == buffers_.end() || it->second != pages) {
        call.status = EFI_INVALID_PARAMETER;
    } else {
        std::free(host);
        buffers_.erase(it);
    }
    calls_.push_back(call);
    return call.status;
}

} // namespace simvm::dxe
