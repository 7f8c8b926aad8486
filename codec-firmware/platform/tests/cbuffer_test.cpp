// The circular byte buffer: contiguous reservations at the end, after wrapping to the start, and none
// where neither fits; the read position kept inside the area; attaching twice stops the firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbuffer.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;

constexpr uint32_t kStart = 0x40000;
constexpr uint32_t kSize = 100;

// One ring state and one request, with the address and the write index expected afterwards.
struct ReserveCase {
    const char* name;
    uint32_t read;
    uint32_t write;
    uint32_t request;
    uint32_t address; // 0: does not fit
    uint32_t writeAfter;
};
void PrintTo(const ReserveCase& c, std::ostream* out) {
    *out << c.name;
}

class CBufferReserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(CBufferReserve, FindsOneContiguousPieceOrNone) {
    TaskLogRig rig;
    // The lambda captures nothing, so inputs and results pass through statics. They outlive a
    // case, which is why the parameter is copied in anew each time.
    static ReserveCase c;
    static uint32_t address = 0;
    static uint32_t writeAfter = 0;
    c = GetParam();
    ASSERT_EQ(rig.Run([] {
        CBufferManager* manager = nullptr;
        ASSERT_EQ(CBuffer_CreateManager(&manager), 1);
        ASSERT_EQ(CBuffer_Attach(manager, kStart, kSize, 0x1234), 1);
        // Setting the indices directly gives the ring state under test without a chain of earlier
        // reservations.
        manager->readIndex = c.read;
        manager->writeIndex = c.write;
        address = CBuffer_ReserveContiguous(manager, c.request);
        writeAfter = manager->writeIndex;
        // The manager is freed with its area still attached, and the call must clear the caller's
        // pointer.
        EXPECT_EQ(CBuffer_FreeManager(&manager), 1);
        EXPECT_EQ(manager, nullptr);
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(address, c.address);
    // A refused request must leave the write index where it was.
    EXPECT_EQ(writeAfter, c.writeAfter);
}

// Equal indices mean an empty ring, so the writer may not catch up with the reader: an empty ring
// of 100 gives 99 bytes at most. From 80, a request for 30 would end at 110, so it moves to the
// start, where 30 stays below the reader at 60. A request for 20 from 80 would end exactly at 100,
// and at the start it would pass the reader at 10, so it is refused. From 10 with the reader at
// 60, 49 ends at 59 and fits, while 50 would end at 60.
INSTANTIATE_TEST_SUITE_P(
    Pieces, CBufferReserve,
    ::testing::Values(ReserveCase{"NinetyNineOfAnEmptyHundred", 0, 0, 99, kStart, 99},
                      ReserveCase{"AHundredOfAnEmptyHundred", 0, 0, 100, 0, 0},
                      ReserveCase{"WrapsToTheStartWhenTheEndIsShort", 60, 80, 30, kStart, 30},
                      ReserveCase{"FitsNeitherAtTheEndNorBeforeTheReader", 10, 80, 20, 0, 80},
                      ReserveCase{"BehindTheReaderAfterAWrap", 60, 10, 49, kStart + 10, 59},
                      ReserveCase{"NeverUpToTheReader", 60, 10, 50, 0, 10}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return std::string(info.param.name); });

TEST(CBuffer, TheReadPositionIsConsumedUpToAndTheAreaEndIsOffsetZero) {
    TaskLogRig rig;
    static std::vector<uint32_t> seen;
    seen.clear();
    ASSERT_EQ(rig.Run([] {
        CBufferManager* manager = nullptr;
        (void)CBuffer_CreateManager(&manager);
        (void)CBuffer_Attach(manager, kStart, kSize, 0);
        const uint32_t piece = CBuffer_ReserveContiguous(manager, 40);
        // Consuming 25 of the 40 reserved bytes puts the reader at 25, inside the piece.
        CBuffer_SetReadPos(manager, piece, 25);
        seen.push_back(manager->readIndex);
        // 60 + 40 is exactly the area's size, which must be stored as 0, not 100.
        CBuffer_SetReadPos(manager, kStart + 60, 40);
        seen.push_back(manager->readIndex);
        // Detaching zeroes the start address, and that lets the manager take another area without
        // stopping the firmware.
        CBuffer_Detach(manager);
        seen.push_back(manager->start);
        seen.push_back(static_cast<uint32_t>(CBuffer_Attach(manager, kStart + 0x100, 50, 0))); // after detach
    }),
              RunResult::Idle)
        << rig.Fatal();
    EXPECT_EQ(seen, (std::vector<uint32_t>{25, 0, 0, 1}));
}

TEST(CBuffer, AReadPositionOutsideTheAreaStopsTheFirmware) {
    // Read 150 in a ring of 100 with the producer at 80 would hand out the 60 bytes from 80 on, past the
    // area's end.
    for (const uint32_t offset : {kSize + 1, 150u}) {
        // A halted firmware cannot go on, so each offset gets a rig of its own.
        TaskLogRig rig;
        static uint32_t position = 0;
        position = offset;
        EXPECT_EQ(rig.Run([] {
            CBufferManager* manager = nullptr;
            (void)CBuffer_CreateManager(&manager);
            (void)CBuffer_Attach(manager, kStart, kSize, 0);
            manager->writeIndex = 80;
            CBuffer_SetReadPos(manager, kStart, position);
        }),
                  RunResult::Halted)
            << offset;
        // The source shows that the buffer's own check stopped the firmware, not some other fault.
        EXPECT_EQ(rig.FatalSource(), "cbuffer");
    }
    TaskLogRig rig;
    EXPECT_EQ(rig.Run([] {
        CBufferManager* manager = nullptr;
        (void)CBuffer_CreateManager(&manager);
        (void)CBuffer_Attach(manager, kStart, kSize, 0);
        // An address 4 bytes below the area must be refused too, not only one past its end.
        CBuffer_SetReadPos(manager, kStart - 4, 0);
    }),
              RunResult::Halted);
    EXPECT_EQ(rig.FatalSource(), "cbuffer");
}

TEST(CBuffer, AttachingASecondAreaOrReservingWithoutOneStopsTheFirmware) {
    // Two misuses share the body: a second attach while the first area is still held, and a
    // reservation on a manager that never had one.
    for (const bool attachTwice : {true, false}) {
        TaskLogRig rig;
        static bool twice = false;
        twice = attachTwice;
        EXPECT_EQ(rig.Run([] {
            CBufferManager* manager = nullptr;
            (void)CBuffer_CreateManager(&manager);
            if (twice) {
                (void)CBuffer_Attach(manager, kStart, kSize, 0);
                (void)CBuffer_Attach(manager, kStart + 0x1000, kSize, 0);
            } else {
                (void)CBuffer_ReserveContiguous(manager, 10);
            }
        }),
                  RunResult::Halted);
        EXPECT_EQ(rig.FatalSource(), "cbuffer");
    }
}

} // namespace
