// Size classes: the comparison tree must agree with a plain scan of the class bounds everywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "memheap_class.h"

namespace {

// The bounds written out again, independently of the heap's table.
const std::vector<uint32_t> kBounds = {
    16,   32,   48,   80,   96,   128,  144,  192,   224,   256,   288,   336,   384,   512,   592,   768,
    1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536, 98304, 131072};

uint32_t scanned_class(uint32_t size) {
    for (uint32_t c = 0; c < kBounds.size(); ++c) {
        if (kBounds[c] >= size) {
            return c;
        }
    }
    return 31;
}

TEST(MemHeapClass, TreeAgreesWithScanForEveryBlockSizeUpToTheTopBound) {
    for (uint32_t size = 1; size <= 140000; ++size) {
        ASSERT_EQ(memheap_class(size), scanned_class(size)) << "size " << size;
    }
}

TEST(MemHeapClass, BoundariesAndSizesAboveTheLastBound) {
    struct Case {
        uint32_t size;
        uint32_t expected;
    };
    for (const Case& c : {Case{16, 0}, Case{17, 1}, Case{48, 2}, Case{49, 3}, Case{592, 14}, Case{593, 15},
                          Case{768, 15}, Case{769, 16}, Case{12288, 23}, Case{12289, 24}, Case{131072, 30},
                          Case{131073, 31}, Case{0x00200000, 31}, Case{0xFFFFFFF0u, 31}}) {
        EXPECT_EQ(memheap_class(c.size), c.expected) << "size " << c.size;
    }
}

} // namespace
