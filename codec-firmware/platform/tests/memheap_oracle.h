// Test-side view of the heap region: reads block headers and footers byte by byte and computes check values
// from the raw bytes, independently of the heap's own code, so that tests can compare bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hal_memory.h"
#include "memheap_harness.h"

namespace memheap_test {

inline const uint8_t* raw_bytes(uint32_t address) {
    return static_cast<const uint8_t*>(hal_fw_ptr(address));
}

inline uint16_t raw_half(uint32_t address) {
    const uint8_t* p = raw_bytes(address);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t raw_word(uint32_t address) {
    const uint8_t* p = raw_bytes(address);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void poke_byte(uint32_t address, uint8_t value) {
    *static_cast<uint8_t*>(hal_fw_ptr(address)) = value;
}

inline void poke_word(uint32_t address, uint32_t value) {
    uint8_t* p = static_cast<uint8_t*>(hal_fw_ptr(address));
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

struct RawBlock {
    uint32_t address;
    uint16_t check;
    uint8_t slack;
    uint8_t state;
    uint32_t size;
    uint32_t next;
    bool is_free() const { return (state & 0x0F) == 1; }
    bool is_last() const { return (state & 0xF0) == 0x10; }
};

inline RawBlock raw_block(uint32_t address) {
    const uint8_t* p = raw_bytes(address);
    return RawBlock{address, raw_half(address), p[2], p[3], raw_word(address + 4), raw_word(address + 8)};
}

// Free: xor of the five halves at bytes 2..11 and the free guard. Allocated: the three halves at 2..7 and the
// allocated guard.
inline uint16_t expected_free_check(uint32_t block, uint16_t guard = kFreeGuard) {
    uint16_t check = guard;
    for (uint32_t offset = 2; offset < 12; offset += 2) {
        check ^= raw_half(block + offset);
    }
    return check;
}

inline uint16_t expected_alloc_check(uint32_t block, uint16_t guard = kAllocGuard) {
    uint16_t check = guard;
    for (uint32_t offset = 2; offset < 8; offset += 2) {
        check ^= raw_half(block + offset);
    }
    return check;
}

// Walks the region by block sizes. Stops (with a test failure) at a size that would leave the region.
inline std::vector<RawBlock> raw_walk(uint32_t start, uint32_t heap_size) {
    std::vector<RawBlock> blocks;
    uint32_t address = start;
    while (address < start + heap_size) {
        const RawBlock block = raw_block(address);
        blocks.push_back(block);
        if (block.size < 16 || block.size % 16 != 0 || block.size > start + heap_size - address) {
            ADD_FAILURE() << "bad block size " << block.size << " at 0x" << std::hex << address;
            break;
        }
        if (block.is_last()) {
            break;
        }
        address += block.size;
    }
    return blocks;
}

// Every header carries its right check value, every free block its footer, free neighbours are always merged,
// only the final block carries the last-block flag and the blocks tile the region exactly.
inline void expect_well_formed(uint32_t start, uint32_t heap_size, uint32_t check_word = kCheckWord) {
    const std::vector<RawBlock> blocks = raw_walk(start, heap_size);
    uint32_t covered = 0;
    bool previous_free = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const RawBlock& b = blocks[i];
        SCOPED_TRACE(testing::Message() << "block 0x" << std::hex << b.address);
        covered += b.size;
        EXPECT_EQ(b.is_last(), i + 1 == blocks.size());
        if (b.is_free()) {
            EXPECT_EQ(b.check, expected_free_check(b.address));
            EXPECT_EQ(b.slack, 0);
            EXPECT_EQ(raw_word(b.address + b.size - 4), b.size);
            if (b.size > 16) {
                EXPECT_EQ(raw_word(b.address + b.size - 8), check_word);
            }
            EXPECT_FALSE(previous_free) << "two neighbouring free blocks";
        } else {
            EXPECT_EQ(b.state & 0x0F, 0);
            EXPECT_EQ(b.check, expected_alloc_check(b.address));
            EXPECT_LT(b.slack, 16);
        }
        previous_free = b.is_free();
    }
    EXPECT_EQ(covered, heap_size);
}

} // namespace memheap_test
