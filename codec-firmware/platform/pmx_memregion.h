// Memory-region objects: a driver maps a block of device registers (or other memory) by its region id,
// the physical address that names it, and gets the address the processor reaches it at. The regions
// come from the image's region table, which the environment start records.
#pragma once

#include <cstdint>

#include "pmx.h"

struct PmxMemRegionDescriptor {
    uint32_t address;  // where the processor reaches the region
    uint32_t regionId; // the region's physical address
    uint32_t size;
    uint32_t attributes;
};
static_assert(sizeof(PmxMemRegionDescriptor) == 16);

struct PmxMemRegionTable {
    uint32_t count;
    const PmxMemRegionDescriptor* descriptors;
};

// A memory-region object (type 3): the header and a copy of the descriptor.
struct PmxMemRegion {
    uint32_t header;
    PmxMemRegionDescriptor descriptor;
    uint32_t reserved[4];
};
static_assert(sizeof(PmxMemRegion) == 36);
inline constexpr uint32_t PMX_MEMREGION_STORAGE_SIZE = sizeof(PmxMemRegion);
// Attribute bits a caller gives for the header (bits 4 to 19).
inline constexpr uint32_t PMX_MEMREGION_ATTR_MASK = 0x000FFFF0u;

// The image's region table, and the one the environment start recorded (null before PMX_EnvInit).
extern const PmxMemRegionTable g_PmxMemRegionTable;
const PmxMemRegionTable* PMX_GetMemRegionTable();

// Makes a region object for the descriptor with that id: 0, or -1 for an unknown id (storage the layer
// allocated is freed again). The storage is allocated when none is given.
int PMX_MemRegionCreate(uint32_t attributes, uint32_t ignored, uint32_t regionId, uint32_t ignored2,
                        PmxMemRegion** handle, void* storage);
// info: the descriptor's address, id and size, the size again, and the header's bits 4 to 19. 0 or -1.
int PMX_MemRegionGetInfo(const PmxMemRegion* region, uint32_t info[5]);
// Maps a region for a driver: a region object (kept until the driver destroys it) and the address the
// region is reached at. 0, or -1 for an unknown id.
int PMX_MemRegionMap(uint32_t regionId, PmxMemRegion** object, uint32_t* address);
