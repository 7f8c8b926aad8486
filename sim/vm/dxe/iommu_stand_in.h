// The IOMMU protocol of a confidential guest, as the fw_cfg DMA path uses it: AllocateBuffer gives pages,
// Map of a common buffer shares the pages with the host in place, Map of a device-write buffer hands the
// device a shared bounce buffer whose contents Unmap copies back into the caller's private buffer. The
// shared ranges answer the fw_cfg device's question of which memory the host can reach.
#pragma once

#include "Protocol/IoMmu.h"

#include <cstdint>
#include <map>
#include <vector>

namespace simvm::dxe {

class IoMmuStandIn {
public:
    struct Call {
        enum class Kind { AllocateBuffer, FreeBuffer, Map, Unmap } kind;
        IOMMU_OPERATION operation = IoMmuOperationMaximum; // Map only
        std::uint64_t bytes = 0;                           // Map: requested; Allocate/Free: pages
        EFI_STATUS status = EFI_SUCCESS;
    };

    IoMmuStandIn();
    ~IoMmuStandIn();
    IoMmuStandIn(const IoMmuStandIn&) = delete;
    IoMmuStandIn& operator=(const IoMmuStandIn&) = delete;

    IOMMU_PROTOCOL* Protocol() { return &protocol_.protocol; }
    // Whether the host can reach [address, address + size): it lies inside one shared range.
    bool IsShared(std::uint64_t address, std::uint64_t size) const;

    const std::vector<Call>& Calls() const { return calls_; }
    std::size_t LiveMappings() const { return mappings_.size(); }
    std::size_t LiveBuffers() const { return buffers_.size(); }
    // The next Map of the given operation maps only this many bytes (a short mapping), or fails when 0.
    void ShortenNextMap(IOMMU_OPERATION operation, std::uint64_t bytes) {
        short_operation_ = operation;
        short_map_ = static_cast<std::int64_t>(bytes);
    }

private:
    struct Mapping {
        IOMMU_OPERATION operation;
        std::uint8_t* host;
        std::uint64_t bytes;
        std::uint8_t* bounce; // nullptr when the host buffer itself is shared
    };
    struct ProtocolWithOwner {
        IOMMU_PROTOCOL protocol;
        IoMmuStandIn* owner;
    };
    static IoMmuStandIn& Of(IOMMU_PROTOCOL* protocol);

    EFI_STATUS Map(IOMMU_OPERATION operation, void* host, UINTN* bytes, EFI_PHYSICAL_ADDRESS* device,
                   void** mapping);
    EFI_STATUS Unmap(void* mapping);
    EFI_STATUS AllocateBuffer(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, void** host,
                              UINT64 attributes);
    EFI_STATUS FreeBuffer(UINTN pages, void* host);

    ProtocolWithOwner protocol_{};
    std::map<std::uint64_t, std::uint64_t> shared_; // start -> size
    std::map<void*, Mapping> mappings_;
    std::map<void*, UINTN> buffers_; // pages
    std::vector<Call> calls_;
    std::int64_t short_map_ = -1;
    IOMMU_OPERATION short_operation_ = IoMmuOperationMaximum;
    std::uintptr_t next_mapping_ = 1;
};

} // namespace simvm::dxe
