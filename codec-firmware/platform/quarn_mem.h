// The firmware's allocation wrappers over the system heap. Allocation never returns null: a request the
// heap cannot serve, and a size of 0, stop the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

// The heap hands out memory aligned to 8 bytes (its block format), no more.
inline constexpr size_t QUARN_HEAP_ALIGNMENT = 8;

void* QuarnMem_Alloc(uint32_t size);
void QuarnMem_Free(void* pointer);

// Memory aligned to 32 bytes (a cache line), or null; the distance to the allocation's start is kept in
// the word just before the returned address.
void* QuarnMem_AllocAligned32(uint32_t size);
// The same for callers that answer a failed allocation themselves: null when the heap cannot serve it.
void* QuarnMem_TryAllocAligned32(uint32_t size);
// Frees through the stored distance and clears the cell; an empty cell is left alone.
void QuarnMem_FreeAligned32(void** cell);

// Types whose objects the heap can place: it aligns to 8 bytes only. The typed helpers refuse any other
// type at compile time (a constraint, so that tests can check the refusal too).
template <typename T>
concept QuarnHeapAligned = alignof(T) <= QUARN_HEAP_ALIGNMENT;

// Typed helpers: a value-initialised object from the heap. Types that need more alignment than the heap
// gives are refused at compile time.
template <QuarnHeapAligned T> T* QuarnMem_New() {
    void* memory = QuarnMem_Alloc(static_cast<uint32_t>(sizeof(T)));
    return ::new (memory) T{};
}

template <QuarnHeapAligned T> void QuarnMem_Delete(T*& object) {
    static_assert(std::is_trivially_destructible_v<T>, "firmware heap objects have no destructors");
    if (object != nullptr) {
        QuarnMem_Free(object);
        object = nullptr;
    }
}
