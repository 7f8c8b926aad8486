// Size classes of the system heap. A block size maps to the first class whose upper bound is not below it;
// class 31 takes everything above the last bound. The class is found by a fixed, balanced tree of
// comparisons (five levels for 32 classes) that the compiler unrolls: no loop on the allocation path.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t MEMHEAP_CLASS_COUNT = 32;
inline constexpr uint32_t MEMHEAP_TOP_CLASS = MEMHEAP_CLASS_COUNT - 1;

// Upper bounds (block size in bytes, header included) of classes 0 to 30.
inline constexpr std::array<uint32_t, MEMHEAP_TOP_CLASS> memheap_class_bounds = {
    16,   32,   48,   80,   96,   128,  144,  192,   224,   256,   288,   336,   384,   512,   592,   768,
    1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};

namespace memheap_detail {

// Class of size among classes [Low, High]; the root compares against the bound of class 15 (768), its
// children against classes 7 (192) and 23 (12288), and so on down to single classes.
template <uint32_t Low, uint32_t High> constexpr uint32_t class_in(uint32_t size) {
    if constexpr (Low == High) {
        return Low;
    } else {
        constexpr uint32_t middle = (Low + High) / 2;
        if (size <= memheap_class_bounds[middle]) {
            return class_in<Low, middle>(size);
        }
        return class_in<middle + 1, High>(size);
    }
}

} // namespace memheap_detail

[[nodiscard]] constexpr uint32_t memheap_class(uint32_t size) {
    return memheap_detail::class_in<0, MEMHEAP_TOP_CLASS>(size);
}

static_assert(memheap_class(1) == 0 && memheap_class(16) == 0 && memheap_class(17) == 1);
static_assert(memheap_class(768) == 15 && memheap_class(769) == 16);
static_assert(memheap_class(131072) == 30 && memheap_class(131073) == 31 && memheap_class(0xFFFFFFFFu) == 31);
