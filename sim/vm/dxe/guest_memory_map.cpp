/*
 * Serves page and pool requests from a fixed layout of guest ranges and reports the result as a
 * UEFI memory map and a GCD map. The working state is a list of typed page runs, sorted by base:
 * allocating or freeing cuts one run into up to three, sorts the list again and merges neighbours.
 * Pool blocks are built on whole pages, so they appear in the same map. The GCD answers come from
 * the original layout and don't change as memory is allocated.
 */
#include "dxe/guest_memory_map.h"

#include <algorithm>
#include <cstring>

#include "Guid/MemoryAttributesTable.h"

namespace simvm::dxe {

namespace {
// Distance from the start of a pool block's pages to the pointer handed out. It keeps that pointer
// 16-byte aligned but never page aligned, and nothing is written into the gap.
constexpr UINTN kPoolHeader = 16;
}

// The layout is moved into the member first, so the loop must read layout_ and not the emptied
// parameter. A range length that isn't a whole number of pages is rounded down. Adjacent ranges of
// one type stay separate until the first successful allocation or free merges them.
GuestMemoryMap::GuestMemoryMap(GuestMemoryLayout layout) : layout_(std::move(layout)) {
    for (const GuestMemoryRange& r : layout_.Ranges) {
        pieces_.push_back(Piece{r.Base, r.Length / EFI_PAGE_SIZE, r.Type});
    }
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.Base < b.Base; });
}

// Joins runs that touch and have the same type. Each run is compared only with the last one kept,
// so the list must already be sorted by base. The key changes on every call, even when nothing was
// joined, which makes a key from an earlier GetMemoryMap stale after any successful allocation or
// free.
void GuestMemoryMap::Merge() {
    std::vector<Piece> merged;
    for (const Piece& p : pieces_) {
        if (!merged.empty() && merged.back().Type == p.Type &&
            merged.back().Base + merged.back().Pages * EFI_PAGE_SIZE == p.Base) {
            merged.back().Pages += p.Pages;
        } else {
            merged.push_back(p);
        }
    }
    pieces_.swap(merged);
    ++key_;
}

EFI_STATUS GuestMemoryMap::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* memory) {
    if (pages == 0) {
        return EFI_OUT_OF_RESOURCES;
    }
    const std::uint64_t bytes = pages * EFI_PAGE_SIZE;
    // Highest free piece first (as firmware cores allocate from the top), or the address asked for.
    for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
        if (it->Type != EfiConventionalMemory || it->Pages < pages) {
            continue;
        }
        // Default placement is the top end of the run: 2 pages from a run at 0x100000 with 256
        // pages give 0x1FE000.
        EFI_PHYSICAL_ADDRESS at = it->Base + (it->Pages - pages) * EFI_PAGE_SIZE;
        if (type == AllocateMaxAddress) {
            // The limit is the highest address the last byte may have, so a run is skipped when
            // even its lowest placement ends above it.
            if (it->Base + bytes - 1 > *memory) {
                continue;
            }
            // The limit is rounded down to a page boundary before the size is taken off. With the
            // run above and a limit of 0x17FFFF, 2 pages land at 0x17E000 instead of 0x1FE000.
            at = std::min<EFI_PHYSICAL_ADDRESS>(at, ((*memory + 1) & ~EFI_PAGE_MASK) - bytes);
        } else if (type == AllocateAddress) {
            at = *memory;
            // A fixed address must be page aligned and the whole request must fit inside this one
            // free run.
            if ((at & EFI_PAGE_MASK) != 0 || at < it->Base ||
                at + bytes > it->Base + it->Pages * EFI_PAGE_SIZE) {
                continue;
            }
        }
        // Copied because the erase destroys the element that the iterator refers to. A reverse
        // iterator's base() is one element further on, hence std::next before it.
        const Piece free = *it;
        pieces_.erase(std::next(it).base());
        if (at > free.Base) {
            pieces_.push_back(Piece{free.Base, (at - free.Base) / EFI_PAGE_SIZE, EfiConventionalMemory});
        }
        pieces_.push_back(Piece{at, pages, memory_type});
        const EFI_PHYSICAL_ADDRESS end = free.Base + free.Pages * EFI_PAGE_SIZE;
        if (at + bytes < end) {
            pieces_.push_back(Piece{at + bytes, (end - at - bytes) / EFI_PAGE_SIZE, EfiConventionalMemory});
        }
        std::sort(pieces_.begin(), pieces_.end(),
                  [](const Piece& a, const Piece& b) { return a.Base < b.Base; });
        Merge();
        *memory = at;
        return EFI_SUCCESS;
    }
    return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
}

