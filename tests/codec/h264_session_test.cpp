// H.264 decode sessions through the host peer: the command states and their refusals, the relay of
// flush, stop, destroy and abort through the five pipeline steps with ackMask, and the internal buffers a
// complete set needs.
#include <algorithm>

#include "h264_session_fixture.h"

namespace h264e2e {
namespace {

using Sessions = H264SessionTest;

// The firmware logs the mask it needs, then the mask it has, both in hex. Buffer type 5 sets bit 4
// and type 7 adds bit 2, so 6/4 becomes 6/6 and the load moves the session from state 0 to state
// 1. A refused load leaves state 0, so it can be tried again on the same session.
TEST_F(Sessions, LoadResourcesWithoutTheCompleteSetFailsAndStaysLoaded) {
    Open();
    Session()->common.sliceMemorySize = kSliceMemory;
    // The 256 bytes beyond the slice memory cover what is lost when the start is moved up to a
    // multiple of 256, at most 255 bytes.
    host->set_buffers(5, kSliceMemory + 256, 1); // persist1 alone: mask 4
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001u);
    EXPECT_EQ(Session()->control.state, 0u);
    EXPECT_TRUE(host->logged("Load Resources Command received without complete buffer set 6/4"));
    host->set_buffers(7, 0x10000, 1); // mask 6
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0u);
    EXPECT_EQ(Session()->control.state, 1u);
    // A load in state 1 gets 0x1001002, the code for a session already in the wanted state, and
    // not the 0x1001 of a missing buffer.
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001002u);
}

// Once bin sizes are set, the set also needs bit 0x10, which buffer type 6 supplies: 6 | 0x10 is
// 0x16. GiveInternalBuffers alone reaches only mask 6.
TEST_F(Sessions, WithBinsTheCompleteSetIs0x16) {
    Open();
    Session()->common.binHeaderSize = 0x1000;
    Session()->common.binResidueSize = 0x2000;
    GiveInternalBuffers();
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001u);
    EXPECT_TRUE(host->logged("complete buffer set 16/6"));
    // 0x4000 bytes hold the header bins (0x1000) and the residue bins (0x2000), with 0x1000 to
    // spare for alignment.
    host->set_buffers(6, 0x4000, 1);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0u);
    EXPECT_EQ(Session()->pipeline.binResidue->size, 0x2000u);
}

TEST_F(Sessions, Scratch1OneByteShortOfTheCarvingFailsLoadResources) {
    Open();
    H26xDecSession& c = Session()->common;
    c.vspRingSize = 0x1000;
    c.vppRingSize = 0x2000;
    std::fill(std::begin(c.coreRegionSize), std::end(c.coreRegionSize), 0x100);
    std::fill(std::begin(c.sharedRegionSize), std::end(c.sharedRegionSize), 0x80);
    c.colocSize = 0x800;
    c.colocCount = 6;
    // From a 256-aligned buffer: the rings, ten regions of core 0, eight shared regions, up to a multiple of
    // 512, the co-located buffers, then the ten hardware picture records.
    const uint32_t needed = ((0x1000 + 0x2000 + 10 * 0x100 + 8 * 0x80 + 511) & ~511u) + 6 * 0x800 + 10 * 1344;
    // With these sizes the rings and regions end at 0x3E00, already a multiple of 512. The
    // co-located buffers end at 0x6E00 and the records at 0xA280. One byte less still fits
    // everything before the records, so the log must name them.
    GiveInternalBuffers(needed - 1);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001u);
    EXPECT_TRUE(host->logged("Load Resources failed due to internal buffer attachment"));
    EXPECT_TRUE(host->logged("internal buffer too small for hardware picture records"));
}

// The skip must be compared with the size before it is subtracted: 16 - 255 in 32 bits would be
// 0xFFFFFF11, and any region would seem to fit.
TEST_F(Sessions, InternalBuffersSmallerThanTheirAlignmentSkipAreRefusedNotWrapped) {
    Open();
    Session()->common.sliceMemorySize = kSliceMemory;
    // 255 bytes to the next multiple of 256, in buffers of 16 bytes.
    const uint32_t persist1 = hostBuffers.allocate("persist1", 0x100) + 1;
    host->set_buffers(5, 16, std::vector<uint32_t>{persist1});
    EXPECT_EQ(Session()->common.setBufferMask & 4u, 0u) << "the slice memory does not fit";
    const uint32_t scratch1 = hostBuffers.allocate("scratch1", 0x100) + 1;
    host->set_buffers(7, 16, std::vector<uint32_t>{scratch1});
    // A persist1 that fits completes the mask, so the load gets past the mask check and fails on
    // scratch1 itself.
    host->set_buffers(5, kSliceMemory + 256, 1);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001u);
    EXPECT_TRUE(host->logged("internal buffer too small for command rings"));
}

