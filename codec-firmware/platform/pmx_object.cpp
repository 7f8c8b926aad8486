// Destroying driver-layer objects by their header, and the layer's version words.
#include "pmx.h"

namespace {

constexpr uint32_t kVersionWord0 = 0x230E;
constexpr uint32_t kVersionWord1 = 9;

} // namespace

int PMX_ObjectDestroy(void* handle) {
    if (handle == nullptr) {
        return -1;
    }
    // Relies on the header being the object's first word, as it is in PmxMemRegion.
    auto* header = static_cast<uint32_t*>(handle);
    // Caller-supplied storage keeps this mark after destruction, so destroying it twice returns
    // -1.
    if (*header == PMX_HDR_DESTROYED) {
        return -1;
    }
    switch (*header & PMX_HDR_TYPE_MASK) {
    case PMX_TYPE_EVENT:
    case PMX_TYPE_SYNC:
    case PMX_TYPE_MEMREGION:
        // Only storage the layer allocated goes back to the heap.
        if ((*header & PMX_HDR_ALLOCATED) != 0) {
            PMXSYS_Free(handle);
        } else {
            *header = PMX_HDR_DESTROYED;
        }
        return 0;
    case PMX_TYPE_WORKLOOP:
        return PMX_WorkLoopDestroy(static_cast<PmxWorkLoop*>(handle));
    default:
        return -1;
    }
}

void PMX_GetVersion(uint32_t* word0, uint32_t* word1) {
    // Either pointer may be null when the caller wants just one word.
    if (word0 != nullptr) {
        *word0 = kVersionWord0;
    }
    if (word1 != nullptr) {
        *word1 = kVersionWord1;
    }
}
