// Sync objects, allocation and the text logs of the driver layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal_cpu.h"
#include "memheap.h"
#include "memory_map.h"
#include "pmx.h"
#include "pmx_test_machine.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"

namespace {

using pmxtest::FirmwareRun;

// Checks locking, allocation, text logs and the version call, each test on its own firmware run.
// Bodies that finish normally leave the machine idle, while the fatal cases must end it halted;
// the fatal record and the logs are then read from outside the run. Both mask bits are combined
// here, so comparing with kMasks demands that IRQ and FIQ are both masked, and comparing with 0
// that neither is.
constexpr uint32_t kMasks = HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;

TEST(PmxSync, InterruptMaskingObjectKeepsAnOuterMask) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        PmxSync* sync = nullptr;
        ASSERT_EQ(PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &sync, nullptr), 0);
        EXPECT_EQ(orx_get_cpsr() & kMasks, 0u);
        PMX_SyncEnter(sync);
        EXPECT_EQ(orx_get_cpsr() & kMasks, kMasks);
        PMX_SyncEnter(sync); // nested
        // Only the outermost leave may unmask; if this inner one did, the rest of the outer
        // section would run with interrupts open.
        PMX_SyncLeave(sync);
        EXPECT_EQ(orx_get_cpsr() & kMasks, kMasks);
        PMX_SyncLeave(sync);
        EXPECT_EQ(orx_get_cpsr() & kMasks, 0u);

        orx_int_lock_raw();
        PMX_SyncEnter(sync);
        PMX_SyncLeave(sync);
        EXPECT_EQ(orx_get_cpsr() & kMasks, kMasks); // masked before, masked after
        orx_int_free_raw();

        EXPECT_EQ(PMX_SyncTryEnter(sync), -1); // only critical sections can be tried
        EXPECT_EQ(PMX_SyncTryEnter(nullptr), -1);
        // Enter and leave return nothing to check; the run reaching its idle state shows that null
        // is accepted.
        PMX_SyncEnter(nullptr);
        PMX_SyncLeave(nullptr);
        EXPECT_EQ(PMX_ObjectDestroy(sync), 0);
    }),
              codecsim::RunResult::Idle);
}

TEST(PmxSync, CriticalSectionIsRecursive) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        PmxSync* sync = nullptr;
        ASSERT_EQ(PMX_SyncCreate(PMX_SYNC_ATTR_CRITSECT, &sync, nullptr), 0);
        // A successful try counts like an enter: 1 here, 2 after the next call, so two leaves are
        // needed to get back to 0.
        EXPECT_EQ(PMX_SyncTryEnter(sync), 0);
        PMX_SyncEnter(sync);
        EXPECT_EQ(sync->section.count, 2);
        PMX_SyncLeave(sync);
        PMX_SyncLeave(sync);
        EXPECT_EQ(sync->section.count, 0);
        EXPECT_EQ(orx_get_cpsr() & kMasks, 0u);
        EXPECT_EQ(PMX_ObjectDestroy(sync), 0);
    }),
              codecsim::RunResult::Idle);
}

TEST(PmxMemory, ZeroSizeStopsTheFirmwareWithItsMessage) {
    FirmwareRun run;
    // Set only if the allocation returns, so it tells a halt inside the call from one after it.
    bool returned = false;
    EXPECT_EQ(run.Run([&] {
        void* address = nullptr;
        PMXSYS_Malloc(0, &address);
        returned = true;
    }),
              codecsim::RunResult::Halted);
    EXPECT_FALSE(returned);
    const PmxTextLog& log = PMX_ErrorLog();
    // The shifted counter is the write position, which equals the text's length as long as the log
    // started empty and has not wrapped at 256.
    const std::string text(log.text, log.counter >> PMX_LOG_POSITION_SHIFT);
    EXPECT_EQ(text, "PMXSYS_Malloc: size cannot be zero");
    // The fatal log message stops the firmware through the environment's source.
    EXPECT_STREQ(quarn_fatal_record().source, "PMXModEnv");
    EXPECT_STREQ(quarn_fatal_record().message, "PMXSYS_Malloc: size cannot be zero");
}

TEST(PmxMemory, AnAllocationTheHeapCannotServeStopsTheFirmware) {
    FirmwareRun run;
    bool returned = false;
    EXPECT_EQ(run.Run([&] {
        void* address = nullptr;
        PMXSYS_Malloc(FW_HEAP_END - FW_HEAP_BASE, &address); // more than the heap holds
        returned = true;
    }),
              codecsim::RunResult::Halted);
    EXPECT_FALSE(returned);
    EXPECT_STREQ(quarn_fatal_record().source, "PMXSysMem");
    EXPECT_EQ(memheap_failure_count, 1u); // the heap ran its failure handler before giving up
}