TEST_F(Sessions, CoLocatedBuffersWhoseTotalNeedsMoreThan32BitsAreRefused) {
    Open();
    H26xDecSession& c = Session()->common;
    c.colocSize = 0x10000;
    c.colocCount = 0x10001; // 0x100010000 bytes: 0x10000 in 32 bits
    // 0x40000 bytes would hold the wrapped total of 0x10000, so only a size computed without
    // wrapping leads to the refusal.
    GiveInternalBuffers(0x40000);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1001u);
    EXPECT_TRUE(host->logged("internal buffer too small for co-located buffers"));
}

// The mask ends at 0x17 because one core is in use and bit 3, the pixel engine of core 1, stays
// clear. In the reply, 20 is the length in bytes of its five words, and the fourth word is the
// error code.
TEST_F(Sessions, OutputFlushRepliesOnlyAfterEveryStepAcknowledged) {
    ToExecuting();
    host->clear();
    host->flush(0x1000003);
    const std::optional<HostPacket> reply = host->take(hfi::FLUSH_DONE);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->words, (Words{20, hfi::FLUSH_DONE, kSessionId, 0, 0x1000003}));
    // Backward path, pixel engine of core 0 and stream engine, then the forward path.
    EXPECT_EQ(Session()->control.ackMask, 0x17u);
    EXPECT_EQ(Session()->control.state, 2u);
    // The forward path's work was logged before the reply arrived.
    const auto& lines = host->debug_lines();
    EXPECT_NE(std::find_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("Start output flushing") != std::string::npos; }),
              lines.end());
    // A flush of type 0x1000001 is refused with 0x1002 in the reply itself, and the session goes
    // on executing.
    host->flush(0x1000001);
    EXPECT_EQ(host->take(hfi::FLUSH_DONE)->words,
              (Words{20, hfi::FLUSH_DONE, kSessionId, 0x1002, 0x1000001}));
    EXPECT_EQ(Session()->control.state, 2u);
}

// The forward path acts last and adds bit 0. The other four steps make 0x1E with two cores, so the
// finished mask is 0x1F.
TEST_F(Sessions, WithBothCoresTheForwardPathWaitsForAckMask0x1E) {
    Open();
    // The core count is set before the resources are loaded, which is why this test takes the
    // steps itself instead of calling ToExecuting.
    Session()->common.requestedCores = 2;
    GiveInternalBuffers();
    host->load_resources();
    ASSERT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0u);
    host->start();
    host->flush(0x1000004);
    EXPECT_EQ(Reply(hfi::FLUSH_DONE), 0u);
    EXPECT_EQ(Session()->control.ackMask, 0x1Fu);
}

// Repeating a command whose state is already reached gives 0x1001002, while one that does not
// apply to the current state, such as resume in idle, gives 0x1006.
TEST_F(Sessions, StopFromPausedGivesIdleAndASecondStopTheSameStateCode) {
    ToExecuting();
    host->suspend();
    EXPECT_EQ(Reply(hfi::SUSPEND_DONE), 0u);
    host->suspend();
    EXPECT_EQ(Reply(hfi::SUSPEND_DONE), 0x1001002u);
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0u);
    EXPECT_EQ(Session()->control.state, 1u);
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0x1001002u);
    host->resume();
    EXPECT_EQ(Reply(hfi::RESUME_DONE), 0x1006u);
}

TEST_F(Sessions, DestroyInIdleIsRefusedAndSucceedsAfterReleaseResources) {
    ToIdle();
    // The refused destroy must leave the session in its slot, since the release that follows still
    // works on it.
    EXPECT_EQ(host->end(), 0x1006u);
    EXPECT_NE(Driver()->sessions[0], nullptr);
    host->release_resources();
    EXPECT_EQ(Reply(hfi::RELEASE_RESOURCES_DONE), 0u);
    host->release_resources();
    EXPECT_EQ(Reply(hfi::RELEASE_RESOURCES_DONE), 0x1001002u);
    EXPECT_EQ(host->end(), 0u) << Halt();
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    // Every step took itself off its task.
    for (uint32_t core = 0; core < 2; ++core) {
        for (QuarnRRKind kind : {QuarnRRKind::Worker, QuarnRRKind::Backward, QuarnRRKind::StreamEngine,
                                 QuarnRRKind::PixelEngine}) {
            EXPECT_EQ(Task(core, kind)->slots[0], nullptr);
        }
    }
}

// Unlike end, abort needs no stop or release first: it takes an executing session straight out of
// its slot and off the tasks of both cores.
TEST_F(Sessions, AbortReturnsAfterEveryStepUnregistered) {
    ToExecuting();
    EXPECT_EQ(host->abort(), 0u) << Halt();
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    for (uint32_t core = 0; core < 2; ++core) {
        for (QuarnRRKind kind : {QuarnRRKind::Worker, QuarnRRKind::Backward, QuarnRRKind::StreamEngine,
                                 QuarnRRKind::PixelEngine}) {
            EXPECT_EQ(Task(core, kind)->slots[0], nullptr);
        }
    }
    EXPECT_TRUE(host->logged("Start destroying"));
    // The slot serves the next session.
    DecoderHostSession next(peer, hostBuffers, kSessionId + 1);
    EXPECT_EQ(next.open(), 0u);
}

} // namespace
} // namespace h264e2e
