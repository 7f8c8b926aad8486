// The syntax-element reader against the core's header-engine model: element order, end checks, Exp-Golomb
// values, the start-code search, the long command's watchdog, the drain and the weight-table parse.
#include <gtest/gtest.h>

#include <vector>

#include "cce_reader_fixture.h"
#include "hal_memory.h"

namespace {

using ccetest::ReaderRig;
using codecsim::RunResult;

// Feeds short hand-made bit strings to the reader and compares what it returns, and the state of
// the engine model, with values worked out by hand. Each body runs inside the rig's reader task,
// after the rig has loaded the bytes, and hands its findings over in static variables that are
// checked once Run returns. A run is expected to end Idle, because the task parks on its signal
// after the body. Bodies therefore only collect values, and the expectations follow outside.
TEST(CceReader, TenCommandsGiveTenResultsInOrderAndFewerPopsFailTheEmptyCheck) {
    ReaderRig rig;
    // Ten 4-bit fields 0x1 .. 0xA.
    const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xFF};
    static std::vector<uint32_t> results;
    static uint32_t errorAfterCheck = 0;
    // The vector is static and would keep the values of an earlier run of this test in the same
    // process.
    results.clear();
    ASSERT_EQ(rig.Run(bytes,
                      [](CceReader& reader) {
                          // All ten commands are queued before the first pop, so the order of the
                          // results is tested and not just single reads.
                          for (int i = 0; i < 10; ++i) {
                              CceReader_Push(&reader, 4);
                          }
                          // Two results stay behind on purpose, so that the empty check has
                          // something to find.
                          for (int i = 0; i < 8; ++i) {
                              results.push_back(CceReader_Pop(&reader));
                          }
                          (void)CceReader_ResEmptyCheck(&reader, "test", 1);
                          // Read at once, to tie the error code to the check and not to the two
                          // pops after it.
                          errorAfterCheck = reader.errorCode;
                          results.push_back(CceReader_Pop(&reader)); // the rest are still there
                          results.push_back(CceReader_Pop(&reader));
                      }),
              RunResult::Idle);
    EXPECT_EQ(results, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(errorAfterCheck, 255u);
    EXPECT_TRUE(rig.core0.violations().empty());
}

TEST(CceReader, ReadsWholeWordsSignedCodesAndReportsReadsPastTheEnd) {
    ReaderRig rig;
    // u(32) 0xDEADBEEF; se(v) codes 00101 (-2), 011 (-1), 010 (+1); then five bits are left.
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF, 0x2B, 0x40};
    static uint32_t word = 0;
    static int32_t values[3] = {};
    static bool cleanBefore = false;
    // The start values are the opposite of what is expected, so a body that never ran cannot pass.
    static bool cleanAfter = true;
    static uint32_t pastEnd = 1;
    ASSERT_EQ(rig.Run(bytes,
                      [](CceReader& reader) {
                          word = CceReader_U(&reader, 32);
                          for (int32_t& value : values) {
                              value = CceReader_Se(&reader);
                          }
                          // So far 32 + 5 + 3 + 3 = 43 of the 48 bits are used, so this check has
                          // to be clean.
                          cleanBefore = CceReader_ErrCheck(&reader, "test", 2);
                          (void)CceReader_U(&reader, 8);
                          // The 8-bit read before it had only five bits left, so this one lies
                          // wholly past the end and has to give 0.
                          pastEnd = CceReader_U(&reader, 16);
                          cleanAfter = CceReader_ErrCheck(&reader, "test", 3);
                      }),
              RunResult::Idle);
    EXPECT_EQ(word, 0xDEADBEEFu);
    EXPECT_EQ(values[0], -2);
    EXPECT_EQ(values[1], -1);
    EXPECT_EQ(values[2], 1);
    EXPECT_TRUE(cleanBefore);
    EXPECT_EQ(pastEnd, 0u);
    EXPECT_FALSE(cleanAfter);
}

TEST(CceReader, ASearchWithoutStartCodeGivesBit31AndOneFindsTheNalHeader) {
    ReaderRig rig;
    static uint32_t first = 0;
    static uint32_t header = 0;
    static uint32_t bitsUsed = 0;
    static uint32_t second = 0;
    static bool searched[2] = {};
    const std::vector<uint8_t> bytes = {0xAA, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x11, 0x22};
    ASSERT_EQ(rig.Run(bytes,
                      [](CceReader& reader) {
                          searched[0] = CceReader_LongCommand(&reader, CceReader_SearchCommand(0x100),
                                                              "%s(%d): SC", "test", 4, &first);
                          // The search leaves the reader just behind 00 00 01, so the next byte is
                          // the NAL header.
                          header = CceReader_U(&reader, 8);
                          bitsUsed = CceReader_BitPosition(&reader);
                          // Only 42 11 22 remain, which hold no start code; bit 31 of the result
                          // says so although the command itself completes.
                          searched[1] = CceReader_LongCommand(&reader, CceReader_SearchCommand(0x100),
                                                              "%s(%d): SC", "test", 5, &second);
                      }),
              RunResult::Idle);
    EXPECT_TRUE(searched[0]);
    EXPECT_EQ(first, 2u); // AA 00 before 00 00 01
    EXPECT_EQ(header, 0x67u);
    // Two bytes skipped, three of start code and one header byte make 6; skipped bytes count
    // towards the bit position.
    EXPECT_EQ((bitsUsed + 7) / 8, 6u);
    EXPECT_TRUE(searched[1]);
    EXPECT_NE(second & 0x80000000u, 0u);
}

