// Every broken heap invariant stops the firmware with source "memheap": bad addresses given back, double
// frees, calls at interrupt level, a changed check word, and overruns into a free neighbour's header, found
// wherever that neighbour is next checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "memheap.h"
#include "memheap_harness.h"
#include "memheap_oracle.h"
#include "memory_map.h"

namespace {

using namespace memheap_test;

// Lets a case reach the header of a block it allocated, in order to damage it.
uint32_t block_of(void* memory) {
    return hal_fw_addr(memory) - 8;
}

// Memory shared between the two steps of a case.
struct Scene {
    // Kept in order of allocation; the cases refer to blocks by index, so adding or moving an
    // allocate call in a prepare step changes what its provoke step frees.
    std::vector<void*> blocks;
    void* allocate(uint32_t size) {
        void* memory = QuarnHeap_Malloc(size);
        EXPECT_NE(memory, nullptr);
        blocks.push_back(memory);
        return memory;
    }
};

enum class Level { Task, Interrupt };

struct FatalCase {
    std::string name;
    std::function<void(Scene&)> prepare; // runs in a task and must not stop
    std::function<void(Scene&)> provoke; // must stop the firmware
    // Applies to the provoke step only. Preparation always runs in a task, since an allocation at
    // interrupt level would itself stop the firmware.
    Level level = Level::Task;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.name;
}

void nothing(Scene&) {}

// A 24-byte allocation (32-byte block) with the rest of the region, free, right behind it; the overrun flips
// the low byte of the free block's check value.
void overrun_into_free_rest(Scene& scene) {
    uint8_t* memory = static_cast<uint8_t*>(scene.allocate(24));
    // The memory starts at block + 8, so index 24 is block + 32, the first byte of the next
    // header. XOR with a non-zero value changes the byte whatever it held.
    memory[24] ^= 0x5A;
}

// Each entry gives name, prepare, provoke and, if not a task, the level. The names become
// GoogleTest parameter names, so they must be unique and free of spaces and punctuation.
std::vector<FatalCase> fatal_cases() {
    return {
        {"DoubleFree",
         [](Scene& s) {
             s.allocate(40);
             // Keeps the first block apart from the free rest, so that its header stays in place,
             // marked free, for the second call to meet.
             s.allocate(40);
             QuarnHeap_Free(s.blocks[0]);
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[0]); }},
        {"DoubleFreeOfAMergedBlock",
         [](Scene& s) {
             s.allocate(40);
             s.allocate(40);
             s.allocate(40);
             QuarnHeap_Free(s.blocks[0]);
             // This merges backwards into the first block, so the address freed again lies inside
             // a larger free block and no longer has a header of its own. The third block prevents
             // a merge with the rest.
             QuarnHeap_Free(s.blocks[1]);
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[1]); }},
        {"FreeOutsideTheRegion", nothing, [](Scene&) { QuarnHeap_Free(hal_fw_ptr(FW_DATA_BASE + 0x108)); }},
        {"FreeBehindTheRegion", nothing, [](Scene&) { QuarnHeap_Free(hal_fw_ptr(FW_HEAP_END)); }},
        {"FreeOfANeverAllocatedAddressWithAZeroHeader", [](Scene& s) { s.allocate(256); },
         [](Scene& s) { QuarnHeap_Free(static_cast<uint8_t*>(s.blocks[0]) + 64); }},
        {"FreeOfAForgedHeaderWithAWrongCheck",
         [](Scene& s) {
             uint8_t* memory = static_cast<uint8_t*>(s.allocate(256));
             // A plausible allocated header (state 0, size 32, slack 0) inside the caller's memory.
             poke_word(hal_fw_addr(memory + 56), 0x00000000u);
             // The address is aligned and the fields are believable, so only the check value gives
             // it away: for these bytes it would be 0x3C5A ^ 0x0020 = 0x3C7A, but 0 is stored.
             poke_word(hal_fw_addr(memory + 60), 32u);
         },
         [](Scene& s) { QuarnHeap_Free(static_cast<uint8_t*>(s.blocks[0]) + 64); }},
        {"FreeOfAMisalignedAddress", [](Scene& s) { s.allocate(64); },
         [](Scene& s) { QuarnHeap_Free(static_cast<uint8_t*>(s.blocks[0]) + 4); }},
        {"FreeAfterAnUnderrunIntoTheOwnHeader",
         [](Scene& s) {
             uint8_t* memory = static_cast<uint8_t*>(s.allocate(64));
             // Index -4 is the low byte of the size word at block + 4. The check value covers the
             // size, so it no longer matches the header.
             memory[-4] = 0x30; // size 80 -> 48
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[0]); }},
        {"FreeNull", nothing, [](Scene&) { QuarnHeap_Free(nullptr); }},
        {"MallocAtInterruptLevel", nothing, [](Scene&) { (void)QuarnHeap_Malloc(16); }, Level::Interrupt},
        {"FreeAtInterruptLevel", [](Scene& s) { s.allocate(16); },
         [](Scene& s) { QuarnHeap_Free(s.blocks[0]); }, Level::Interrupt},
        {"MallocWithAChangedCheckTable", [](Scene&) { memheap_check_table[0] ^= 1; },
         [](Scene&) { (void)QuarnHeap_Malloc(16); }},
        {"FreeWithAChangedCheckTable",
         [](Scene& s) {
             s.allocate(16);
             // Changed only after the allocation, which would otherwise stop in the prepare step.
             memheap_check_table[0] ^= 1;
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[0]); }},
        {"StatisticsWalkWithWrongBytesInUse",
         [](Scene& s) {
             s.allocate(100);
             // The walk adds up 100 requested bytes from the headers, and the heap's own count now
             // says 101.
             quarn_system_heap.bytes_in_use++;
         },
         [](Scene&) {
             MemHeapStats stats;
             memheap_GetStats(&quarn_system_heap, &stats);
         }},
        {"StatisticsWalkOverABrokenBlockSize",
         [](Scene& s) {
             s.allocate(100);
             s.allocate(100);
             // The false size is a multiple of 16 and still ends inside the region, so a plain
             // range test would accept it. Following it from offset 112 would lead to offset
             // 0x100070, in the middle of the free rest.
             poke_word(block_of(s.blocks[1]) + 4, 0x00100000u);
         },
         [](Scene&) {
             MemHeapStats stats;
             memheap_GetStats(&quarn_system_heap, &stats);
         }},
        {"OverrunFoundWhenTheFreeNeighbourIsMerged",
         [](Scene& s) {
             // Stays allocated so that freeing the second block takes the merging path; with
             // nothing left allocated the heap would be rebuilt instead.
             s.allocate(8);
             overrun_into_free_rest(s);
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[1]); }},
        {"OverrunFoundWhenTheFreeNeighbourIsTaken", overrun_into_free_rest,
         [](Scene&) { (void)QuarnHeap_Malloc(100); }},
        {"OverrunFoundWhenTheFreeNeighbourIsPassedWhileInserting",
         [](Scene& s) {
             // wall, 64-byte block, wall, 80-byte block, wall: both sizes share class 3 (49..80).
             uint8_t* wall = static_cast<uint8_t*>(s.allocate(8));
             s.allocate(56);
             s.allocate(8);
             s.allocate(72);
             s.allocate(8);
             // The block freed later has walls on both sides, so it merges with nothing. The
             // damaged 64-byte block is met only because the ascending list is searched past it to
             // place the 80-byte one.
             QuarnHeap_Free(s.blocks[1]);
             wall[8] ^= 0x01; // the wall's 16-byte block ends where the free 64-byte block's check begins
         },
         [](Scene& s) { QuarnHeap_Free(s.blocks[3]); }},
    };
}

