// The DXE stand-in's memory when it is taken from guest memory: pages and pool of every type come from
// the machine's RAM, so that what a UEFI memory map says about an address is true of it (an SMM driver
// that protects boot-services data after ready-to-lock protects real pages). It answers GetMemoryMap,
// the GCD memory-space map of the DXE services, and can publish a memory attributes table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Pi/PiDxeServices.h"
#include "Uefi/UefiSpec.h"

namespace simvm::dxe {

struct GuestMemoryRange {
    EFI_PHYSICAL_ADDRESS Base;
    std::uint64_t Length;
    EFI_MEMORY_TYPE Type;       // UEFI type (EfiConventionalMemory: free RAM the core allocates from)
    EFI_GCD_MEMORY_TYPE Gcd;    // GCD type
    std::uint64_t Capabilities; // GCD capabilities
};

struct GuestMemoryLayout {
    std::vector<GuestMemoryRange> Ranges; // page aligned, not overlapping
};

class GuestMemoryMap {
public:
    explicit GuestMemoryMap(GuestMemoryLayout layout);

    EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // Pool: every allocation on pages of its own, behind a 16-byte header.
    EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
    EFI_STATUS FreePool(void* buffer);
    bool OwnsPool(const void* buffer) const { return pool_.count(buffer) != 0; }
    std::optional<EFI_MEMORY_TYPE> TypeOf(EFI_PHYSICAL_ADDRESS address) const;

    EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                            UINT32* version) const;
    // A copy in boot-services pool (freed by the caller with FreePool), as the GCD service gives it.
    EFI_STATUS GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map);
    // The layout's range holding address, as the GCD service describes it.
    std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceOf(EFI_PHYSICAL_ADDRESS address) const;
    // A memory attributes table of the given runtime descriptors, kept alive by the map.
    void* MemoryAttributesTable(const std::vector<EFI_MEMORY_DESCRIPTOR>& runtime);

private:
    struct Piece {
        EFI_PHYSICAL_ADDRESS Base;
        std::uint64_t Pages;
        EFI_MEMORY_TYPE Type;
    };
    void Merge();

    GuestMemoryLayout layout_;
    std::vector<Piece> pieces_; // the UEFI map, sorted
    std::map<const void*, std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pool_;
    std::vector<std::uint8_t> attributes_table_;
    UINTN key_ = 1;
};

} // namespace simvm::dxe