// In 32 bits the product is 0x34567900; keeping bits 8 to 23 leaves 0x00567900, and the command
// byte 0x07 goes on top. Without the mask, 0x34 would spill into the command byte.
TEST(CceReader, TheSearchParameterStaysInBits8To23) {
    // (session identifier + 1) x 256 for identifier 0x12345678 would reach the command byte.
    EXPECT_EQ(CceReader_SearchCommand((0x12345678u + 1) * 256), 0x07567900u);
    EXPECT_EQ(CceReader_SearchCommand(0x100), 0x07000100u);
}

TEST(CceReader, AHungLongCommandEndsWithError15AndTheEngineReset) {
    ReaderRig rig;
    // Makes the model never finish a long command, so only the reader's watchdog can end the wait.
    rig.core0.header_engine().set_long_command_hang(true);
    static bool completed = true;
    static uint32_t result = 0;
    static uint32_t error = 0;
    ASSERT_EQ(rig.Run({0x00, 0x00, 0x01, 0x65},
                      [](CceReader& reader) {
                          reader.watchdogTime = 1000;
                          completed = CceReader_LongCommand(&reader, CceReader_SearchCommand(0),
                                                            "%s(%d): SC WD fired\n", "test", 6, &result);
                          error = reader.errorCode;
                      }),
              RunResult::Idle);
    EXPECT_FALSE(completed);
    EXPECT_EQ(error, 15u);
    // Exactly one write of 1 to this register is expected, so a second reset would fail the test
    // as well.
    EXPECT_EQ(rig.core0.values_written(0x410), (std::vector<uint32_t>{1}));
    EXPECT_EQ(rig.core0.header_engine().results_waiting(), 0u);
}

TEST(CceReader, ADrainLetsTheNextUnitParse) {
    ReaderRig rig;
    static uint32_t afterDrain = 0;
    static bool clean = false;
    // A parse that gives up after queueing three elements; the next NAL unit starts with empty FIFOs.
    ASSERT_EQ(rig.Run({0xFF, 0xFF, 0x00, 0x00, 0x01, 0x68, 0xCE},
                      [](CceReader& reader) {
                          // These take 8 + 1 + 4 = 13 bits, since the Exp-Golomb code is a single
                          // 1 here. That stays within the two FF bytes and leaves the start code
                          // for the search.
                          CceReader_Push(&reader, 8);
                          CceReader_Push(&reader, CCE_CMD_UE);
                          CceReader_Push(&reader, 4);
                          CceReader_Drain(&reader);
                          uint32_t found = 0;
                          (void)CceReader_LongCommand(&reader, CceReader_SearchCommand(0), "%s(%d)", "t", 7,
                                                      &found);
                          // A result left over from the three abandoned elements would be popped
                          // here in place of 0x68.
                          afterDrain = CceReader_U(&reader, 8);
                          clean = CceReader_ResEmptyCheck(&reader, "test", 8);
                          CceReader_Stop(&reader);
                      }),
              RunResult::Idle);
    EXPECT_EQ(afterDrain, 0x68u);
    EXPECT_TRUE(clean);
    // Stop has to unload the stream, not merely empty the queues.
    EXPECT_FALSE(rig.core0.header_engine().loaded());
}

TEST(CceReader, AnExplicitWeightTableNeedsTheFourWordsTheEngineGives) {
    ReaderRig rig;
    // pred_weight_table of a P slice, one reference, no chroma: luma_log2_weight_denom ue 5 (00110),
    // luma_weight_l0_flag 1, weight se +2 (00100), offset se -1 (011): 00110 1 00100 011.
    const std::vector<uint8_t> bytes = {0x34, 0x8C, 0x00};
    static bool parsed = false;
    static uint32_t words[4] = {};
    static bool clean = false;
    rig.machine.back_region(0x21000000, 0x1000, "weights");
    ASSERT_EQ(rig.Run(bytes,
                      [](CceReader& reader) {
                          // The window has to be set before the command, because the engine writes
                          // the table through it. Offset 0x40 in the parameters then lands at
                          // 0x21000040, where the test looks.
                          CceReader_SetWindow(0, CCE_WINDOW_WEIGHT_RING, 0x21000000, 0x1000);
                          const uint32_t parameters = (0x40u << 12) | 1u; // P slice, table at 0x40
                          parsed = CceReader_WeightTable(&reader, parameters,
                                                         CCE_CMD_WEIGHT_TABLE | (32u << 8) | 0u, words);
                          clean = CceReader_ResEmptyCheck(&reader, "test", 9);
                      }),
              RunResult::Idle);
    // The words and the table mean something only after a successful parse, so the test ends here
    // otherwise.
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(clean);
    EXPECT_EQ((words[0] >> 8) & 0xFF, 5u);
    EXPECT_EQ(words[0] & 0xFF, 1u);
    // The entry is a pair of signed 16-bit values, weight first and then offset, read straight
    // from the machine's memory.
    const auto* table = static_cast<const int16_t*>(rig.machine.pointer(0x21000040));
    EXPECT_EQ(table[0], 2);
    EXPECT_EQ(table[1], -1);
}

} // namespace
