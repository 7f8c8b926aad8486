// The driver layer's environment start (through QuarnSys_Start) and the per-thread information kept in the
// kernel control block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "memheap.h"
#include "memory_map.h"
#include "orx_internal.h"
#include "pmx.h"
#include "pmx_driver_table.h"
#include "pmx_test_machine.h"
#include "pmx_thread_info.h"
#include "quarn_irq.h"
#include "quarn_mem.h"
#include "quarn_sys.h"

namespace {

using codecsim::RunResult;

uint32_t g_config_word = 0;
bool g_hook_ran = false;

int RecordingStartupHook() {
    g_hook_ran = true;
    return 0;
}

RunResult BootWithConfig(codecsim::Machine& machine, uint32_t word) {
    g_config_word = word;
    g_hook_ran = false;
    machine.boot([] {
        orx_set_startup_hook(&RecordingStartupHook);
        orx_set_idle_hook(&pmxtest::IdleHook);
        QuarnSys_Start(g_config_word);
    });
    return machine.run_until_idle();
}

struct ConfigCase {
    uint32_t word;
};

class PmxEnv : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(PmxEnv, StartsHeapInterruptsAndKernelAndKeepsTheConfigurationWord) {
    codecsim::Machine machine;
    ASSERT_EQ(BootWithConfig(machine, GetParam().word), RunResult::Idle);
    EXPECT_TRUE(g_hook_ran); // the kernel runs its idle task
    EXPECT_EQ(PMX_GetConfig(), GetParam().word);
    EXPECT_EQ(PMX_GetDriverTable(), &g_PmxDriverTable);
    // The heap covers the region the memory map reserves for it and is untouched.
    EXPECT_EQ(quarn_system_heap.region_start, FW_HEAP_BASE);
    EXPECT_EQ(quarn_system_heap.heap_size, FW_HEAP_END - FW_HEAP_BASE);
    EXPECT_EQ(QuarnHeap_BytesInUse(), 0u);
    // The interrupt controller's dispatcher serves IRQ; FIQ stops the firmware.
    EXPECT_EQ(orx_state.irq_handler, &QuarnIrq_Dispatch);
    EXPECT_EQ(orx_state.fiq_handler, &QuarnIrq_FiqTrap);
    EXPECT_EQ(machine.interrupts().enabled(), 1u << QUARN_IRQ_HOST_DOORBELL_LINE);
    EXPECT_EQ(orx_state.scheduling_enabled, 1u);
    // The system sync object masks interrupts.
    PmxSync* sync = QuarnSys_GetSync();
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->header & PMX_HDR_TYPE_MASK, PMX_TYPE_SYNC);
    EXPECT_EQ(sync->header & PMX_SYNC_ATTR_CRITSECT, 0u);
}

INSTANTIATE_TEST_SUITE_P(Words, PmxEnv, ::testing::Values(ConfigCase{0}, ConfigCase{0x5A5A0001u}));

TEST(PmxThreadInfo, RecordWordsAreStoredAndPushedOutOfTheDataCache) {
    pmxtest::FirmwareRun run;
    std::string name;
    QuarnThreadInfo* record = nullptr;
    bool empty_before = false;
    EXPECT_EQ(run.Run([&] {
        name = QuarnThread_GetName();
        EXPECT_EQ(QuarnThread_GetName(), orx_self()->name);
        // Without a record nothing is stored and no cache line is touched.
        codecsim::Machine::current().cache().clear_counts();
        QuarnThread_SetInfo(7, 0x1234, 3);
        empty_before = codecsim::Machine::current().cache().lines().empty();

        record = QuarnMem_New<QuarnThreadInfo>();
        QuarnThread_SetData(record);
        EXPECT_EQ(QuarnThread_GetData(), record);
        EXPECT_EQ(orx_self()->thread_data, record);
        QuarnThread_SetInfo(7, 0x1234, 3);
    }),
              RunResult::Idle);
    EXPECT_EQ(name, "ORX Idle Ta");
    EXPECT_TRUE(empty_before);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->codec_index, 7u);
    EXPECT_EQ(record->session_id, 0x1234u);
    EXPECT_EQ(record->session_word, 3u);
    // Every line of the record was cleaned and invalidated once, then the write buffer drained.
    const codecsim::CacheModel& cache = run.machine().cache();
    const uint32_t first = hal_fw_addr(record) & ~31u;
    const uint32_t end = hal_fw_addr(record) + static_cast<uint32_t>(sizeof(QuarnThreadInfo));
    for (uint32_t line = first; line < end; line += 32) {
        EXPECT_EQ(cache.line(line), (codecsim::LineCounts{0, 0, 1}));
    }
    EXPECT_EQ(cache.drains(), 1u);
}

} // namespace