TEST(PmxMemory, Aligned32KeepsTheDistanceAndFreesThroughIt) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        const uint32_t before = QuarnHeap_BytesInUse();
        // 31, 32 and 33 lie on both sides of the alignment; 1 and 1000 cover a tiny and a large
        // block.
        for (uint32_t size : {1u, 8u, 31u, 32u, 33u, 1000u}) {
            void* block = QuarnMem_AllocAligned32(size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 32, 0u) << size;
            uint32_t distance = 0;
            // The word just before the aligned block holds the distance back to the start of the
            // heap block, which the free call needs. It is at least 4 to make room for itself and
            // at most 4 + 31 = 35.
            std::memcpy(&distance, static_cast<uint8_t*>(block) - 4, 4);
            EXPECT_GE(distance, 4u);
            EXPECT_LE(distance, 35u);
            std::memset(block, 0xA5, size); // the whole size is usable
            QuarnMem_FreeAligned32(&block);
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(QuarnHeap_BytesInUse(), before) << size;
        }
        void* empty = nullptr;
        QuarnMem_FreeAligned32(&empty);
        QuarnMem_FreeAligned32(nullptr);
    }),
              codecsim::RunResult::Idle);
}

TEST(PmxMemory, Aligned32RefusesNonPositiveSizes) {
    FirmwareRun run;
    // As a signed 32-bit number this size is negative, and the call halts the firmware instead of
    // returning null.
    EXPECT_EQ(run.Run([] { QuarnMem_AllocAligned32(0x80000000u); }), codecsim::RunResult::Halted);
    EXPECT_STREQ(quarn_fatal_record().source, "vsystem_pmx");
}

struct alignas(8) Plain {
    uint64_t a;
    uint32_t b;
};
struct alignas(16) CacheLineHalf {
    uint8_t bytes[16];
};

// The heap's blocks give 8-byte alignment; the typed helpers refuse types that need more at compile time.
template <typename T> constexpr bool kHeapCanHold = requires(T* object) {
    // The constant is false only if a call is rejected while its template is matched. A
    // static_assert inside the function bodies would not show up here, so the limit has to stay a
    // constraint on the templates.
    QuarnMem_New<T>();
    QuarnMem_Delete(object);
};
static_assert(kHeapCanHold<Plain>);
static_assert(kHeapCanHold<uint8_t>);
static_assert(!kHeapCanHold<CacheLineHalf>);

TEST(PmxMemory, TypedAllocationIsValueInitialised) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        Plain* p = QuarnMem_New<Plain>();
        ASSERT_NE(p, nullptr);
        // Value initialisation zeroes both fields; without it they would hold whatever the heap
        // block contained.
        EXPECT_EQ(p->a, 0u);
        EXPECT_EQ(p->b, 0u);
        QuarnMem_Delete(p);
        EXPECT_EQ(p, nullptr);
    }),
              codecsim::RunResult::Idle);
}

TEST(PmxLog, LogsWrapAt256AndKeepKindsApart) {
    FirmwareRun run;
    EXPECT_EQ(run.Run([] {
        // The text is 44 characters longer than the ring. Its period of 26 does not divide 256, so
        // overwritten cells differ from the first pass: cell 0 changes from 'a' to 'w', since 256
        // % 26 = 22.
        std::string text(300, '.');
        for (size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        // Level 3 goes to the message log and level 2 to the error log, whose position of 4 shows
        // that the long text did not reach it.
        PMX_LogMessage(nullptr, 3, text.c_str());
        PMX_LogMessage(nullptr, 2, "warn");
    }),
              codecsim::RunResult::Idle);
    const PmxTextLog& messages = PMX_MessageLog();
    EXPECT_EQ(messages.counter >> PMX_LOG_POSITION_SHIFT, 300u - 256u);
    // Characters 256..299 overwrote the start of the ring; 44..255 are still the first pass.
    EXPECT_EQ(messages.text[0], static_cast<char>('a' + 256 % 26));
    // The last character written, index 299, sits in cell 299 - 256 = 43; cell 44 is the first one
    // left from the first pass.
    EXPECT_EQ(messages.text[43], static_cast<char>('a' + 299 % 26));
    EXPECT_EQ(messages.text[44], static_cast<char>('a' + 44 % 26));
    const PmxTextLog& errors = PMX_ErrorLog();
    EXPECT_EQ(errors.counter >> PMX_LOG_POSITION_SHIFT, 4u);
    EXPECT_EQ(std::string(errors.text, 4), "warn");
}

TEST(PmxVersion, WordsAndNullPointers) {
    uint32_t a = 0;
    uint32_t b = 0;
    PMX_GetVersion(&a, &b);
    EXPECT_EQ(a, 0x230Eu);
    EXPECT_EQ(b, 9u);
    PMX_GetVersion(nullptr, nullptr);
}

} // namespace
