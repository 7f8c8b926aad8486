// The hardware unit start and done operations on the simulated cores: bandwidth figures, locks held
// across a single-stage run, callbacks by codec, the wrong-callback stop, the encoder's counted
// completions, the MISR order, the system-cache words and the descriptor tables of a start.
#include <gtest/gtest.h>

#include <vector>

#include "corectrl_test_support.h"
#include "hal_memory.h"
#include "orx_kernel_boot.h"
#include "quarn_corectrl_units.h"
#include "quarn_dma.h"
#include "quarn_dma_config.h"
#include "quarn_hwver.h"
#include "quarn_llc.h"

namespace {

using codecsim::RunResult;
using corectrltest::Rig;

// Returns the logged writes to one register offset, oldest first. Comparing the result with a
// one-element vector therefore checks the value and also that the register was written exactly
// once; an empty result means it was never written.
std::vector<uint32_t> Values(const codecsim::LoggedDevice& device, uint32_t offset) {
    return device.values_written(offset);
}

// The body starts a single-stage run and leaves out the matching done, so the locks are still held
// when the second task runs. Both try-locks then return 0, which means not taken.
TEST(UnitStart, VppDecStartOnStep266WritesTheBandwidthAndHoldsBothLocksUntilDone) {
    Rig rig;
    // The version has to be in place before Boot, because the kernel start, the controller init
    // and the body all run inside that call.
    rig.power.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_266);
    static orxtest::TestTask other;
    static std::vector<int> tries;
    // The vector is static so that the captureless lambdas can reach it. It would keep its entries
    // if the test were repeated in one process, hence the clear.
    tries.clear();
    ASSERT_EQ(rig.Boot([] {
        static QuarnFrameInfo frame{1920, 1088, {}};
        QuarnCoreCtrl_VppDecStart(0, 0, 0, QUARN_CODEC_H264, &frame, 0);
        // Another session's stream step cannot take the stream engine meanwhile.
        other.define("other", 150, [] {
            tries.push_back(QuarnCoreCtrl_TryLockSde(0));
            tries.push_back(QuarnCoreCtrl_TryLockVpp(0));
        });
    }),
              RunResult::Idle);
    EXPECT_EQ(Values(rig.core0, 0x3A20), (std::vector<uint32_t>{200}));
    EXPECT_EQ(Values(rig.core0, 0x3A24), (std::vector<uint32_t>{210}));
    EXPECT_EQ(Values(rig.core0, 0x3A28), (std::vector<uint32_t>{408}));
    EXPECT_EQ(tries, (std::vector<int>{0, 0}));
    EXPECT_EQ(Values(rig.core0, 0xDE8), (std::vector<uint32_t>{0xC7})); // the stream engine stays masked
    EXPECT_EQ(Values(rig.core0, 0x1004), (std::vector<uint32_t>{~8u}));
}

// Callbacks depend on the codec: a VP8 start leaves both slots null, while an H264 start fills
// them. A done must name the codec of its start, since that decides whether there is something to
// unregister.
TEST(UnitStart, CceDecStartForVp8RegistersNothingAndADoneWithAnotherCodecStops) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        QuarnCoreCtrl_CceDecStart(0, 0, QUARN_CODEC_VP8);
        const CoreUnitState* state = QuarnCoreCtrl_GetState(0);
        EXPECT_EQ(state->slots[QUARN_CB_CCE_DONE].function, nullptr);
        EXPECT_EQ(state->slots[QUARN_CB_CCE_WATCHDOG].function, nullptr);
        QuarnCoreCtrl_CceDecDone(0, QUARN_CODEC_VP8);
        QuarnCoreCtrl_CceDecStart(0, 0, QUARN_CODEC_H264);
        QuarnCoreCtrl_CceDecDone(0, QUARN_CODEC_H264);
        QuarnCoreCtrl_CceDecStart(0, 0, QUARN_CODEC_VP8);
        // The last start was VP8, so this H264 done finds empty slots and halts the firmware. The
        // same message would appear if an earlier pair had failed; the count of 3 x 17 = 51 table
        // writes below shows that all three starts were reached.
        QuarnCoreCtrl_CceDecDone(0, QUARN_CODEC_H264); // the slots are free: a wrong pair
    }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalMessage(), "Callback unregistration failed");
    // Each start loaded the unit-0 table.
    EXPECT_EQ(Values(rig.core0, QUARN_DMA_UNIT0_WORD1).size(), 3u * 17u);
}

