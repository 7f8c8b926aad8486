// The firmware's allocation wrappers, including cache-line aligned memory.
#include "quarn_mem.h"

#include <cstring>

#include "memheap.h"
#include "pmx.h"
#include "quarn_fatal.h"

namespace {

constexpr uint32_t kLine = 32;
// Enough for a full line of alignment plus the distance word in front of the returned address.
constexpr uint32_t kAlignedExtra = kLine + 3;

// The 32-byte aligned address inside a raw block, with its distance in the word before it.
void* AlignedIn(uint8_t* raw) {
    if (raw == nullptr) {
        return nullptr;
    }
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kAlignedExtra) & ~uintptr_t{kLine - 1};
    const auto distance = static_cast<uint32_t>(aligned - reinterpret_cast<uintptr_t>(raw));
    auto* result = reinterpret_cast<uint8_t*>(aligned);
    std::memcpy(result - sizeof(uint32_t), &distance, sizeof(distance));
    return result;
}


} // namespace

void* QuarnMem_Alloc(uint32_t size) {
    void* memory = nullptr;
    PMXSYS_Malloc(size, &memory);
    return memory;
}

void QuarnMem_Free(void* pointer) {
    PMXSYS_Free(pointer);
}

void* QuarnMem_AllocAligned32(uint32_t size) {
    assert_loop(static_cast<int32_t>(size) > 0 ? 1 : 0, __LINE__, "vsystem_pmx", nullptr);
    return AlignedIn(static_cast<uint8_t*>(QuarnMem_Alloc(size + kAlignedExtra)));
}

void* QuarnMem_TryAllocAligned32(uint32_t size) {
    if (static_cast<int32_t>(size) <= 0) {
        return nullptr;
    }
    return AlignedIn(static_cast<uint8_t*>(QuarnHeap_Malloc(size + kAlignedExtra)));
}

void QuarnMem_FreeAligned32(void** cell) {
    if (cell == nullptr || *cell == nullptr) {
        return;
    }
    auto* aligned = static_cast<uint8_t*>(*cell);
    uint32_t distance = 0;
    std::memcpy(&distance, aligned - sizeof(uint32_t), sizeof(distance));
    QuarnMem_Free(aligned - distance);
    *cell = nullptr;
}
