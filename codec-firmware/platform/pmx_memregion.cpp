// Memory-region objects over the recorded region table.
#include "pmx_memregion.h"

#include "pmx_env_state.h"
#include "quarn_mem.h"

namespace {

const PmxMemRegionDescriptor* Find(uint32_t regionId) {
    const PmxMemRegionTable* table = PMX_GetMemRegionTable();
    if (table == nullptr) {
        return nullptr;
    }
    // The first descriptor with the id wins if the table holds duplicates.
    for (uint32_t i = 0; i < table->count; ++i) {
        if (table->descriptors[i].regionId == regionId) {
            return &table->descriptors[i];
        }
    }
    return nullptr;
}

} // namespace

const PmxMemRegionTable* PMX_GetMemRegionTable() {
    return g_PmxEnv.memregions;
}

int PMX_MemRegionCreate(uint32_t attributes, uint32_t /*ignored*/, uint32_t regionId, uint32_t /*ignored2*/,
                        PmxMemRegion** handle, void* storage) {
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    // The lookup comes before any allocation, so an unknown id leaves nothing to free; the handle
    // is already null by then.
    const PmxMemRegionDescriptor* descriptor = Find(regionId);
    if (descriptor == nullptr) {
        return -1;
    }
    uint32_t allocated = 0;
    if (storage == nullptr) {
        storage = QuarnMem_Alloc(PMX_MEMREGION_STORAGE_SIZE);
        // This bit makes PMX_ObjectDestroy return the storage to the heap instead of only marking
        // the header.
        allocated = PMX_HDR_ALLOCATED;
    }
    // The descriptor is copied by value, so the object does not refer to the region table
    // afterwards.
    auto* region = static_cast<PmxMemRegion*>(storage);
    *region = PmxMemRegion{
        PMX_TYPE_MEMREGION | (attributes & PMX_MEMREGION_ATTR_MASK) | allocated, *descriptor, {}};
    *handle = region;
    return 0;
}

int PMX_MemRegionGetInfo(const PmxMemRegion* region, uint32_t info[5]) {
    if (region == nullptr || info == nullptr || (region->header & PMX_HDR_TYPE_MASK) != PMX_TYPE_MEMREGION) {
        return -1;
    }
    info[0] = region->descriptor.address;
    info[1] = region->descriptor.regionId;
    info[2] = region->descriptor.size;
    info[3] = region->descriptor.size;
    // The low four bits, which hold no attributes, are shifted out: a header of 0x123 gives 0x12.
    info[4] = (region->header >> 4) & 0xFFFFu;
    return 0;
}

int PMX_MemRegionMap(uint32_t regionId, PmxMemRegion** object, uint32_t* address) {
    if (object == nullptr || address == nullptr ||
        PMX_MemRegionCreate(0, 0, regionId, 0, object, nullptr) != 0) {
        return -1;
    }
    // The result can be ignored: the object just created carries the region type, and info is a
    // local array.
    uint32_t info[5] = {};
    (void)PMX_MemRegionGetInfo(*object, info);
    *address = info[0];
    return 0;
}