// The range must lie within a single run that isn't free. Since neighbouring allocations of one
// type are merged, a call may release part of an allocation or several at once. Freeing 2 pages
// from the second page of a 5-page run leaves 1 used, 2 free and 2 used.
EFI_STATUS GuestMemoryMap::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        Piece& p = pieces_[i];
        const EFI_PHYSICAL_ADDRESS end = p.Base + p.Pages * EFI_PAGE_SIZE;
        if (memory < p.Base || memory >= end) {
            continue;
        }
        if (p.Type == EfiConventionalMemory || memory + pages * EFI_PAGE_SIZE > end) {
            return EFI_NOT_FOUND;
        }
        const Piece used = p;
        pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i));
        if (memory > used.Base) {
            pieces_.push_back(Piece{used.Base, (memory - used.Base) / EFI_PAGE_SIZE, used.Type});
        }
        pieces_.push_back(Piece{memory, pages, EfiConventionalMemory});
        if (memory + pages * EFI_PAGE_SIZE < end) {
            pieces_.push_back(
                Piece{memory + pages * EFI_PAGE_SIZE, (end - memory) / EFI_PAGE_SIZE - pages, used.Type});
        }
        std::sort(pieces_.begin(), pieces_.end(),
                  [](const Piece& a, const Piece& b) { return a.Base < b.Base; });
        Merge();
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS GuestMemoryMap::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    // Every pool block takes its own pages, with the header counted in: 4080 bytes fit in one
    // page, 4081 need two.
    const UINTN pages = (size + kPoolHeader + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS memory = 0;
    const EFI_STATUS status = AllocatePages(AllocateAnyPages, type, pages, &memory);
    if (EFI_ERROR(status)) {
        return status;
    }
    // The guest address is used directly as a pointer, so the layout's free ranges must be mapped
    // in this process at those same addresses.
    void* block = reinterpret_cast<void*>(memory + kPoolHeader);
    std::memset(block, 0xAF, size); // pool memory is not zeroed
    pool_[block] = {memory, pages};
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS GuestMemoryMap::FreePool(void* buffer) {
    auto it = pool_.find(buffer);
    if (it == pool_.end()) {
        return EFI_INVALID_PARAMETER;
    }
    // Copied out of the entry before the erase invalidates it.
    const auto [memory, pages] = it->second;
    pool_.erase(it);
    return FreePages(memory, pages);
}

std::optional<EFI_MEMORY_TYPE> GuestMemoryMap::TypeOf(EFI_PHYSICAL_ADDRESS address) const {
    for (const Piece& p : pieces_) {
        // Subtracting the base instead of adding the length avoids overflow for a run that ends at
        // the top of the address space.
        if (address >= p.Base && address - p.Base < p.Pages * EFI_PAGE_SIZE) {
            return p.Type;
        }
    }
    return std::nullopt;
}

EFI_STATUS GuestMemoryMap::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size, UINT32* version) const {
    if (size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const UINTN needed = pieces_.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
    if (descriptor_size != nullptr) {
        *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    }
    if (version != nullptr) {
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    }
    // Checked before the null map, so a caller can pass size 0 and no buffer to learn the size
    // needed. The descriptor size and version are already filled in by then, but the key is not.
    // Allocating the buffer from this map can split a run and raise the size needed.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        map[i] = EFI_MEMORY_DESCRIPTOR{pieces_[i].Type, pieces_[i].Base, 0, pieces_[i].Pages, EFI_MEMORY_WB};
    }
    *size = needed;
    if (key != nullptr) {
        *key = key_;
    }
    return EFI_SUCCESS;
}

// Looks in the layout, not the current runs, so the answer is the whole declared range around the
// address whatever has been allocated in it.
std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>
GuestMemoryMap::MemorySpaceOf(EFI_PHYSICAL_ADDRESS address) const {
    for (const GuestMemoryRange& r : layout_.Ranges) {
        if (address >= r.Base && address - r.Base < r.Length) {
            EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
            descriptor.BaseAddress = r.Base;
            descriptor.Length = r.Length;
            descriptor.Capabilities = r.Capabilities;
            descriptor.GcdMemoryType = r.Gcd;
            return descriptor;
        }
    }
    return std::nullopt;
}

EFI_STATUS GuestMemoryMap::GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
    if (count == nullptr || map == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    void* buffer = nullptr;
    const UINTN bytes = layout_.Ranges.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
    // The caller owns this buffer and releases it with FreePool. Taking it changes the memory map
    // and its key. An empty layout still yields a buffer, with a count of 0.
    const EFI_STATUS status = AllocatePool(EfiBootServicesData, bytes == 0 ? 1 : bytes, &buffer);
    if (EFI_ERROR(status)) {
        return status;
    }
    auto* out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buffer);
    for (std::size_t i = 0; i < layout_.Ranges.size(); ++i) {
        const GuestMemoryRange& r = layout_.Ranges[i];
        out[i] =
            EFI_GCD_MEMORY_SPACE_DESCRIPTOR{r.Base, r.Length, r.Capabilities, 0, r.Gcd, nullptr, nullptr};
    }
    *count = layout_.Ranges.size();
    *map = out;
    return EFI_SUCCESS;
}

// The table lives in a member buffer, so the returned pointer is good only until the next call or
// the end of this object. Entries follow the header directly, in the order given.
void* GuestMemoryMap::MemoryAttributesTable(const std::vector<EFI_MEMORY_DESCRIPTOR>& runtime) {
    attributes_table_.assign(
        sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR), 0);
    auto* table = reinterpret_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(attributes_table_.data());
    table->Version = 2;
    table->NumberOfEntries = static_cast<UINT32>(runtime.size());
    table->DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
    std::memcpy(table + 1, runtime.data(), runtime.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
    return table;
}

} // namespace simvm::dxe