// Here the slot is occupied, but by the encoder's callback, while the decoder's done tries to
// remove its own. That gives a different message from the empty slot in the test above.
TEST(UnitStart, ADoneOfAnotherUnitKindUnregistersTheWrongCallbackAndStops) {
    Rig rig;
    EXPECT_EQ(rig.Boot([] {
        QuarnCoreCtrl_SdeEncStart(1, 1, 1, 0);
        QuarnCoreCtrl_SdeDecDone(1);
    }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalMessage(), "Unregistering the wrong callback");
}

TEST(UnitStart, AnEncoderStreamRunWithoutFlagBit0WakesOnTheSecondCompletion) {
    Rig rig;
    // The event and the signal reference are static because the completions arrive after the body
    // has returned, and the interrupt path still uses them then.
    static SignalEvent* event = nullptr;
    static SignalRef stream{};
    ASSERT_EQ(rig.Boot([] {
        (void)QuarnSignal_CreateEvent(&event, nullptr);
        QuarnSignal_Bind(&stream, event, QUARN_SIG_TASK_8);
        QuarnCoreTaskSignals signals{};
        signals.stream = &stream;
        QuarnCoreCtrl_BindTaskSignals(0, signals);
        QuarnCoreCtrl_SdeEncStart(0, 0, 0x4, 0); // bit 2 clears the counter, bit 0 is clear
    }),
              RunResult::Idle);
    // Completions are raised from outside while the machine is idle, and the next run lets the
    // firmware handle them. The first moves the count to 1 and leaves the task's bit clear; the
    // second moves it to 2 and sets the bit.
    rig.core0.complete_sde(1);
    ASSERT_EQ(rig.machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(QuarnSignal_GetBits(event) & QUARN_SIG_TASK_8, 0u);
    EXPECT_EQ(QuarnCoreCtrl_SdeCompletionCount(), 1u);
    rig.core0.complete_sde(1);
    ASSERT_EQ(rig.machine.run_until_idle(), RunResult::Idle);
    EXPECT_NE(QuarnSignal_GetBits(event) & QUARN_SIG_TASK_8, 0u);
    EXPECT_EQ(QuarnCoreCtrl_SdeCompletionCount(), 2u);
}

TEST(UnitDone, VppDecDoneReadsTheMisrsInTheirOrder) {
    Rig rig;
    static uint32_t misrs[4] = {};
    // The four values are distinct and listed in the expected read order, which is not the address
    // order. Reading by ascending address would give A, C, B, D and fail the comparison.
    rig.core0.set_word(0x3BA4, 0xA);
    rig.core0.set_word(0x3BB0, 0xB);
    rig.core0.set_word(0x3BA8, 0xC);
    rig.core0.set_word(0x3BB4, 0xD);
    ASSERT_EQ(rig.Boot([] {
        QuarnCoreCtrl_VppDecStart(0, 0, 1, QUARN_CODEC_H264, nullptr, 0);
        QuarnCoreCtrl_VppDecDone(0, 1, 0, misrs);
    }),
              RunResult::Idle);
    EXPECT_EQ(std::vector<uint32_t>(misrs, misrs + 4), (std::vector<uint32_t>{0xA, 0xB, 0xC, 0xD}));
    // Both writes and their order are checked: 0x3F0000 first, then 0.
    EXPECT_EQ(Values(rig.core0, 0x3B50), (std::vector<uint32_t>{0x3F0000, 0}));
}

TEST(UnitHelpers, KprsStatisticsAndTheErrorUnitCountComeFromTheCore) {
    Rig rig;
    // Two banks of seven words get distinct values, 0x10 to 0x16 and 0x30 to 0x36, so a swapped
    // bank or a shifted index shows up in the record.
    for (uint32_t i = 0; i < 7; ++i) {
        rig.core0.set_word(0x3B10 + 4 * i, 0x10 + i);
        rig.core0.set_word(0x3B30 + 4 * i, 0x30 + i);
    }
    rig.core0.set_word(0x390C, 2);
    rig.core0.set_word(0x3914, 3);
    rig.core0.set_word(0xDB8, 7);
    static uint32_t record[QUARN_KPRS_STATS_WORDS] = {};
    static uint32_t errorUnits = 0;
    ASSERT_EQ(rig.Boot([] {
        QuarnCoreCtrl_ReadKprsStats(0, 1, 1, record);
        errorUnits = QuarnCoreCtrl_ReadErrorLcuCount(0);
    }),
              RunResult::Idle);
    EXPECT_EQ(record[7], 0x10u); // entry 1: words 7..13
    EXPECT_EQ(record[13], 0x16u);
    EXPECT_EQ(record[21], 0x30u); // entry 1 + 2: words 21..27
    EXPECT_EQ(record[27], 0x36u);
    EXPECT_EQ(record[36], 5u * 256); // (luma + chroma misses) x 256
    // Entry 0 stays zero, which shows that the results went to the chosen entry and not to the
    // start of the record.
    EXPECT_EQ(record[0], 0u);
    EXPECT_EQ(errorUnits, 7u);
}

TEST(DMAConfigDecPic, ProgramsTheFirstPictureSplitAndTheChannelsOfBothPorts) {
    Rig rig;
    rig.machine.back_region(0x22000000, 0x10000, "dpb");
    static QuarnDmaRegisterImage image{};
    // Resets the static image, so that fields this test does not set are zero on a repeated run
    // too.
    image = QuarnDmaRegisterImage{};
    image.splitValue = 400;
    image.addressBlock[0][2] = 0x22000000; // channel 0x14
    image.addressBlock[0][3] = 0x1000;
    ASSERT_EQ(rig.Boot([] { DMAConfigDecPic(0, &image, 1, 0); }), RunResult::Idle);
    EXPECT_EQ(Values(rig.core0, 0x3920), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Values(rig.core0, 0x38D0), (std::vector<uint32_t>{0x11100}));
    // s = 400: (1872 - 400) / 4 = 368; t = 768 and 1872 - 768 = 1104.
    EXPECT_EQ(Values(rig.core0, 0x39E0), (std::vector<uint32_t>{400u | 368u << 16}));
    EXPECT_EQ(Values(rig.core0, 0x39E4), (std::vector<uint32_t>{768u | 1104u << 16}));
    // One base and size pair in the image must open two windows: channel 0x14 on one port and the
    // same channel plus 0x1000 on the other.
    const auto& windows = rig.core0.windows(codecsim::WindowGroupId::Pixel);
    ASSERT_TRUE(windows.find(0x14).has_value());
    ASSERT_TRUE(windows.find(0x1014).has_value());
    EXPECT_EQ(windows.find(0x1014)->base, 0x22000000u);
    EXPECT_EQ(windows.find(0x1014)->size, 0x1000u);
}

TEST(KprsDefaults, CompressionTakesTheStepsBankBitAndTheHostsOverrides) {
    Rig rig;
    rig.power.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_266);
    static QuarnDmaStreamConfig plain{};
    static QuarnDmaStreamConfig overridden{};
    // The order matters: the plain configuration is filled before the host's packet arrives and
    // shows the step's own values, such as bank bit 14. The second is filled afterwards and takes
    // the host's 16.
    ASSERT_EQ(rig.Boot([] {
        plain.kprs.compressionEnable = 1;
        QuarnKprs_SetDefaults(&plain);
        // Memory-bank record: flags 2 | 4, wide access 64 (stored as 1), highest bank bit 16.
        static QuarnHostDriver driver{};
        // The first word is the packet size in bytes: ten words make 40.
        const uint32_t packet[] = {40, 0x10005, 1, HFI_PROPERTY_SYS_MEMORY_BANK, 6, 0, 64, 16, 0, 0};
        QuarnHostDriver_SetSysProperty(&driver, packet);
        overridden.kprs.compressionEnable = 1;
        QuarnKprs_SetDefaults(&overridden);
    }),
              RunResult::Idle);
    EXPECT_EQ(plain.kprs.highestBankBit, 14u);
    EXPECT_EQ(plain.kprs.lossless, 1u);
    EXPECT_EQ(plain.kprs.bankSwizzle, 0u);
    EXPECT_EQ(overridden.kprs.highestBankBit, 16u);
    EXPECT_EQ(overridden.kprs.wideAccess, 1u);
    EXPECT_EQ(overridden.kprs.bankSwizzle, 1u);
}

TEST(DmaTables, HoldSeventeenTwentySevenAndFortyFiveDescriptors) {
    Rig rig;
    // An empty body is allowed: the start-up hook runs the controller init and then skips the
    // call.
    ASSERT_EQ(rig.Boot({}), RunResult::Idle);
    EXPECT_EQ(QuarnDma_Unit0Table().count, 17u);
    EXPECT_EQ(QuarnDma_Unit1Table().count, 27u);
    EXPECT_EQ(QuarnDma_SharedTable().count, 45u);
    // The first descriptor: direction 1, unit 0, channel 0, offset 0, size 4.
    EXPECT_EQ(QuarnDma_Unit0Table().descriptors[0].word0, 0x1000u);
    EXPECT_EQ(QuarnDma_Unit0Table().descriptors[0].word1, 4u << 16);
    // One running offset: the unit-1 table starts after the 17 descriptors of 4 units each.
    EXPECT_EQ(QuarnDma_Unit1Table().descriptors[0].word1 & 0xFFFF, 68u);
}

struct LlcCase {
    const char* name;
    // A count of entries, followed by two words for each entry. In {2, 0x100, 3, 0x100, 5} the
    // second words, 3 and 5, are the values that reappear in the cache registers.
    std::vector<uint32_t> description;
    uint32_t siblingLoad;
    uint32_t control; // 0x3A30, or nothing written when 0
    uint32_t sibling; // 0x3A38
};

// With two entries, the 3 is written to two byte lanes of 0x3A34, giving 0x303. The 5 reaches
// 0x3A38 only when the sibling core is loaded, as 0x05050500, and the control word then grows from
// 0x11 to 0x110011.
TEST(SystemCache, OneEntryLeavesTheCacheOffAndTwoProgramBySiblingLoad) {
    const LlcCase cases[] = {
        {"one entry", {1, 0x100, 3}, 0, 0, 0},
        {"idle sibling", {2, 0x100, 3, 0x100, 5}, 0, 0x11, 0},
        {"busy sibling", {2, 0x100, 3, 0x100, 5}, 1, 0x110011, (5u << 8) | (5u << 16) | (5u << 24)},
    };
    for (const LlcCase& c : cases) {
        // A new rig per case starts with an empty write log, so the one-write checks do not see
        // the previous case.
        Rig rig;
        static const LlcCase* current = nullptr;
        current = &c;
        ASSERT_EQ(rig.Boot([] {
            // The regions and the sibling's load must be set before the stream start, because the
            // start chooses the register values from them.
            QuarnLlc_SetRegions(current->description.data());
            if (current->siblingLoad != 0) {
                QuarnCoreLoadInc(1);
            }
            QuarnCoreCtrl_SdeDecStart(0, 0, QUARN_CODEC_H264, 0);
            QuarnCoreCtrl_SdeDecDone(0);
        }),
                  RunResult::Idle)
            << c.name;
        if (c.control == 0) {
            EXPECT_TRUE(Values(rig.core0, 0x3A30).empty()) << c.name;
            continue;
        }
        EXPECT_EQ(Values(rig.core0, 0x3A30), (std::vector<uint32_t>{c.control})) << c.name;
        EXPECT_EQ(Values(rig.core0, 0x3A34), (std::vector<uint32_t>{3u | 3u << 8})) << c.name;
        EXPECT_EQ(Values(rig.core0, 0x3A38), (std::vector<uint32_t>{c.sibling})) << c.name;
        EXPECT_EQ(Values(rig.core0, 0x3A3C), (std::vector<uint32_t>{0})) << c.name;
    }
}

TEST(SystemCache, DisableClearsTheEnableBitsOfPoweredCores) {
    Rig rig;
    ASSERT_EQ(rig.Boot([] {
        // Presets core 0's control register at offset 0x3A30 with the busy-sibling value. Without
        // it, the zero checked at the end would prove nothing about the disable.
        hal_reg_write(0xE0003A30, 0x110011);
        const uint32_t description[] = {2, 0x100, 3, 0x100, 5};
        QuarnLlc_SetRegions(description);
        QuarnLlc_Disable();
        EXPECT_FALSE(QuarnLlc_IsEnabled());
        EXPECT_EQ(QuarnLlc_GetId(0), QUARN_LLC_NO_ID);
    }),
              RunResult::Idle);
    EXPECT_EQ(rig.core0.cache_dma().llc(0), 0u);
}

} // namespace
