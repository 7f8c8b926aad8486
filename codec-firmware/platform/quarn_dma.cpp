// DMA channel descriptor tables: one running offset over every descriptor, each taking the offset and
// then adding its size; unit-0 descriptors form the unit-0 table, unit-1 descriptors the unit-1 table,
// all others the shared table.
#include "quarn_dma.h"

#include "hal_memory.h"
#include "quarn_boot_state.h"
#include "quarn_corectrl.h"
#include "quarn_sys.h"

namespace {

// A run of descriptors of one direction and unit: the channels and the size of each.
struct ChannelRun {
    uint8_t direction;
    uint8_t unit;
    uint8_t first;
    // The last channel is included, so a run with first equal to last describes one channel.
    uint8_t last;
    uint16_t size;
};

// In the order of creation.
constexpr ChannelRun kRuns[] = {
    {1, 0, 0, 9, 4},  {0, 0, 0, 2, 4}, // unit 0 has no input channel 3
    {0, 0, 4, 7, 4},  {1, 1, 0, 0, 4},  {1, 1, 2, 2, 4},  {1, 1, 3, 3, 8},   {1, 1, 4, 5, 4},
    {1, 1, 6, 6, 8},  {1, 1, 7, 14, 4}, {0, 1, 0, 0, 4},  {0, 1, 2, 5, 4},   {0, 1, 6, 7, 8},
    {0, 1, 8, 13, 4}, {1, 2, 0, 1, 4},  {1, 2, 6, 7, 4},  {1, 2, 11, 12, 8}, {1, 3, 0, 1, 4},
    {1, 4, 0, 4, 4},  {1, 5, 0, 9, 4},  {1, 6, 0, 0, 32}, {1, 6, 1, 1, 180}, {0, 2, 0, 1, 4},
    {0, 3, 0, 1, 4},  {0, 4, 0, 4, 4},  {0, 5, 0, 9, 4},  {0, 6, 0, 0, 32},
};

// The counts index the tables in order: 0 for unit 0, 1 for unit 1, 2 for shared. The arrays hold
// exactly what kRuns yields, 17, 27 and 45 descriptors, and the build checks no bound, so a longer
// run needs a larger count constant too.
struct Tables {
    uint32_t generation;
    uint32_t counts[3];
    QuarnDmaDescriptor unit0[QUARN_DMA_UNIT0_COUNT];
    QuarnDmaDescriptor unit1[QUARN_DMA_UNIT1_COUNT];
    QuarnDmaDescriptor shared[QUARN_DMA_SHARED_COUNT];
};
Tables g_tables = {};

// Session word i goes to entry i. The offsets have gaps, word 4 landing at 0x3958 and not 0x3950,
// so they cannot be computed from the index.
constexpr uint32_t kSessionRegisters[QUARN_DMA_SESSION_WORDS] = {
    0x3940, 0x3944, 0x3948, 0x394C, 0x3958, 0x395C, 0x3960,
    0x3964, 0x3970, 0x3974, 0x3980, 0x3984, 0x3988, 0x398C,
};

uint32_t CoreRegister(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

// Writes the table into a core's descriptor ports, one descriptor after the other.
void Load(uint32_t core, QuarnDmaTable table, uint32_t word0Port, uint32_t word1Port) {
    // Both port addresses stay the same for the whole loop; only the table order tells one
    // descriptor's write from the next.
    for (uint32_t i = 0; i < table.count; ++i) {
        hal_reg_write(CoreRegister(core, word0Port), table.descriptors[i].word0);
        hal_reg_write(CoreRegister(core, word1Port), table.descriptors[i].word1);
    }
}

// Interrupts are masked only once the hardware lock is held, and the two are released in reverse
// order.
void LoadLocked(uint32_t core, QuarnDmaTable table, uint32_t word0Port, uint32_t word1Port) {
    QuarnCoreCtrl_LockHw(core);
    QuarnSys_IntLock();
    Load(core, table, word0Port, word1Port);
    (void)QuarnSys_IntFree();
    QuarnCoreCtrl_UnlockHw(core);
}

} // namespace

void QuarnDma_BuildTables() {
    Tables& tables = QuarnBoot_State(g_tables);
    // Starting again from zero lets a repeated build overwrite the tables instead of appending
    // past their ends.
    tables.counts[0] = tables.counts[1] = tables.counts[2] = 0;
    uint32_t offset = 0;
    for (const ChannelRun& run : kRuns) {
        for (uint32_t channel = run.first; channel <= run.last; ++channel) {
            // Output channel 3 of unit 1 follows 17 descriptors of size 4 and two more of size 4,
            // so its offset is 76: word 0 is 0x1031 and word 1 is 0x0008004C.
            const QuarnDmaDescriptor descriptor = {
                run.unit | (channel << 4) | (uint32_t{run.direction} << 12),
                (offset & 0xFFFFu) | (uint32_t{run.size} << 16),
            };
            // The offset is not reset between units: unit 0 takes 0 to 67, unit 1 starts at 68 and
            // the shared descriptors at 192. Inserting or resizing a run therefore moves each
            // later one.
            offset += run.size;
            if (run.unit == 0) {
                tables.unit0[tables.counts[0]++] = descriptor;
            } else if (run.unit == 1) {
                tables.unit1[tables.counts[1]++] = descriptor;
            } else {
                tables.shared[tables.counts[2]++] = descriptor;
            }
        }
    }
}

QuarnDmaTable QuarnDma_Unit0Table() {
    Tables& tables = QuarnBoot_State(g_tables);
    return {tables.unit0, tables.counts[0]};
}

QuarnDmaTable QuarnDma_Unit1Table() {
    Tables& tables = QuarnBoot_State(g_tables);
    return {tables.unit1, tables.counts[1]};
}

QuarnDmaTable QuarnDma_SharedTable() {
    Tables& tables = QuarnBoot_State(g_tables);
    return {tables.shared, tables.counts[2]};
}

void QuarnDma_LoadUnit0Table(uint32_t core) {
    LoadLocked(core, QuarnDma_Unit0Table(), QUARN_DMA_UNIT0_WORD0, QUARN_DMA_UNIT0_WORD1);
}

void QuarnDma_LoadUnit1Table(uint32_t core) {
    LoadLocked(core, QuarnDma_Unit1Table(), QUARN_DMA_UNIT1_WORD0, QUARN_DMA_UNIT1_WORD1);
}

// One hold of the hardware lock covers both the table and the session words, so no other holder of
// that lock can come between them.
void QuarnDma_LoadSharedTable(uint32_t core, const uint32_t* sessionWords) {
    QuarnCoreCtrl_LockHw(core);
    Load(core, QuarnDma_SharedTable(), QUARN_DMA_SHARED_WORD0, QUARN_DMA_SHARED_WORD1);
    if (sessionWords != nullptr) {
        for (uint32_t i = 0; i < QUARN_DMA_SESSION_WORDS; ++i) {
            hal_reg_write(CoreRegister(core, kSessionRegisters[i]), sessionWords[i]);
        }
    }
    QuarnCoreCtrl_UnlockHw(core);
}