class MemHeapFatal : public testing::TestWithParam<FatalCase> {};

// Each case gets a fresh machine, because a fatal stop ends the run for good. The scene may be
// captured by reference since in_task and in_interrupt return only after the machine has gone idle
// or halted.
TEST_P(MemHeapFatal, StopsTheFirmware) {
    HeapMachine machine;
    ASSERT_FALSE(machine.boot());
    Scene scene;
    const FatalCase& c = GetParam();
    const Outcome prepared = machine.in_task([&] { c.prepare(scene); });
    // A stop during preparation must fail here, or it could pass for the expected one.
    ASSERT_FALSE(prepared) << "stopped early at " << prepared->source << ":" << prepared->line;
    const Outcome stopped = c.level == Level::Task ? machine.in_task([&] { c.provoke(scene); })
                                                   : machine.in_interrupt([&] { c.provoke(scene); });
    ASSERT_TRUE(stopped);
    // A halt without a fatal record is reported with a source starting \"not a fatal check\", so a
    // plain crash does not satisfy this.
    EXPECT_EQ(stopped->source, "memheap");
}

INSTANTIATE_TEST_SUITE_P(Cases, MemHeapFatal, testing::ValuesIn(fatal_cases()),
                         [](const testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

// The second range is not empty as given, but its start rounds up to FW_HEAP_BASE + 16, which is
// also its end. The third has its end before its start, where an unsigned subtraction would give a
// huge size.
TEST(MemHeapFatalInit, EmptyRegionHaltsStartUp) {
    HeapMachine machine;
    for (auto [start, end] :
         {std::pair{FW_HEAP_BASE, FW_HEAP_BASE}, std::pair{FW_HEAP_BASE + 1, FW_HEAP_BASE + 16},
          std::pair{FW_HEAP_END, FW_HEAP_BASE}}) {
        const Outcome stopped = machine.boot(start, end);
        ASSERT_TRUE(stopped) << std::hex << start << ".." << end;
        EXPECT_EQ(stopped->source, "memheap");
    }
}

TEST(MemHeapFatalInit, ThirtySecondHeapFindsTheCheckTableFull) {
    HeapMachine machine;
    ASSERT_FALSE(machine.boot());
    // Counts the boot's own heap as the first. The increment runs only after a call returns, so
    // the value stays at 31 when the thirty-second call stops inside the loop.
    int initialised = 1;
    const Outcome stopped = machine.in_task([&] {
        for (; initialised <= 31; ++initialised) {
            QuarnHeap_Init(FW_HEAP_BASE, FW_HEAP_END);
        }
    });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->source, "memheap");
    EXPECT_EQ(initialised, 31);
    EXPECT_EQ(memheap_check_count, 31);
    EXPECT_EQ(memheap_check_table[30], kCheckWord);
}

TEST(MemHeapFatalInit, NullFreeRecordsTheCallingTask) {
    HeapMachine machine;
    ASSERT_FALSE(machine.boot());
    OrxTcb* caller = nullptr;
    const Outcome stopped = machine.in_task([&] {
        // Taken inside the task and before the call, because nothing after the fatal stop runs.
        // The record must therefore also be written before the heap stops.
        caller = orx_self();
        QuarnHeap_Free(nullptr);
    });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->source, "memheap");
    EXPECT_EQ(memheap_null_free_callers[0], caller);
    EXPECT_EQ(memheap_null_free_next, 1u);
}

} // namespace
